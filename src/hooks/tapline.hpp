// The turn-end hook: sends the part of the session transcript that is new since its
// last send to the memory server, without waiting for a reply.
//
// CaptureCursors, "capture-cursors.json" under the data root: one JSON object (ASCII,
// ", " and ": " separators, no final newline) mapping each transcript path, as the
// payload gave it, to {"size": where the extracted part ends, "at": whole epoch seconds
// of that send, "events": where the events sent so far end, "mark": the tail mark of the
// transcript's bytes before "size"}. "events" is absent in older files and then counts as
// "size"; without "mark" only the size is checked. At most 64 records; the oldest `at`
// leaves first. Only this hook writes it, replacing it whole through a unique temporary
// file. A file that is missing, not a regular file, over 1 MiB or not a JSON object
// counts as empty. A cursor past the transcript's end, or whose mark the bytes before it
// no longer match, belongs to a file that was replaced or rewritten: it is dropped. A
// transcript without a record starts where the server's coverage of its session ends
// (the `sessions` op, asked before any lock is taken): at 0 when it was never covered.
//
// Every byte after the cursor up to the turn's end is sent, oldest first, in pieces: the
// conversation records (whole "user" and "assistant" lines) of consecutive spans of the
// transcript, each piece at most 60,000 bytes, cut only where no tool call of the piece
// still waits for its result, so the ledger pairs every call with its outcome. A piece
// names exactly the bytes its records came from; the host's own records (attachments,
// request copies, ...) between them travel in a span but are never sent, and a tool
// result goes without its output (the server reads only which call it answers and
// whether it failed), an image or document without its data, and a record still heavier
// than RECORD_CAP with its long strings cut (a text keeps its head and tail), then, when
// that is not enough, with only its first content parts that fit. A record
// larger than a piece by itself goes alone. No request exceeds what the server reads;
// one whose connection the server takes and then breaks off (a refusal) is given up
// after a few tries: its bytes stay a gap of the server's coverage, for a backfill, and
// what follows is still sent. The transcript is read 16 MiB at a time, on until the
// turn's end, however long, and only what the turn added: the wait for its end reads
// from where the events sent so far end, keeping only an unfinished last line. A single
// line longer than one read is read whole up to 64 MiB and skipped beyond, what follows
// still sent.
//
// The host writes a turn's last records after the hook has run, so the hook hands the
// send to a detached process of its own and returns at once. That process waits, at most
// 15 s, for the turn's end: the assistant record that the payload's
// `last_assistant_message` names, or, without one, until the file stops growing. The
// pieces then go as `extract` (with the byte span each holds, so the server counts as
// covered exactly what was sent) when the turn's end was seen and the last extraction of
// the transcript is 90 s old or more, or the session ended (a `SessionEnd` payload);
// otherwise as `ingest_events`, so the ledger holds every turn's edits and commands at
// its end while model extraction keeps its spacing. A piece whose connection fails is
// tried again for 30 s before the run stops. The cursor moves past each piece once it is
// written and the connection closed; it never moves back, except for a transcript that
// was replaced. Nothing is sent that cannot be committed: where the cursor file cannot be
// written, the run starts from the server's coverage instead, as without a cursor.
//
// Locks: the senders of one transcript take turns through a byte-range lock of their
// own in "capture-sends.lock"; "capture-cursors.lock" guards only each read and write of
// the cursor file. Both live beside the cursor file, only where it may be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace ostrel::tapline {

inline constexpr double CAPTURE_MIN_INTERVAL_SEC = 90;
inline constexpr int64_t TAIL_CAP = 60000;
inline constexpr int64_t SCAN_REACH = int64_t{16} << 20;
// The most a record weighs as sent. Escaped into a request, a byte takes at most three,
// so a piece of one such record, with the request's other fields, stays well within
// what the server reads of a request (memclient::kRequestCap).
inline constexpr int64_t RECORD_CAP = int64_t{1} << 20;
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
  std::string mark;  // "" when not known
};
// path's record in cursors; nullopt when there is none or its "size" is no integer > 0.
std::optional<Cursor> cursor_of(const Json& cursors, const std::string& path);

// One send: the conversation records of the transcript's bytes [from, to), each ended
// by "\n"; those bytes hold no other conversation record.
struct Piece {
  int64_t from = 0;
  int64_t to = 0;
  std::string text;
};
// raw, bytes of a transcript from offset base (a line start), cut into pieces that tile
// its whole lines (and a last line without its end when it is whole JSON): the first
// starts at base, each where the one before ended. A piece ends just past its last
// record's line, the last one at the end of those lines; lines of other kinds travel in
// the span of the piece after them (the last: before them). Only a raw without any
// conversation record gives a piece without text. See the file comment for the cuts.
std::vector<Piece> pieces(std::string_view raw, int64_t base, int64_t budget = TAIL_CAP);

// The record as sent (see the file comment): without tool output or image data, at most
// RECORD_CAP bytes (long strings cut, then only the first content parts that fit); the
// line as is when nothing is left out, "" for a record that cannot be made to fit. Costs
// time linear in the line's size, whatever its shape.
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
// Sends the turn that ends in the transcript at tpath: waits for its end (settle), then
// sends its pieces as `extract` or `ingest_events` (see above).
void capture(const std::string& root, const std::string& tpath, std::string_view last_message,
             Pace pace, double wait_sec = TURN_END_WAIT_SEC);
// The sending half of capture(), for a turn whose end was waited for: sends what the
// transcript holds after its cursor up to turn.end (nothing when the cursor is there
// already) and returns the pieces sent. covered: where the server's coverage ends, when
// it was asked already. Throws on OS errors.
int send_turn(const std::string& root, const std::string& tpath, const TurnEnd& turn, Pace pace,
              std::optional<int64_t> covered = std::nullopt);
// Where the server's coverage of the transcript's session ends (its `covered_to`, else
// the end of its last range, else its covered prefix); 0 when it holds none or cannot
// be asked. A record's path counts in either of its stored forms (`~/...` or absolute).
int64_t covered_end(const std::string& sock, const std::string& root, const std::string& tpath);
// The tail mark of the transcript's bytes before end: a 64-bit FNV-1a of the last 64 of
// them, in hex
// ("" when there are none or they cannot be read).
std::string tail_mark(const std::string& tpath, int64_t end);
// The CaptureCursors file's path; nullopt when the data root cannot be had.
std::optional<std::string> cursor_file();
// The CaptureCursors object; empty when missing, unreadable, too large or not an object.
Json load_cursors(const std::string& cf);
// Keeps the 64 newest records and replaces the file; false when it could not be written.
bool save_cursors(const std::string& cf, Json d);
// Records c as path's cursor under the cursor file's lock; false when it could not be
// written.
bool commit_cursor(const std::string& path, const Cursor& c);

// The user's own text carried by one transcript line (first qualifying text, white
// space collapsed, at most 900 code points), or "". The line the user typed to run a
// command with arguments ("/note the metrics host is named otter-9") is theirs; the
// host's record of it, the prompt it expands to, and a command without arguments are not.
std::string user_text_of_line(std::string_view line);
// "" when chunk carries a user text itself; else the last user text in the 300,000
// bytes of the transcript before `from`, where the chunk's part starts, or "".
std::string current_goal(const std::string& tpath, const std::string& chunk, int64_t from);

}  // namespace ostrel::tapline
