// The turn-end hook: sends the part of the session transcript that is new since its
// last send to the memory server, without waiting for a reply.
//
// CaptureCursors, "capture-cursors.json" under the data root: one JSON object (ASCII,
// ", " and ": " separators, no final newline) mapping each transcript path, as the
// payload gave it, to {"size": where the sent part ends, "at": whole epoch seconds of
// that send, "events": where the events sent so far end}. "events" is absent in older
// files and then counts as "size". At most 64 records; the oldest `at` leaves first.
// Only this hook writes it, replacing it whole through a unique temporary file. A file
// that is missing, not a regular file, over 1 MiB or not a JSON object counts as empty.
// A transcript without a record starts where the server's coverage of its session ends
// (the `sessions` op): at 0 when it was never covered.
//
// Every byte after the cursor is sent, oldest first, in pieces: the conversation records
// (whole "user" and "assistant" lines) of consecutive stretches of the transcript, each
// piece at most 60,000 bytes, cut only where no tool call of the piece still waits for
// its result, so the ledger pairs every call with its outcome. The host's own records
// (attachments, prompt snapshots, ...) are never sent, and a tool result goes without
// its output (the server reads only which call it answers and whether it failed). A
// record larger than a piece by itself goes alone. A turn end sends at most 16 MiB; what
// it leaves goes with the next.
//
// The host writes a turn's last records after the hook has run, so the hook hands the
// send to a detached process of its own and returns at once. That process waits, at most
// 15 s, for the turn's end: the assistant record that the payload's
// `last_assistant_message` names, or, without one, until the file stops growing. The
// pieces then go as `extract` (with the byte span each holds, so the server counts as
// covered exactly what was sent) when the turn's end was seen and the last extraction of
// the transcript is 90 s old or more, or the session ended (a `SessionEnd` payload);
// otherwise as `ingest_events`, so the ledger holds every turn's edits and commands at
// its end while model extraction keeps its spacing. The cursor moves past each piece
// once it is written and the connection closed; it never moves back, except for a
// transcript that shrank (replaced). The detached processes of one data root read, send
// and commit under an advisory lock on "capture-cursors.lock" beside the cursor file,
// taken only where the cursor file itself may be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace ostrel::tapline {

inline constexpr int64_t CURSOR_OVERLAP = 2000;
inline constexpr double CAPTURE_MIN_INTERVAL_SEC = 90;
inline constexpr int64_t TAIL_CAP = 60000;
inline constexpr int64_t SCAN_REACH = int64_t{16} << 20;
inline constexpr double TURN_END_WAIT_SEC = 15;
inline constexpr double TURN_END_QUIET_SEC = 0.5;
inline constexpr int64_t CURSOR_FILE_CAP = int64_t{1} << 20;

// kFinal: the session ended; what is left goes without the spacing between sends.
enum class Pace { kSpaced, kFinal };

// The hook's entry after the load-time switch; writes nothing, returns 0 on every path.
int main();

// A transcript's record in the cursor file.
struct Cursor {
  int64_t size = 0;
  double at = 0;
  int64_t events = 0;
};
// path's record in cursors; nullopt when there is none or its "size" is no integer > 0.
std::optional<Cursor> cursor_of(const Json& cursors, const std::string& path);

// One send: the conversation records of the transcript's bytes [from, to), each ended
// by "\n".
struct Piece {
  int64_t from = 0;
  int64_t to = 0;
  std::string text;
};
// raw, bytes of a transcript from offset base (a line start), cut into pieces that
// together cover its whole lines (and a last line without its end when it is whole
// JSON), in order; see the file comment for the rules. Lines of other kinds, and a first
// line that does not parse, travel in the span of the piece around them.
std::vector<Piece> pieces(std::string_view raw, int64_t base, int64_t budget = TAIL_CAP);

// The record as sent: a user record's tool results without their output, the rest as is.
std::string slim(std::string_view line);

struct TurnEnd {
  int64_t end = 0;        // just past the last whole line when the wait ended
  bool complete = false;  // the turn's end was seen (always, without a last message)
};
// Waits, at most wait_sec, for the end of the turn in the transcript at path, reading
// from `from`: with a last_message, until a whole assistant record whose text (or one of
// whose text parts) is last_message, white space at the ends aside; without one, until
// the file has not grown for quiet_sec. Each byte is read once. A file that cannot be
// read ends the wait with what was read.
TurnEnd settle(const std::string& path, int64_t from, std::string_view last_message,
               double wait_sec = TURN_END_WAIT_SEC, double quiet_sec = TURN_END_QUIET_SEC);
// Sends the turn that ends in the transcript at tpath: waits for its end (settle), then,
// under the cursor lock, sends its pieces as `extract` or `ingest_events` (see above).
void capture(const std::string& root, const std::string& tpath, std::string_view last_message,
             Pace pace, double wait_sec = TURN_END_WAIT_SEC);
// The sending half of capture(), for a turn whose end was waited for: under the cursor
// lock, sends what the transcript holds after its cursor up to turn.end (nothing when
// the cursor is there already) and returns the pieces sent. Throws on OS errors.
int send_turn(const std::string& root, const std::string& tpath, const TurnEnd& turn, Pace pace);
// Where the server's coverage of the transcript's session ends: the end of its live
// stretch, else its covered prefix; 0 when it holds none or cannot be asked.
int64_t covered_end(const std::string& sock, const std::string& root, const std::string& tpath);
// The CaptureCursors file's path; nullopt when the data root cannot be had.
std::optional<std::string> cursor_file();
// The CaptureCursors object; empty when missing, unreadable, too large or not an object.
Json load_cursors(const std::string& cf);
// Keeps the 64 newest records and replaces the file. Errors are ignored.
void save_cursors(const std::string& cf, Json d);
// Records c as path's cursor. Errors are ignored.
void commit_cursor(const std::string& path, const Cursor& c);

// The user's own text carried by one transcript line (first qualifying text, white
// space collapsed, at most 900 code points), or "".
std::string user_text_of_line(std::string_view line);
// "" when chunk carries a user text itself; else the last user text in the 300,000
// bytes of the transcript before `from`, where the chunk's part starts, or "".
std::string current_goal(const std::string& tpath, const std::string& chunk, int64_t from);

}  // namespace ostrel::tapline
