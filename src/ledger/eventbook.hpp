// The event ledger of a workspace: root-token paths, ledger events from agent
// transcripts, and appending, reading and compacting <mem_dir>/ledger.jsonl.
//
// File format of ledger.jsonl (the only copy of the workspace's event history):
//   - UTF-8, one JSON object per line, written as json::dumps writes it (members in
//     the record's own order, ", " and ": ", non-ASCII raw), each line ending in "\n".
//   - Keys of a line in this order: ev, at, tool, ok, tid, then whichever of path, cmd,
//     old, new, symbol, scaffold are present; lines rewritten by compaction also carry
//     step. Readers keep keys they do not know.
//   - Lines are split at "\n", "\r\n" and "\r" only: U+2028, U+2029 and U+0085 are legal
//     inside JSON strings and never end a line.
//   - The same tid may stand on several lines; readers keep the last valid line of a tid
//     at the position of its first. A line that does not parse, is no object or has no
//     usable tid is skipped. An unterminated last line is read when it parses; an
//     incremental read resumes after the last complete line and builds on what the
//     complete lines alone hold, so once its writer finishes it the line is read again
//     and its record gives way to whatever the finished line holds (none, when it no
//     longer parses).
//   - Appends (ingest_raw) add whole lines with one write(2) on an O_APPEND descriptor,
//     file mode 0644 less umask; after a torn last line they start a fresh line.
//     Compaction (rewrite_ledger) replaces the file through a unique temporary file that
//     is fsynced before the rename; an unterminated last line (a killed append's) is
//     carried into it only if it parses. Both, and the one-time path migration, hold
//     LEDGER_WRITE_LOCK and, against other processes, an exclusive flock of the ledger
//     (fsx::FileLock) while they change the file; an appender that waited while the
//     file was replaced appends to the new one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace ostrel::eventbook {

// ---- Root-token paths ---------------------------------------------------------------
// The workspace root is stored as "." and the home directory as "~" ("./src/x.py",
// "~/notes.md"). All functions here are pure apart from norm_roots and resolve_norm,
// which ask the platform for the home directory and real paths. Thread safe.

// Path rules of the system whose paths are handled. Every function takes it so that
// the Windows rules can be exercised on any build; the default is the host's.
enum class PathStyle { kPosix, kWindows };
#ifdef _WIN32
inline constexpr PathStyle kHostStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kHostStyle = PathStyle::kPosix;
#endif

// One literal spelling of the root or home directory and the token that replaces it.
struct RootVariant {
  std::string variant;
  std::string token;  // "." or "~"
  friend bool operator==(const RootVariant&, const RootVariant&) = default;
};
// Longest variant first; root pairs before home pairs of equal length.
using VariantList = std::vector<RootVariant>;

// The home directory with symbolic links resolved, fixed on first use.
const std::string& home_real();

// The part of mem_dir before the first "<sep>.ostrel<sep>"; nullopt when mem_dir is
// empty or holds no such marker ("" when it begins with the marker).
std::optional<std::string> root_for_mem_dir(std::string_view mem_dir, PathStyle style = kHostStyle);

// Variants of root (its normalised and its real form; none when root is empty) and of
// the home directory (as reported now and home_real(), each also with every separator
// replaced by "-"), sorted by length, longest first. Touches the file system.
VariantList norm_roots(std::string_view root);
// The same list built from given forms (duplicates within each group count once).
VariantList variants_from_forms(const std::vector<std::string>& root_forms,
                                const std::vector<std::string>& home_forms,
                                PathStyle style = kHostStyle);

// An absolute path in token form when it lies under a variant (first match in list
// order, at a separator boundary); otherwise p itself, unnormalised.
std::string norm_path(std::string_view p, const VariantList& roots, PathStyle style = kHostStyle);
// Every occurrence of a variant in free text replaced by its token. A variant must not
// be followed by a word character (nor by "-" when it holds a separator); a variant
// holding a separator must not follow a word character, "." or "-" (so the tail of a
// longer path is left alone). Variants of one character or less are never replaced.
std::string norm_text(std::string_view s, const VariantList& roots, PathStyle style = kHostStyle);
// norm_text ignoring case, for case-folded identifiers: a variant is replaced only
// when followed by "/", white space, one of "'`:;,)] or the end of the text.
std::string norm_text_ci(std::string_view s, const VariantList& roots,
                         PathStyle style = kHostStyle);
