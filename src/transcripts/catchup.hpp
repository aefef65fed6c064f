// Agent transcripts read from any byte offset, their timestamps and model names, the
// per-workspace session coverage ledger and the saved backfill pace.
//
// Transcripts (read only; the agent host appends to them while we read):
//   Claude Code  one JSON object per line: {"type": "user"|"assistant", "timestamp": t,
//                "message": {"content": text | [{"type": "text", "text": ...}, ...]}}
//   Codex        rollout-*.jsonl under ~/.codex/sessions, one JSON object per line:
//                {"type": "event_msg", "payload": {"type": "user_message", "message": ...}}
//                {"type": "response_item", "payload": {"type": "message",
//                 "role": "assistant", "content": [{"text": ...}, ...]}}
//   Claude Code's own records (echoes.hpp: claude_host_record) give no message, but for
//   the line the user typed to run a command with arguments (claude_command_line), which
//   is a "user" message.
//   Lines end at "\n" only. A line that is not JSON, or not of the shapes above, is
//   skipped, and the offset moves past it. A last line still being written does not
//   parse and gives no message, so a consumer that resumes from the end offset of the
//   last message it used reads that line again once it is complete.
//
// sessions.jsonl, in a channel memory directory: the byte coverage of each transcript.
//   One SessionRecord (JSON object, key order significant, json::dumps) per line,
//   appended whole through the entry log's raw append by the memory server's backfill
//   and live capture (rules below), under an exclusive flock of the file (fsx::FileLock) that the
//   path migration's rewrite holds too. Readers keep the latest line of each session; a
//   line that does not parse, is no object or has no string session is skipped; invalid
//   UTF-8 is read as U+FFFD. Once the file holds more than kLedgerCompactFactor times the
//   bytes of its sessions' latest lines plus kLedgerCompactFloor, an append compacts it,
//   under the same flock, to those lines as the file holds them then (read afresh, byte
//   for byte, in the order of each session's first line) through a temporary file and
//   rename, so readers see the same records.
//   Losing it means re-extracting transcripts, not losing memories.
//     backfill: session, path, covered_bytes, total_bytes, text_bytes, at, src
//               ("backfill"), [live_from, live_end, live_at], spans, [mark]
//     live:     session, path, covered_bytes, live_from, live_end, live_at, total_bytes,
//               at, src ("live"), spans, [mark]
//   path: a backfill stores it in root-token form ("~/..."), live capture as sent
//   (absolute); a reader expands it before it opens it.
//   Coverage (the bytes whose text was extracted, see Coverage below): covered_bytes is
//   the covered prefix [0, covered_bytes); spans, a list of [from, to] integer pairs,
//   sorted, disjoint, not touching and each beyond the prefix, holds the rest.
//   live_from and live_end are the range that ends at the coverage frontier (the largest
//   covered end), kept for older readers and for the backfill fence. mark is the
//   lower-case hex SHA-1 of the up to 64 bytes just before the frontier: the file they
//   no longer match (or a file shorter than the frontier) is another file, of which
//   nothing is covered. Records written before spans existed have neither spans nor
//   mark: their coverage is the prefix (none for a live record without live_from) and
//   [live_from, live_end), checked against the file's size only.
//
// backfill-rate, backfill-text-ratio, in the data root: one decimal number each, no line
//   end ("%.1f" bytes per second, "%.4f" fraction in [0, 1]). Replaced whole through a
//   temporary file and rename (no fsync: an estimate). A missing, unreadable or
//   non-numeric file, or a value that is not finite, reads as 0.0.
//
// Everything here is safe for concurrent use; a MessageReader itself is not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "realms/realms.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::catchup {

// ---- Transcript readers ------------------------------------------------------------

// One message of a transcript.
struct TranscriptMessage {
  std::string role;        // "user" or "assistant"
  std::string text;        // never empty, no white space at either end
  std::string timestamp;   // the line's "timestamp" as written; "" when it has none
  int64_t end_offset = 0;  // offset from the start of the file just past the line's "\n"
  friend bool operator==(const TranscriptMessage&, const TranscriptMessage&) = default;
};

enum class TranscriptFormat { kClaude, kCodex };

// Longest transcript line a reader takes, terminator included; a longer line is skipped
// to its end (its bytes still move the offsets on).
inline constexpr size_t kMaxTranscriptLine = size_t{64} << 20;

