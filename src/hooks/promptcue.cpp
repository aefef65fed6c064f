#include "hooks/promptcue.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "hooks/frame.hpp"
#include "platform/memclient.hpp"
#include "realms/realms.hpp"

namespace ostrel::promptcue {

using std::string;

const std::string_view INJECT_HEADER =
    "## Shared channel memory\n"
    "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). "
    "\u26a0\ufe0f AVOID lines are recorded dead ends \u2014 do not retry them. "
    "\"(code changed since \u2014 verify)\" means the referenced file changed after this was "
    "learned: check before trusting, then ostrel-memory feedback(id, helpful) if still true "
    "(re-baselines it). Wrong \u2192 feedback(id, wrong); outdated but the topic matters "
    "\u2192 revise(id, corrected text); decisively useful \u2192 feedback(id, helpful).\n\n";

const std::string_view VOICE_ON_TEXT =
    "[Ostrel voice] The user hears your replies aloud. End every response with ONE final "
    "line: \U0001F50A followed by a plain-language summary of what you did or found \u2014 one "
    "or two sentences written to be HEARD (no code, no file paths, no markdown), longer only "
    "when the user explicitly asked for an in-depth explanation. Always the last line, on its "
    "own line, even when your turn ends by asking a question. Write this line in English "
    "regardless of the conversation language \u2014 the voice that reads it is English.";

const std::string_view VOICE_OFF_TEXT =
    "[Ostrel voice] Voice output is OFF. Do not end your responses with the \U0001F50A "
    "spoken-summary line anymore \u2014 reply normally, with no final voice line, until "
    "instructed otherwise.";

namespace {

constexpr double kRetrieveTimeout = 2.0;
constexpr int64_t kSnippetWindow = 65536;
constexpr int64_t kVoiceWindow = 1000000;
constexpr size_t kShortPrompt = 40;
// The server reads a query's first 20,000 characters; a head far longer than that keeps
// a huge paste's request within what the server reads of one.
constexpr size_t kQueryChars = 100000;
constexpr std::string_view kSpeaker = "\U0001F50A";

// What a transcript line that parses but has a shape the host never writes does to a scan.
enum class Malformed { kSkip, kFail };

// True when line, read as JSON, is either no value or an object whose "type" is not
// "assistant": an object that names no "assistant" and escapes nothing cannot hold one.
// Most of a transcript is tool output, which then need not be parsed.
bool surely_not_assistant(std::string_view line) {
  const size_t at = line.find_first_not_of(" \t");
  return at != std::string_view::npos && line[at] == '{' &&
         line.find("assistant") == std::string_view::npos &&
         line.find("\\u") == std::string_view::npos;
}

// True when text holds a line end other than "\n" and "\r": \v \f \x1c \x1d \x1e \x85
// \u2028 \u2029, which str.splitlines() also cuts at.
bool has_rare_line_ends(std::string_view text) {
  return text.find_first_of("\x0b\x0c\x1c\x1d\x1e") != std::string_view::npos ||
         text.find("\xc2\x85") != std::string_view::npos ||
         text.find("\xe2\x80\xa8") != std::string_view::npos ||
         text.find("\xe2\x80\xa9") != std::string_view::npos;
}

// The last non-empty text item of any assistant line in text; assistant lines holding
// only tool calls leave it as it was. With kFail such a line throws std::runtime_error.
std::optional<string> last_assistant_text(std::string_view text, Malformed malformed) {
  auto bad = [&] {
    if (malformed == Malformed::kFail) throw std::runtime_error("malformed transcript line");
  };
  std::optional<string> last;
  // The lines as str.splitlines() cuts them; without copies when only "\n" and "\r"
  // end them, as in nearly every transcript.
  std::vector<string> owned;
  std::vector<std::string_view> lines;
  if (has_rare_line_ends(text)) {
    owned = text::splitlines(text);
    lines.assign(owned.begin(), owned.end());
  } else {
    lines = text::split_records(text);
  }
  for (std::string_view line : lines) {
    if (surely_not_assistant(line)) continue;
    std::optional<Json> obj = json::loads(line);
    if (!obj) continue;
    if (!obj->is_object()) {
      bad();
      continue;
    }
    if (json::get_str(*obj, "type") != "assistant") continue;
    const Json* msg = json::find(*obj, "message");
    if (!msg || !json::truthy(*msg)) continue;
    if (!msg->is_object()) {
      bad();
      continue;
    }
    const Json* content = json::find(*msg, "content");
    if (!content || !json::truthy(*content) || content->is_string() || content->is_object()) {
      continue;
    }
    if (!content->is_array()) {
      bad();
      continue;
    }
    for (const Json& item : *content) {
      if (!item.is_object() || json::get_str(item, "type") != "text") continue;
      const Json* t = json::find(item, "text");
      if (!t || !json::truthy(*t)) continue;
      if (!t->is_string()) {
        bad();
        continue;
      }
      last = t->get<string>();
    }
  }
  return last;
}

void write_fd(int fd, const string& out) {
  try {
    fsx::write_all(fd, out, "standard output");
  } catch (const std::exception&) {
    // A host that stopped reading gets nothing; the hook still ends with 0.
  }
}
void write_out(const string& out) { write_fd(1, out); }

string build_query(const Json& payload) {
  string prompt = hooks::payload_str(payload, "prompt");
  if (prompt.empty()) prompt = hooks::payload_str(payload, "user_prompt");
  if (text::cp_len(text::strip(prompt)) >= kShortPrompt) return prompt;
  const string ctx = last_assistant_snippet(hooks::payload_str(payload, "transcript_path"));
  return ctx.empty() ? prompt : prompt + "\n[conversation context] " + ctx;
}

Json retrieve_request(const string& query, const string& ws_id, const string& root) {
  Json req = Json::object();
  req["op"] = "retrieve";
  req["ws"] = ws_id;
  req["root"] = root;
  req["query"] = text::cp_head(query, kQueryChars);
  req["context"] = context_size();
  const std::optional<string> agent = env::get("OSTREL_AGENT_ID");
  req["agent"] = agent ? Json(*agent) : Json(nullptr);
  return req;
}

}  // namespace

int main() {
  try {
    if (hooks::subprocess()) return 0;
    const Json payload = hooks::read_payload();
    std::optional<string> voice;
    // The voice gate may read a long transcript: it runs while the server retrieves.
    auto gate_voice = [&] { voice = voice_instruction(payload); };
    if (hooks::memory_disabled() || inject_disabled()) {
      gate_voice();
      if (!voice->empty()) write_out(*voice + "\n");
      return 0;
    }
    const string root = hooks::workspace_root(payload);
    const Retrieved r =
        server_retrieve(build_query(payload), hooks::workspace_id(), root, gate_voice);
    if (!voice) gate_voice();
    mark_unavailable(root, !r.reached);
    string out = r.reached && !r.block.empty() ? string(INJECT_HEADER) + r.block : "";
    if (!voice->empty()) out = out.empty() ? *voice : out + "\n\n" + *voice;
    if (!out.empty()) write_out(out + "\n");
  } catch (...) {
    // The host must never see the hook fail: no output, status 0.
  }
  return 0;
}

Retrieved server_retrieve(const string& query, const string& ws_id, const string& root,
                          const std::function<void()>& meanwhile) {
  try {
    const std::optional<string> sock = hooks::reachable_sock(root);
    if (!sock) return {};
    const memclient::Result r =
        memclient::call(*sock, retrieve_request(query, ws_id, root), kRetrieveTimeout, meanwhile);
    // A server that hung up without a word did not serve this prompt.
    if (!r.replied() || !text::is_valid_utf8(r.reply)) return {};
    const std::string_view body = text::strip(r.reply);
    if (body.empty()) return {};
    const std::optional<Json> reply = json::loads(body);
    if (!reply || !reply->is_object()) return {};
    if (json::truthy(reply->value("paused", Json(nullptr)))) return {"", true};
    if (reply->contains("error")) return {};
    return {string(text::strip(json::get_str(*reply, "block"))), true};
  } catch (const std::exception&) {
    return {};
  }
}

void mark_unavailable(const string& root, bool unavailable) {
  string marker;
  try {
    marker = realms::folder_memory_unavailable(root);
  } catch (const std::exception&) {
    return;
  }
  try {
    if (unavailable) {
      fsx::make_dirs(pathx::dirname(marker));
      fsx::write_file_atomic(marker, "1");
    } else {
      fsx::remove_file(marker);
    }
  } catch (const std::exception&) {
    // The marker is advice for outside tools; the prompt goes on without it.
  }
}

string context_size() {
  try {
    const std::optional<string> data = fsx::read_small(
        pathx::join(realms::OSTREL_ROOT(), "memory-context-size"), realms::kSwitchFileCap);
    if (!data || !text::is_valid_utf8(*data)) return "standard";
    // No non-ASCII letter lower-cases into these three words, so ASCII folding suffices.
    const string word = text::ascii_lower(text::strip(*data));
    if (word == "compact" || word == "standard" || word == "rich") return word;
  } catch (const std::exception&) {
  }
  return "standard";
}

bool inject_disabled() {
  if (env::get("OSTREL_MEMORY_INJECT") == "0") return true;
  try {
    return pathx::exists(pathx::join(realms::OSTREL_ROOT(), "memory-inject-off"));
  } catch (const std::exception&) {
    return false;
  }
}

string last_assistant_snippet(const string& transcript_path, size_t cap) {
  if (transcript_path.empty()) return "";
  try {
    const std::optional<string> last =
        last_assistant_text(hooks::read_tail(transcript_path, kSnippetWindow), Malformed::kSkip);
    if (!last) return "";
    return string(text::cp_tail(hooks::collapse_ws(*last), cap));
  } catch (const std::exception&) {
    return "";
  }
}

string voice_instruction(const Json& payload) {
  const bool debug = env::is_set("OSTREL_VOICE_DEBUG");
  auto dbg = [debug](const string& message) {
    if (debug) write_fd(2, "[voice-gate] " + message + "\n");
  };
  try {
    const string root = realms::OSTREL_ROOT();
    if (pathx::exists(pathx::join(root, "ostrel-setup-complete"))) return string(VOICE_ON_TEXT);
    dbg("no setup-complete under " + root);
    return voice_off(payload);
  } catch (const std::exception& e) {
    dbg(string("error: ") + e.what());
    return "";
  }
}

string voice_off(const Json& payload) {
  return last_reply_has_voice_line(payload) ? string(VOICE_OFF_TEXT) : "";
}

bool last_reply_has_voice_line(const Json& payload) {
  try {
    const string tp = hooks::payload_str(payload, "transcript_path");
    if (tp.empty() || !pathx::exists(tp)) return false;
    const std::optional<string> last =
        last_assistant_text(hooks::read_tail(tp, kVoiceWindow), Malformed::kFail);
    if (!last) return false;
    std::optional<std::string_view> final_line;
    const std::vector<string> lines = text::splitlines(text::strip(*last));
    for (const string& line : lines) {
      if (!text::strip(line).empty()) final_line = line;
    }
    return final_line && text::lstrip(*final_line).starts_with(kSpeaker);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ostrel::promptcue