// A memory's file reference in token form: norm_path, then (for a relative reference
// that is a variant without its leading separators) the token, then norm_text.
std::string norm_ref(std::string_view ref, const VariantList& roots, PathStyle style = kHostStyle);
// A stored path made openable again against the current root ("" root: relative).
std::string resolve_norm(std::string_view root, std::string_view ref, PathStyle style = kHostStyle);

// ---- Ledger events from transcripts -------------------------------------------------

// Tool calls seen in earlier pieces of one transcript whose results have not come yet,
// so a result in a later piece still records the call's outcome. Owned by one caller.
struct ParseCarry {
  std::unordered_map<std::string, Json> pending;  // tid -> event with "ok": null
};

// The LedgerEvents of the tool calls in a Claude Code transcript text, in the order of
// the calls. backfill: read no source file and set no "symbol". root: the workspace
// root ("" for none). carry: when given, calls of earlier pieces are matched with
// results in this text; such a call is returned again, with its outcome, at the place
// of its result. Lines that do not have the expected shape are skipped. Never throws
// for bad input. Thread safe.
std::vector<Json> parse_events(std::string_view raw_text, bool backfill = false,
                               std::string_view root = {}, ParseCarry* carry = nullptr);

// ---- Ledger append --------------------------------------------------------------------

// Serialises every change of ledger files in this process: appends, the replace step of
// compaction and the migration's rewrite. Not reentrant; no holder does I/O on other
// files or takes another lock.
extern std::mutex LEDGER_WRITE_LOCK;

// Bytes at the end of the ledger scanned for known tids.
inline constexpr int64_t LEDGER_TAIL_CAP = 524288;

// tid -> last outcome seen (nullopt: no outcome yet).
using KnownMap = std::unordered_map<std::string, std::optional<bool>>;

// <mem_dir>/ledger.jsonl (the file need not exist).
std::string ledger_path(std::string_view mem_dir);
// The known map of the ledger's last LEDGER_TAIL_CAP bytes; empty when the file is
// missing or unreadable.
KnownMap known_tids(const std::string& lpath);

// Appends the events of raw_text that the ledger lacks (a tid not in known, or known
// without outcome while the event has one) in one write under LEDGER_WRITE_LOCK.
// known: when null, read from the ledger; when given, it receives the written tids
// after the write succeeded (and only then). Creates mem_dir when raw_text holds
// events. Returns the number of lines written; 0 on any failure, except that a store
// reached through a symbolic link throws std::system_error (ELOOP) naming the link.
int64_t ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill = false,
                   KnownMap* known = nullptr, ParseCarry* carry = nullptr);
// ingest_raw for a caller that must tell "nothing new" from a lost write: the same
// append, but a failure throws (std::system_error naming the operation and the path
// when the directory cannot be made or the ledger not written) and returns no 0.
int64_t ingest_raw_or_throw(const std::string& mem_dir, std::string_view raw_text,
                            bool backfill = false, KnownMap* known = nullptr,
                            ParseCarry* carry = nullptr);

// ---- Reading ---------------------------------------------------------------------------

namespace detail {
struct LedgerState;
struct RecordBuilder;
}  // namespace detail

// One ledger record, held compactly: its members in the line's order, the string
// values of the text fields in its parse's arena and every other value as JSON. A
// JSON tree is made only for the callers that ask for one. Immutable once published.
class Record {
 public:
  // Members the views read, known by number; other keys are kept by name.
  enum Key : uint16_t {
    kEv,
    kAt,
    kTool,
    kOk,
    kTid,
    kPath,
    kCmd,
    kOld,
    kNew,
    kSymbol,
    kScaffold,
    kStep,
    kResult,
    kObs,
    kKnownKeys
  };
  // A member's value: the string of a text field (ev, at, tool, tid, path, cmd, old,
  // new, symbol, result, obs) in text, any other value in json.
  struct Field {
    const Json* json = nullptr;
    std::string_view text;
    bool found = false;
    bool is_text() const { return found && !json; }
  };