// A single-pass, lazily read sequence of the messages of one transcript, in file order,
// from a byte offset. The file is opened at the first next() and closed at the end, at
// an error or on destruction; dropping a reader half-way has no other effect. Only a
// regular file is read (paths come in requests: a FIFO must not block the open, a
// device must not feed it without end). Memory use is bounded by max_line plus one read
// chunk. Requires external synchronisation.
class MessageReader {
 public:
  MessageReader(std::string path, int64_t start_byte, TranscriptFormat format,
                size_t max_line = kMaxTranscriptLine);
  ~MessageReader();
  MessageReader(MessageReader&&) noexcept;
  MessageReader& operator=(MessageReader&&) noexcept;

  // The next message, or nullopt after the last line. Throws std::system_error when the
  // file cannot be opened, positioned or read (a missing file, and anything but a
  // regular file, included); the sequence has then ended and later calls give nullopt.
  // A start_byte at or past the end of the file gives no message.
  std::optional<TranscriptMessage> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
  // Reads a rollout's first line with the same bounded, regular-file-only reader.
  friend std::optional<std::string> codex_session_id(const std::string& path);
};

// Where a read of the transcript at path over [from, upto) may count itself done: just
// past the last "\n" in that range; upto itself when upto is the file's end and the
// last line, though it lacks its "\n", is a whole JSON value; `from` when the range holds
// no line end. A line the host is still writing is thus never counted as read. Throws
// std::system_error when the file cannot be read.
int64_t complete_end(const std::string& path, int64_t from, int64_t upto);

// A message as extraction reads it: "role: text".
std::string message_line(const TranscriptMessage& m);

// The words of a live turn as a backfill of the same lines reads them: when text holds
// Claude Code records (a line that parses to an object with a text "type"), the message
// of each as the transcript reader makes it (host records, tool calls and results, and
// what we injected left out), each as message_line() gives it, joined by "\n"; plain
// text without what we injected otherwise.
std::string turn_words(std::string_view text);

// The reader for path: Codex when is_codex_transcript(path), else Claude Code. Touches
// no file.
MessageReader iter_session_messages(std::string path, int64_t start_byte = 0);
MessageReader iter_transcript_messages(std::string path, int64_t start_byte = 0);
// A Codex rollout's messages: the user's words as codex_user_text gives them (of the
// rollout's own thread, the session_meta id), the assistant's but for the host's own
// (codex_host_answer); none at all from a review's own thread (codex_review_source),
// whose review the rollout that asked for it holds.
MessageReader iter_codex_messages(std::string path, int64_t start_byte = 0);

// True when path contains <sep>.codex<sep> with the platform's separator, or
// "/.codex/". Plain case-sensitive text tests: the path is not normalised.
bool is_codex_transcript(std::string_view path,
                         realms::Platform platform = realms::host_platform());

// ---- Timestamps and model names -----------------------------------------------------

// The date-time of an ISO-8601 text, every "Z" read as "+00:00": aware when the text has
// an offset (kept, not converted), naive when it has none. The current UTC time when the
// text is not such a time (the empty text included). Never throws.
scoring::DateTime parse_iso_dt(std::string_view ts);
// The same for any value: a string as is, anything else as its Python str().
scoring::DateTime parse_iso_dt_value(const Json& ts);

// The name in the last "model": "<name>" of the text, the name being a word character
// and 2 to 63 word characters, ".", ":", "/" or "-"; nullopt when there is none.
std::optional<std::string> model_from_text(std::string_view text);

// Default span that model_from_file reads from each end of a transcript.
inline constexpr int64_t kModelScanCap = 262144;
// model_from_text over the last cap bytes of the file, else over its first cap bytes
// (invalid UTF-8 read as U+FFFD). nullopt when neither names a model or the file cannot
// be read or is not a regular file. A negative cap counts as 0.
std::optional<std::string> model_from_file(const std::string& path, int64_t cap = kModelScanCap);

// ---- Session coverage ledger ---------------------------------------------------------

// mem_dir joined with "sessions.jsonl".
std::string sessions_ledger_path(const std::string& mem_dir);

enum class LedgerRead {
  kLenient,  // an I/O error ends the read with what was gathered
  kStrict,   // an I/O error other than a missing file throws std::system_error
};

// Compaction thresholds of the ledger (see the file format above).
inline constexpr int64_t kLedgerCompactFactor = 4;
inline constexpr int64_t kLedgerCompactFloor = int64_t{64} << 10;

