// The per-prompt hook: asks the memory server for the memory block that suits the
// submitted prompt and writes it, under INJECT_HEADER, to standard output for the host
// to inject; appends the voice instruction when there is one; and keeps the namespace's
// "memory-unavailable" marker ("1" after a retrieve that failed, absent after one that
// reached the server).
//
// Output is at most one write: nothing, V + "\n", INJECT_HEADER + block + "\n", or
// INJECT_HEADER + block + "\n\n" + V + "\n", V being the voice text. Exit status is
// always 0; nothing is written to standard error except the voice gate's debug lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace ostrel::promptcue {

extern const std::string_view INJECT_HEADER;

// The hook's entry after the load-time switch: reads the payload from standard input,
// writes to standard output, returns 0 on every path (exceptions included).
int main();

struct Retrieved {
  std::string block;  // stripped; "" when there is none
  bool reached = false;
};
// One retrieve request for query within 2.0 s. Not reached: no endpoint, any transport
// failure, a reply that is not UTF-8 JSON, a reply with `error` (unless `paused`), or a
// server that closed without a reply. Never throws. `meanwhile` (which must not throw)
// runs once the request is out, while the server works; not at all when the request
// could not be sent.
Retrieved server_retrieve(const std::string& query, const std::string& ws_id,
                          const std::string& root, const std::function<void()>& meanwhile = {});
// Writes "1" into root's unavailability marker, or removes it. Errors are ignored.
void mark_unavailable(const std::string& root, bool unavailable);
// "compact", "standard" or "rich" from "memory-context-size"; "standard" otherwise.
std::string context_size();
// OSTREL_MEMORY_INJECT is exactly "0", or "memory-inject-off" exists under the data root.
bool inject_disabled();
// The last `cap` code points of the last assistant text item in the transcript's last
// 65,536 bytes, white space collapsed; "" when there is none or on any error.
std::string last_assistant_snippet(const std::string& transcript_path, size_t cap = 400);

// ---- Voice instruction gate ------------------------------------------------------------
extern const std::string_view VOICE_ON_TEXT;
extern const std::string_view VOICE_OFF_TEXT;
// VOICE_ON_TEXT while "ostrel-setup-complete" exists under the data root; else
// voice_off(payload). Never throws ("" on any error). Debug lines go to standard error
// when OSTREL_VOICE_DEBUG is non-empty.
std::string voice_instruction(const Json& payload);
// VOICE_OFF_TEXT when the last reply still ends with a voice line, else "".
std::string voice_off(const Json& payload);
// Whether the last assistant text in the transcript's last 1,000,000 bytes ends with a
// line starting with the speaker sign. False on any error, a malformed line included.
bool last_reply_has_voice_line(const Json& payload);

}  // namespace ostrel::promptcue
