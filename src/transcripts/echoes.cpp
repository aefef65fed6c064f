#include "transcripts/echoes.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace ostrel::catchup {

namespace {

// The managed spans cut out, markers included.
std::string drop_managed(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(MD_BEGIN, from)) != std::string_view::npos;) {
    out.append(text.substr(from, at - from));
    const size_t end = text.find(MD_END, at + MD_BEGIN.size());
    if (end == std::string_view::npos) return out;
    from = end + MD_END.size();
  }
  out.append(text.substr(from));
  return out;
}

// Whether text, after white space, begins with one of openings.
bool opens_with(std::string_view text, std::span<const std::string_view> openings) {
  const std::string_view lead = text::lstrip(text);
  return std::ranges::any_of(openings, [&](std::string_view o) { return lead.starts_with(o); });
}

// How the messages that Codex writes under the user's role itself begin, read where the
// host does not mark its items (older releases, the records of completed items).
constexpr std::string_view kCodexHostOpenings[] = {
    "<environment_context>", "<user_instructions>", "# AGENTS.md instructions",
    "<INSTRUCTIONS>",        "<turn_aborted>",      "<user_action>"};
constexpr std::string_view kCodexShellOpen = "<user_shell_command>";
// The prompt /init sends: marked as typed words, only its fixed opening tells it.
constexpr std::string_view kCodexInitPrompt =
    "Generate a file named AGENTS.md that serves as a contributor guide for this repository.";

// Who a content item of a Codex user message is, by the host's marks of it.
enum class Voice {
  kUnmarked,  // no mark: told by the text's shape
  kUser,      // the user's typed words
  kShell,     // a command the user ran with "!", and its result
  kHost,      // the host's own text
};

// The mark at index at of the array member key of marks; nullptr without one.
const Json* mark_at(const Json* marks, std::string_view key, size_t at) {
  const Json* list = marks != nullptr ? json::find(*marks, key) : nullptr;
  return list != nullptr && list->is_array() && at < list->size() ? &(*list)[at] : nullptr;
}

// The voice of item at by marks (a message's internal_chat_message_metadata_passthrough):
// its content_item_kinds entry ("user.text", "shell.user_command", anything else the
// host's; "unknown" tells nothing), else its content_item_metadata provenance type
// ("user", anything else the host's).
Voice voice_of(const Json* marks, size_t at) {
  if (const Json* kind = mark_at(marks, "content_item_kinds", at); kind && kind->is_string()) {
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == "shell.user_command") return Voice::kShell;
    if (k.starts_with("user.")) return Voice::kUser;
    if (k != "unknown") return Voice::kHost;
  }
  const Json* meta = mark_at(marks, "content_item_metadata", at);
  const Json* prov =
      meta != nullptr && meta->is_object() ? json::find(*meta, "provenance") : nullptr;
  if (prov == nullptr || !prov->is_object()) return Voice::kUnmarked;
  const Json* type = json::find(*prov, "type");
  if (type == nullptr || !type->is_string()) return Voice::kUnmarked;
  return *type == "user" ? Voice::kUser : Voice::kHost;
}

// The host's marks of a user message's items (see voice_of); nullptr when it has none.
const Json* marks_of(const Json& payload) {
  const Json* marks = json::find(payload, "internal_chat_message_metadata_passthrough");
  if (marks == nullptr || !marks->is_object()) return nullptr;
  for (std::string_view key : {"content_item_kinds", "content_item_metadata"}) {
    const Json* list = json::find(*marks, key);
    if (list != nullptr && list->is_array()) return marks;
  }
  return nullptr;
}

// What the user typed after "!": the command of a <user_shell_command> item, as
// "!command"; its result (output, exit code, duration) is the host's. nullopt without a
// command.
std::optional<std::string> shell_command(std::string_view text) {
  constexpr std::string_view kOpen = "<command>";
  constexpr std::string_view kClose = "</command>";
  const size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t from = open + kOpen.size();
  const size_t close = text.find(kClose, from);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view command = text::strip(text.substr(from, close - from));
  if (command.empty()) return std::nullopt;
  return "!" + std::string(command);
}

// The part of one item's text that is the user's words, by its voice; nullopt for none.
std::optional<std::string> said_in(std::string_view text, Voice voice) {
  if (voice == Voice::kUnmarked) {
    if (text::lstrip(text).starts_with(kCodexShellOpen)) voice = Voice::kShell;
    if (opens_with(text, kCodexHostOpenings)) voice = Voice::kHost;
  }
  if (voice == Voice::kHost) return std::nullopt;
  if (voice == Voice::kShell) return shell_command(text);
  return std::string(text);
}

// The text of an "input_text" item; "" for any other item.
std::string_view input_text(const Json& item) {
  if (!item.is_object() || json::get_str(item, "type") != "input_text") return "";
  const Json* t = json::find(item, "text");
  return t != nullptr && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : "";
}

