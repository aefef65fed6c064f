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
// a line cut at the start or still being written at the end are never sent.
//
// The host may write a turn's last records after the hook has run, so the hook hands the
// send to a detached process of its own and returns at once. That process waits, at most
// 15 s, for the turn's end: the assistant record that the payload's
// `last_assistant_message` names, or, without one, until the file stops growing. The
// turn's records then go as `extract` when the turn's end was seen and the last send of
// the transcript is 90 s old or more, or the session ended (a `SessionEnd` payload);
// otherwise as `ingest_events`, so the ledger holds every turn's edits and commands at
// its end while model extraction keeps its spacing. Only an `extract` moves the cursor,
// to just past the last whole line it read, after the request was written and the
// connection closed: a cursor never passes a turn whose end was not seen. The detached
// processes of one data root read, send and commit under an advisory lock on
// "capture-cursors.lock" beside the cursor file, so two turn ends never send one part
// twice.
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
inline constexpr double TURN_END_WAIT_SEC = 15;
inline constexpr double TURN_END_QUIET_SEC = 0.5;

// kFinal: the session ended; what is left goes without the spacing between sends.
enum class Pace { kSpaced, kFinal };

// The hook's entry after the load-time switch; writes nothing, returns 0 on every path.
int main();

struct Span {
  int64_t start = 0;  // where the new part starts
  int64_t size = 0;   // where it ends: the transcript's length, or the end asked for
  bool due = true;    // false: the last send is under 90 s old (kSpaced only)
  int64_t fresh = 0;  // where the bytes never sent start (start, or the cursor past it)
};
// The new part of the transcript at path, up to end (its length when nullopt, or when
// end lies beyond it), at most reach bytes back from there; nullopt when nothing is new
// or on any error. `now` is epoch seconds.
std::optional<Span> unsent(const std::string& path, double now, int64_t reach = SCAN_REACH,
                           Pace pace = Pace::kSpaced, std::optional<int64_t> end = std::nullopt);

// The whole conversation records of raw (lines that parse to an object of type "user"
// or "assistant"), the newest that fit in budget bytes, in their order, each ended by
// "\n". A record longer than budget by itself is left out.
std::string conversation(std::string_view raw, int64_t budget = TAIL_CAP);

struct Tail {
  std::string text;
  std::optional<int64_t> size;  // where the part read ends; nullopt: nothing to send
  int64_t from = 0;             // where the part read starts
  bool due = true;              // as Span::due
};
// The conversation of the transcript's new part (up to end, as unsent() takes it) and
// where that part ends; {"", nullopt} when nothing is to be sent or on any error.
Tail tail(const std::string& path, double now, Pace pace = Pace::kSpaced,
          std::optional<int64_t> end = std::nullopt);

struct TurnEnd {
  int64_t end = 0;        // just past the last whole line when the wait ended
  bool complete = false;  // the turn's end was seen (always, without a last message)
};
// Waits, at most wait_sec, for the end of the turn in the transcript at path, reading
// from `from`: with a last_message, until a whole assistant record whose text (or one of
// whose text parts) is last_message, white space at the ends aside; without one, until
// the file has not grown for quiet_sec. A file that cannot be read ends the wait with
// what was read.
TurnEnd settle(const std::string& path, int64_t from, std::string_view last_message,
               double wait_sec = TURN_END_WAIT_SEC, double quiet_sec = TURN_END_QUIET_SEC);
// Sends the turn that ends in the transcript at tpath: waits for its end (settle), then,
// under the cursor lock, sends its part as `extract` or `ingest_events` (see above).
void capture(const std::string& root, const std::string& tpath, std::string_view last_message,
             Pace pace, double wait_sec = TURN_END_WAIT_SEC);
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
