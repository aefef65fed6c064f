// The turn-end hook: sends the part of the session transcript that is new since its
// last send to the memory server as one `extract` request, without waiting for a reply.
//
// CaptureCursors, "capture-cursors.json" under the data root: one JSON object (ASCII,
// ", " and ": " separators, no final newline) mapping each transcript path, as the
// payload gave it, to {"size": bytes at the last send, "at": whole epoch seconds of that
// send}. At most 64 records; the oldest `at` leaves first. Only this hook writes it,
// replacing it whole through a unique temporary file; no lock, so of two hooks saving
// at once the later wins and the other transcript resends some bytes. A file that is
// missing or not a JSON object counts as empty: every transcript then starts again from
// its last 60,000 bytes. A rebuildable cache, never fsynced.
//
// A send repeats the last 2,000 bytes before the cursor, carries at most the last
// 60,000 bytes, and, while the transcript only grows, happens at most once per 90 s.
// The cursor moves only after the request was written and the connection closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"

namespace ostrel::tapline {

inline constexpr int64_t CURSOR_OVERLAP = 2000;
inline constexpr double CAPTURE_MIN_INTERVAL_SEC = 90;
inline constexpr int64_t TAIL_CAP = 60000;

// The hook's entry after the load-time switch; writes nothing, returns 0 on every path.
int main();

struct Tail {
  std::string text;
  std::optional<int64_t> size;  // nullopt: nothing to send
};
// The new part of the transcript at path and its length in bytes; {"", nullopt} when
// nothing is to be sent or on any error. `now` is epoch seconds.
Tail tail(const std::string& path, double now, int64_t cap = TAIL_CAP);
// Records size as path's cursor, sent at `now`. Errors are ignored.
void commit_cursor(const std::string& path, std::optional<int64_t> size, double now);
// The CaptureCursors file's path; nullopt when the data root cannot be had.
std::optional<std::string> cursor_file();
// The CaptureCursors object; empty when missing, unreadable or not an object.
Json load_cursors(const std::string& cf);
// Keeps the 64 newest records and replaces the file. Errors are ignored.
void save_cursors(const std::string& cf, Json d);

// The user's own text carried by one transcript line (first qualifying text, white
// space collapsed, at most 900 code points), or "".
std::string user_text_of_line(std::string_view line);
// "" when chunk carries a user text itself; else the last user text in the 300,000
// bytes of the transcript before the chunk, or "".
std::string current_goal(const std::string& tpath, const std::string& chunk);

}  // namespace ostrel::tapline