// The readers keep, per ledger file and for the life of the process, each session's
// latest line as read so far, and read only what was appended since: the cost of a
// read follows the sessions' latest records and what is new, not the file's history.
// A file replaced (another inode), shrunk, or whose first bytes or bytes before the
// offset read to changed is read whole again. A last line without its line end counts
// when it is a whole record, but is read again next time, never kept as complete.

// A JSON object mapping each session id to its latest SessionRecord, sessions in the
// order of their first line. A missing file gives {}. Never throws for bad lines.
Json read_sessions_ledger(const std::string& mem_dir, LedgerRead mode = LedgerRead::kLenient);

// The latest SessionRecord of session in mem_dir's ledger, read as read_sessions_ledger
// reads them, without building the others; an empty object when it has none.
Json latest_record(const std::string& mem_dir, const std::string& session,
                   LedgerRead mode = LedgerRead::kLenient);

// Creates mem_dir when missing and appends rec, a SessionRecord object, as one line,
// then compacts the file when it is due. A compaction that fails (a directory where no
// file can be made, a full disk) is logged with its reason and tried again only once the
// file has grown to twice its size then: the appends meanwhile read only what is new.
// Throws std::system_error when the append fails: a caller that counts the record as
// written must not go on as if the stretch were covered.
void ledger_append(const std::string& mem_dir, const Json& rec);

// Empties mem_dir's ledger under its flock, so no compaction brings records back; a
// missing file stays missing. Throws std::system_error.
void clear_sessions_ledger(const std::string& mem_dir);

// ---- Coverage rules --------------------------------------------------------------------

// A record's integer field as the coverage rules read it: absent, null or false-like
// gives 0; a number is cut toward zero; a decimal integer text (blanks around allowed)
// gives its value. Anything else (a text that is no integer, a list, a number beyond
// 64 bits) also gives 0: one damaged record must not stop its workspace's readers.
int64_t record_int(const Json& rec, std::string_view key);

// When a record's live capture was last seen: its "live_at" when set, else its "at";
// null when neither is.
Json live_stamp(const Json& rec);

// Whether live capture is switched on now, and whether a capture time lies within the
// live gap. The engine supplies both.
struct LiveTests {
  std::function<bool()> capture_on;
  std::function<bool(const Json& ts)> recent;
};

// The live fence a backfill run honours for the session's latest record: its
// "live_from" as an integer when that is set, live capture is on and the record's
// live_stamp is recent; nullopt otherwise (the run then goes to the end of the file).
// A live_from that is no integer fences nothing.
std::optional<int64_t> live_fence(const Json& rec, const LiveTests& live);

// The transcript's session id: its base name without the last extension (the whole
// base name when it has no ".").
std::string session_of_path(std::string_view path);

// Longest first line codex_session_id reads for the session_meta record.
inline constexpr size_t kMaxSessionMetaLine = size_t{1} << 20;
// The own session id of a Codex rollout (every rollout's name starts "rollout-", so its
// name cannot tell sessions apart): the UUID that ends the name without its extension,
// else the "id" of the payload of a first line of type "session_meta" when that id is
// letters, digits, ".", "_" and "-" only. nullopt when neither gives one, or the file
// cannot be read (only a regular file is). Never throws.
std::optional<std::string> codex_session_id(const std::string& path);

// The coverage of one transcript: the byte ranges whose text was extracted, as sorted,
// disjoint, non-touching half-open ranges [from, to). The one reading and writing of a
// SessionRecord's coverage fields; live capture, backfill and the sessions view all go
// through it. A value; requires external synchronisation.
class Coverage {
 public:
  using Span = std::pair<int64_t, int64_t>;  // [first, second)

  // What rec states, unchecked (see the file format above). A record that cannot be
  // read (an offset that is no integer, spans that are no list of integer pairs) covers
  // nothing and is stale(): its session's next record starts afresh.
  static Coverage of_record(const Json& rec);
  // of_record checked against the transcript at path: nothing covered (stale()) when the
  // file is shorter than the frontier or, for a record with a mark, its bytes before the
  // frontier differ. A file that cannot be read is no evidence: the coverage stands.
  static Coverage of_file(const Json& rec, const std::string& path);