constexpr std::string_view kImageClose = "</image>";

// Codex wraps each image attached to a prompt in items of its own: an "input_text" that
// is wholly the opener (<image name=[Image #1] path="/home/.../shot.png">), the image
// (or its note that the image could not be read), an "input_text" that is wholly the
// closer. The index of the item after the closer, for an opener at `at`; `at` for any
// other item, and for an opener with no closer after it (none past last_close, the last
// closer's index; 0 without one): openers that are never closed cost no scan each.
size_t past_image_wrapper(const Json& content, size_t at, size_t last_close) {
  const std::string_view open = input_text(content[at]);
  if (at >= last_close || !open.starts_with("<image name=") || !open.ends_with('>')) return at;
  size_t close = at + 1;
  while (input_text(content[close]) != kImageClose) ++close;
  return close + 1;
}

// The "text" of each object item of content that is the user's, joined by "\n": with
// marks, each item's part by the voice they give it; without, the joined text's part
// (said_in). The host's image wrappers, and what they hold, are no part of it.
std::optional<std::string> item_texts(const Json* content, const Json* marks) {
  if (content == nullptr || !content->is_array()) return std::nullopt;
  size_t last_close = content->size();
  while (last_close > 0 && input_text((*content)[last_close - 1]) != kImageClose) --last_close;
  last_close = last_close > 0 ? last_close - 1 : 0;
  std::string out;
  for (size_t at = 0; at < content->size();) {
    if (const size_t past = past_image_wrapper(*content, at, last_close); past != at) {
      at = past;
      continue;
    }
    const Voice voice = voice_of(marks, at);
    const Json& item = (*content)[at++];
    const Json* t = item.is_object() ? json::find(item, "text") : nullptr;
    if (t == nullptr || !t->is_string()) continue;
    // Without marks the message is told whole, by how it begins.
    std::optional<std::string> said = t->get<std::string>();
    if (marks != nullptr) said = said_in(*said, voice);
    if (!said) continue;
    if (!out.empty()) out += '\n';
    out += *said;
  }
  if (marks == nullptr) return said_in(out, Voice::kUnmarked);
  return out;
}

std::optional<std::string> raw_user_text(const Json& rec, std::string_view thread) {
  const Json* pl = json::find(rec, "payload");
  if (pl == nullptr || !pl->is_object()) return std::nullopt;
  const std::string type = json::get_str(rec, "type");
  const std::string ptype = json::get_str(*pl, "type");
  if (type == "event_msg" && ptype == "user_message") {
    const Json* m = json::find(*pl, "message");
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return said_in(m->get_ref<const std::string&>(), Voice::kUnmarked);
  }
  if (type == "response_item" && ptype == "message" && json::get_str(*pl, "role") == "user") {
    return item_texts(json::find(*pl, "content"), marks_of(*pl));
  }
  if (type == "event_msg" && ptype == "item_completed") {
    const Json* item = json::find(*pl, "item");
    if (item == nullptr || !item->is_object() || json::get_str(*item, "type") != "UserMessage") {
      return std::nullopt;
    }
    // Another thread's item (a review's prompt, passed on to the thread that asked for it)
    // holds none of this rollout's words.
    const Json* of = json::find(*pl, "thread_id");
    if (!thread.empty() && of != nullptr && of->is_string() && *of != thread) return std::nullopt;
    return item_texts(json::find(*item, "content"), nullptr);
  }
  return std::nullopt;
}

// The flags by which Claude Code marks a record under the user's role as its own.
constexpr std::string_view kClaudeHostFlags[] = {"isCompactSummary", "isMeta",
                                                 "isVisibleInTranscriptOnly"};
// How the user records that Claude Code writes without a flag begin. The user's own
// shell command (<bash-input>) and memory note (<user-memory-input>) are their words.
constexpr std::string_view kClaudeHostOpenings[] = {
    "<command-name>",         "<command-message>",
    "<command-args>",         "<local-command-stdout>",
    "<local-command-stderr>", "<local-command-caveat>",
    "<bash-stdout>",          "<bash-stderr>",
    "<task-notification>",    "[Request interrupted by user"};

// The content text of a record's message, or its first text item; "" without either.
std::string_view lead_text(const Json& rec) {
  const Json* msg = json::find(rec, "message");
  const Json* content = msg != nullptr && msg->is_object() ? json::find(*msg, "content") : nullptr;
  if (content == nullptr) return "";
  if (content->is_string()) return content->get_ref<const std::string&>();
  if (!content->is_array()) return "";
  for (const Json& item : *content) {
    if (!item.is_object() || json::get_str(item, "type") != "text") continue;
    const Json* t = json::find(item, "text");
    return t != nullptr && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : "";
  }
  return "";
}

