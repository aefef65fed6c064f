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

// How the messages that Codex writes under the user's role itself begin.
constexpr std::string_view kCodexHostOpenings[] = {"<environment_context>", "<user_instructions>",
                                                   "# AGENTS.md instructions", "<INSTRUCTIONS>"};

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

// The "text" of each object item of content, joined by "\n"; the host's image wrappers,
// and what they hold, are no part of it.
std::optional<std::string> item_texts(const Json* content) {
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
    const Json& item = (*content)[at++];
    const Json* t = item.is_object() ? json::find(item, "text") : nullptr;
    if (t == nullptr || !t->is_string()) continue;
    if (!out.empty()) out += '\n';
    out += t->get_ref<const std::string&>();
  }
  return out;
}

std::optional<std::string> raw_user_text(const Json& rec) {
  const Json* pl = json::find(rec, "payload");
  if (pl == nullptr || !pl->is_object()) return std::nullopt;
  const std::string type = json::get_str(rec, "type");
  const std::string ptype = json::get_str(*pl, "type");
  if (type == "event_msg" && ptype == "user_message") {
    const Json* m = json::find(*pl, "message");
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
  }
  if (type == "response_item" && ptype == "message" && json::get_str(*pl, "role") == "user") {
    return item_texts(json::find(*pl, "content"));
  }
  if (type == "event_msg" && ptype == "item_completed") {
    const Json* item = json::find(*pl, "item");
    if (item == nullptr || !item->is_object() || json::get_str(*item, "type") != "UserMessage") {
      return std::nullopt;
    }
    return item_texts(json::find(*item, "content"));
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

std::optional<std::string> codex_user_text(const Json& rec) {
  if (!rec.is_object()) return std::nullopt;
  std::optional<std::string> raw = raw_user_text(rec);
  if (!raw) return std::nullopt;
  if (opens_with(*raw, kCodexHostOpenings)) return std::nullopt;
  std::string said(text::strip(strip_echoes(*raw)));
  if (said.empty()) return std::nullopt;
  return said;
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