  // Adds [from, to), from taken as at least 0; an empty range adds nothing.
  void add(int64_t from, int64_t to);
  const std::vector<Span>& ranges() const { return ranges_; }
  // The end of the covered prefix [0, prefix); 0 when byte 0 is not covered.
  int64_t prefix() const;
  // The largest covered end; 0 when nothing is covered.
  int64_t frontier() const;
  // Covered bytes below size.
  int64_t bytes(int64_t size) const;
  // Whether [from, to) lies wholly within one range; false for an empty range.
  bool covers(int64_t from, int64_t to) const;
  // The range that holds the transcript line ending at end_offset (from < end_offset <=
  // to); nullopt when none does.
  std::optional<Span> holding(int64_t end_offset) const;
  // The record's live_from when it had one and was not found stale (the old live rule
  // keeps that range open).
  std::optional<int64_t> live_from() const { return live_from_; }
  // Whether the record describes another file (of_file) or cannot be read.
  bool stale() const { return stale_; }

  enum class LiveFields { kWrite, kOmit };
  // Sets rec's covered_bytes, then (kWrite) live_from and live_end, the range that ends at
  // the frontier ([0, 0) when nothing is covered), then spans, and mark from the bytes of
  // the file at path before the frontier when they can be read (no mark otherwise). Keys
  // rec has keep their place; the others are added in that order.
  void write(Json& rec, LiveFields live, const std::string& path) const;

 private:
  std::vector<Span> ranges_;
  std::optional<int64_t> live_from_;
  std::optional<std::string> mark_;
  bool stale_ = false;
};

// The coverage of session's latest record in mem_dir's ledger, checked against the
// transcript at path (Coverage::of_file); that record goes to *record when given ({} when
// there is none). Throws as read_sessions_ledger in mode.
Coverage latest_coverage(const std::string& mem_dir, const std::string& session,
                         const std::string& path, LedgerRead mode = LedgerRead::kLenient,
                         Json* record = nullptr);

// The live record of a turn (src "live"), from the coverage of the session's latest
// record (Coverage::of_file; an empty one when there is none); the mark is read from the
// file at path.
// With `from`, the turn's bytes are exactly [from, size), added to the coverage; nothing
// else counts as covered, however recent the turns.
// Without it (the older rule): the prior's live range stays open, [live_from, size)
// covered, while turns keep coming within the live gap (prior_recent) or the file has
// not grown past the frontier; otherwise this turn's text is [size - turn_bytes, size)
// (not below 0).
// now_iso is called twice: for live_at, then for at.
Json next_live_record(Coverage coverage, const std::string& session, const std::string& path,
                      int64_t size, int64_t turn_bytes, bool prior_recent,
                      const std::function<std::string()>& now_iso,
                      std::optional<int64_t> from = std::nullopt);

// Appends to mem_dir's ledger the coverage record of a live turn of turn_bytes whose
// transcript ends at size, as far as anyone read it (bytes written later are no one's
// coverage); recent tells whether the prior record's live stamp is recent. Throws
// std::system_error when the ledger cannot be written. REQUIRES: the caller serialises
// writers of mem_dir's ledger (the engine's directory lock).
void append_live_turn(const std::string& mem_dir, const std::string& transcript_path, int64_t size,
                      int64_t turn_bytes, const std::function<bool(const Json& ts)>& recent,
                      std::optional<int64_t> from = std::nullopt);

// Records a live turn of the transcript at transcript_path in mem_dir's ledger. Nothing
// is recorded when transcript_path is empty; when the turn's extraction had failed
// windows (a failed turn stays backfillable: it writes one "ostrel-memory: " line saying
// so); or when the file is missing or an OS error occurs on the way (the turn stays
// backfillable too). true when a record was appended.
bool record_live_turn(const std::string& mem_dir, const std::string& transcript_path,
                      int64_t turn_bytes, int failed_windows,
                      const std::function<bool(const Json& ts)>& recent);

// ---- Backfill rate and text ratio ---------------------------------------------------

// "backfill-rate" / "backfill-text-ratio" in the data root; when the data root cannot be
// found, ".ostrel-backfill-rate" / ".ostrel-text-ratio" in the home directory. Computed
// at every call.
std::string rate_file();
std::string text_ratio_file();

// The stored values; 0.0 when missing, unreadable, not a number or not finite.
double load_backfill_rate();
double load_text_ratio();

// Blend a new measurement into the stored value: 0.6 * old + 0.4 * new, or new alone
// when the stored value is 0.0. The ratio is written clamped to [0, 1]. A measurement
// that is not finite is ignored. I/O errors are swallowed; the data root is not created.
void save_backfill_rate(double bps);
void save_text_ratio(double ratio);

}  // namespace ostrel::catchup
