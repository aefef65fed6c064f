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
// A send carries the conversation records (whole "user" and "assistant" lines) of the
// transcript's new part, which starts 2,000 bytes before the cursor and at most 16 MiB
// before the end: the newest of them that fit in 60,000 bytes, in file order. The host's
// own records beside them (attachments, prompt snapshots, API request records, ...) and
// a line cut at the start or still being written at the end are never sent. While the
// transcript only grows, a send happens at most once per 90 s. The cursor moves only
// after the request was written and the connection closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace ostrel::tapline {

inline constexpr int64_t CURSOR_OVERLAP = 2000;
inline constexpr double CAPTURE_MIN_INTERVAL_SEC = 90;
inline constexpr int64_t TAIL_CAP = 60000;
inline constexpr int64_t SCAN_REACH = int64_t{16} << 20;

// The hook's entry after the load-time switch; writes nothing, returns 0 on every path.
int main();

struct Span {
  int64_t start = 0;  // where the new part starts
  int64_t size = 0;   // the transcript's length in bytes
};
// The new part of the transcript at path, at most reach bytes back from its end;
// nullopt when nothing is to be sent or on any error. `now` is epoch seconds.
std::optional<Span> unsent(const std::string& path, double now, int64_t reach = SCAN_REACH);

// The whole conversation records of raw (lines that parse to an object of type "user"
// or "assistant"), the newest that fit in budget bytes, in their order, each ended by
// "\n". A record longer than budget by itself is left out.
std::string conversation(std::string_view raw, int64_t budget = TAIL_CAP);

struct Tail {
  std::string text;
  std::optional<int64_t> size;  // nullopt: nothing to send
  int64_t from = 0;             // where the part read starts
};
// The conversation of the transcript's new part and the transcript's length in bytes;
// {"", nullopt} when nothing is to be sent or on any error.
Tail tail(const std::string& path, double now);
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
// bytes of the transcript before `from`, where the chunk's part starts, or "".
std::string current_goal(const std::string& tpath, const std::string& chunk, int64_t from);

}  // namespace ostrel::tapline