  Record() = default;
  Record(Record&& o) noexcept;
  Record& operator=(Record&&) = delete;
  ~Record();

  // The member key (the last value of a repeated key, as json::loads keeps it); "step"
  // is the reader's number when the line has none.
  Field field(Key key) const;
  // Every known member at once: out[key] as field(key) gives it.
  using Fields = std::array<Field, kKnownKeys>;
  void fields(Fields* out) const;
  // The record as json::loads reads its line, with "step" set. Built on the first call
  // and kept while the record lives; thread safe.
  const Json& json() const;
  // The same tree, built afresh for a caller that drops it soon (no copy is kept).
  Json to_json() const;

 private:
  friend struct detail::RecordBuilder;
  // The members' values follow the member list, one after another in member order: a
  // text field's string, or the address of any other value (no pointer per member).
  struct Member {
    uint32_t size = 0;  // bytes of the value after the list
    uint16_t key = 0;   // a Key, or kKnownKeys + an index into names_
    bool is_text = false;
  };
  const Member* members_ = nullptr;  // in the parse's arena, the values after them
  uint32_t count_ = 0;
  const std::vector<std::string>* names_ = nullptr;  // the parse's other keys
  Json step_;  // the reader's step when the line has none (or null); else null
  mutable std::atomic<Json*> tree_{nullptr};
};

// The parsed ledger. Immutable and shared: every caller that read the same file state
// gets the same object; records are never changed once handed out, and callers must
// not change them either (the reader keeps views into their strings).
struct LedgerView {
  // One record per tid (its last valid line), ascending by "at" (absent or empty
  // first), ties in the order of the tids' first lines. Every record carries "step".
  std::vector<const Record*> all;
  // Subsequence of all: without scaffold events and without edits that a later edit of
  // the same path undid.
  std::vector<const Record*> durable;
  // {"n": len(all), "observed_from": min non-empty at or null, "observed_to": max};
  // only {"n": 0} when the file is missing or unreadable.
  std::shared_ptr<const Json> coverage;
  // Owns the records the pointers above refer to.
  std::shared_ptr<const detail::LedgerState> state;
};

// Reads lpath through the process-wide memo (keyed by the path string as given and
// validated by modification time and size; a ledger that only grew is parsed from the
// end of the last complete line read before). Never null; never throws for a missing
// or unreadable file or bad lines. Thread safe; no lock is held during file I/O.
// A full parse of a large file (512 KiB or more) shares the work among up to four
// threads of its own, all ended before it returns.
std::shared_ptr<const LedgerView> parsed_ledger(const std::string& lpath);
// Empties the memo (after a rewrite that kept size and time, e.g. path migration).
void clear_ledger_memo();

// events (time order) without the pairs of edits of one path that undo each other.
std::vector<const Json*> net_reverts(const std::vector<const Json*>& events);

// ---- Compaction and transcript files ------------------------------------------------

// Rewrites the ledger as the records of parsed_ledger().all, one line each with its
// step, when that makes it smaller. Lines appended meanwhile are carried over; one
// compaction per ledger at a time. Returns the bytes saved, 0 when the file was left
// as it was. OS errors never escape (0, file untouched).
int64_t rewrite_ledger(const std::string& mem_dir);

// Feeds a transcript file to ingest_raw in pieces of 400 lines (backfill mode), with one
// known map and one ParseCarry for the whole file. Returns the lines written; 0 when
// the file cannot be opened. Never throws for a missing or unreadable transcript.
int64_t ingest_file(const std::string& mem_dir, const std::string& path);

}  // namespace ostrel::eventbook