// Whether the host marks a record as its own by one of its flags.
bool claude_flagged(const Json& rec) {
  return std::ranges::any_of(kClaudeHostFlags, [&](std::string_view flag) {
    const Json* v = json::find(rec, flag);
    return v != nullptr && json::truthy(*v);
  });
}

}  // namespace

std::optional<std::string> claude_command_line(const Json& rec) {
  if (!rec.is_object() || json::get_str(rec, "type") != "user" || claude_flagged(rec)) {
    return std::nullopt;
  }
  // A command the host runs itself opens with its name instead, after its caveat.
  const std::string_view said = text::lstrip(lead_text(rec));
  if (!said.starts_with("<command-message>")) return std::nullopt;
  const auto name = text::between(said, "<command-name>", "</command-name>");
  // To the last closer: words typed with the closer in them stay whole.
  const auto args = text::between(said, "<command-args>", "</command-args>", true);
  if (!name || !args || text::strip(*name).empty() || text::strip(*args).empty()) {
    return std::nullopt;
  }
  return std::string(text::strip(*name)) + " " + std::string(text::strip(*args));
}

bool claude_host_record(const Json& rec) {
  if (!rec.is_object()) return false;
  if (json::get_str(rec, "type") == "assistant") {
    const Json* msg = json::find(rec, "message");
    return msg != nullptr && msg->is_object() && json::get_str(*msg, "model") == "<synthetic>";
  }
  if (json::get_str(rec, "type") != "user") return false;
  return claude_flagged(rec) || opens_with(lead_text(rec), kClaudeHostOpenings);
}

std::optional<std::string> codex_user_text(const Json& rec, std::string_view thread) {
  if (!rec.is_object()) return std::nullopt;
  std::optional<std::string> raw = raw_user_text(rec, thread);
  if (!raw) return std::nullopt;
  std::string said(text::strip(strip_echoes(*raw)));
  if (said.empty() || said.starts_with(kCodexInitPrompt)) return std::nullopt;
  return said;
}

bool codex_host_answer(const Json& rec) {
  if (!rec.is_object() || json::get_str(rec, "type") != "response_item") return false;
  const Json* meta = json::find(rec, "metadata");
  const Json* summary =
      meta != nullptr && meta->is_object() ? json::find(*meta, "compaction_output") : nullptr;
  return summary != nullptr && json::truthy(*summary);
}

bool codex_review_source(const Json& source) {
  return source.is_object() && json::get_str(source, "subagent") == "review";
}

bool may_hold_echoes(std::string_view text) {
  return text::contains(text, BLOCK_HEAD) || text::contains(text, VOICE_LEAD) ||
         text::contains(text, MD_BEGIN);
}

std::string strip_echoes(std::string_view text) {
  if (!may_hold_echoes(text)) return std::string(text);
  const std::string rest = drop_managed(text);
  std::string out;
  bool in_block = false;
  for (const std::string& line : text::splitlines(rest, true)) {
    const std::string_view bare = text::strip(line);
    if (bare == BLOCK_HEAD) {
      in_block = true;
    } else if (in_block && bare.starts_with("</")) {
      in_block = false;  // the tag that wrapped the block; what follows is not ours
    }
    if (in_block || bare.starts_with(VOICE_LEAD)) continue;
    out += line;
  }
  return out;
}

namespace {

Json* find_mut(Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Strips what we injected from one text value; true when it changed.
bool strip_value(Json* v) {
  if (!v->is_string() || !may_hold_echoes(v->get_ref<const std::string&>())) return false;
  std::string kept = strip_echoes(v->get_ref<const std::string&>());
  if (kept == v->get_ref<const std::string&>()) return false;
  *v = std::move(kept);
  return true;
}

// The record's message text without what we injected; true when it changed.
bool strip_record(Json* rec) {
  Json* msg = find_mut(*rec, "message");
  Json* content = msg != nullptr && msg->is_object() ? find_mut(*msg, "content") : nullptr;
  if (content == nullptr) return false;
  if (content->is_string()) return strip_value(content);
  bool changed = false;
  if (content->is_array()) {
    for (Json& part : *content) {
      if (!part.is_object() || json::get_str(part, "type") != "text") continue;
      if (Json* t = find_mut(part, "text"); t != nullptr) changed = strip_value(t) || changed;
    }
  }
  return changed;
}

}  // namespace

std::string turn_conversation(std::string_view transcript) {
  bool records = false;
  std::string out;
  for (std::string_view line : text::split_records(transcript)) {
    std::optional<Json> d = json::loads(line);
    if (!d || !d->is_object()) continue;
    const Json* type = json::find(*d, "type");
    if (type == nullptr || !type->is_string()) continue;
    records = true;
    if (*type != "user" && *type != "assistant") continue;
    if (strip_record(&*d)) {
      out += json::dumps(*d);
    } else {
      out += line;
    }
    out += '\n';
  }
  return records ? out : strip_echoes(transcript);
}

}  // namespace ostrel::catchup
