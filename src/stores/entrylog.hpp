// The memory-entry store: where a workspace's memory directories lie, and the files in
// each of them.
//
// Layout. A workspace root R has one project memory directory, R/.ostrel/memory; the
// scopes "channel" and "project" of every workspace name of R share it (so that a
// lookup by reference finds what extraction stored). The "user" memory directory is
// <data root>/user-memory. Workspace and scope names are checked before they reach a
// path: letters, digits, ".", "_" and "-" only, never "." or "..".
//
// Files of one memory directory (the entry log and the uses log are the only copy of
// the user's memories; the view is rebuildable):
//   memory.jsonl   entry log. One JSON object per line, key order significant, written
//                  with json::dumps (non-ASCII raw). Line kinds, told apart by key:
//                    entry         {"id": ..., MemoryEntry keys in persisted order}
//                    invalidation  {"invalidate": id, "valid_to": t, ["by": why,] "at": t}
//                                  (on a retired entry: only names the cause, when its
//                                  valid_to is the entry's)
//                    pin           {"pin": id, "value": bool, "at": t}
//                    salience      {"set_salience": id, "value": number, "at": t,
//                                   "uses_seen": n}: n of the entry's uses dated t
//                                   came before it (no "uses_seen": all of them did)
//                    flag          {"id": id, "flag": key, "value": any, "at": t}
//                    feedback      {"feedback": id, "verdict": word, ...}  (raw, callers)
//                    use           {"use": id or [ids], "at": t}  (foreign; see uses.jsonl)
//                  An entry line with "supersedes": X retires X when X is still current.
//                  Every line that concerns an entry names it under "id", "invalidate",
//                  "pin", "use", "set_salience", "feedback" or "supersedes", so erasing an
//                  entry drops exactly the lines that name it.
//   uses.jsonl     uses log: {"use": [ids], "at": t} per line. Kept apart from the entry
//                  log so that recording uses never changes the entry log's identity.
//   assoc.jsonl    association log: {"co": [ids], "at": t} per line.
//   core.md        core memory text, replaced whole by callers.
//   MEMORY.md      rendered view of the current entries, replaced whole by callers
//                  through write_view; no reader may read it who may not read the log.
//
// Writers: the store's appends and rewrite_log, from any thread or process. Every
// record is one whole line written by one write(2) on an O_APPEND descriptor under an
// exclusive flock(2) of the file. If the file ends in a torn line (a writer died
// mid-line) a "\n" goes first, so the torn bytes stay one bad line and never glue to
// the new record; a write that fails is cut back off the file and throws
// std::system_error, so no partial line is left. rewrite_log takes the same lock,
// writes a unique temporary file with the kept records and every whole line appended
// after the caller's read, fsyncs it, renames it over the log and fsyncs the directory;
// appenders that waited for the lock notice the replaced file and append to the new
// one. Rewrites of one log must be serialised by the caller (the consolidation does).
// The lock is fsx::FileLock, which the path migration's rewrite takes too; files
// rewritten by others without it (a hard erase) may lose a concurrent append.
// Readers take no lock: a line that is not a JSON object is skipped, and a last line
// without "\n" is left unread until it is completed.
//
// Times are ISO-8601 UTC text with seconds ("2026-01-02T03:04:05+00:00").
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"

namespace ostrel::entrylog {

// Default character budget of an injected memory block.
inline constexpr int DEFAULT_BUDGET = 2000;

class Entry;
// One loaded entry: shared and never changed once made, so snapshots can be handed to
// any thread.
using EntryPtr = std::shared_ptr<const Entry>;
using EntryList = std::vector<EntryPtr>;
using Entries = std::shared_ptr<const EntryList>;

// An entry as a store holds it: the JSON text of its object, and the few fields that
// reading a whole store asks of every entry. The JSON tree, many times the size of the
// text, is made only for the callers that ask for one. Entries made from a tree keep
// it instead of a text; an entry that records changed is its line's entry with the
// changes laid over it.
class Entry {
 public:
  // A "_scope" and "_dir" mark, shared by the entries of one directory.
  struct Marks {
    std::string scope, dir;
  };
  // Member key set to *value (in its place, or last when absent), or erased when value
  // is empty: what assigning or erasing it in the tree does.
  struct Change {
    std::string key;
    std::optional<Json> value;
  };
  using Changes = std::vector<Change>;

  // The entry of a log line: text is the line, tree what json::loads_line reads of it.
  // owner holds text's bytes for as long as the entry lives (the buffer the log was read
  // into: copying every line would fill as much fresh memory again); without one the
  // text is copied.
  static EntryPtr from_line(std::string_view text, const Json& tree,
                            std::shared_ptr<const void> owner = nullptr);
  // An entry whose tree is given (and kept).
  static EntryPtr from_json(Json tree);
  // base with marks->scope assigned to "_scope" and marks->dir to "_dir", as assigning
  // them to a copy of base's tree does; base's text is shared, not copied.
  static EntryPtr marked(EntryPtr base, std::shared_ptr<const Marks> marks);
  // base with changes made in their order; current tells what current() is then.
  static EntryPtr changed(EntryPtr base, std::shared_ptr<const Changes> changes, bool current);
  // The changes, in their order, that leave a tree as the given ones leave it, with at
  // most one erasure and one assignment of each key.
  static Changes compacted(const Changes& changes);

  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry();

  // The tree, made on first use and then kept with the entry (safe for concurrent use).
  const Json& json() const;
  // A tree of the entry's own, made afresh unless json() was called; keeps nothing.
  Json to_json() const;
  // The members of to_json() named by keys, the others left out: what a caller that
  // reads a few fields of every entry asks, without the whole tree.
  Json members(std::span<const std::string_view> keys) const;

  // The log line whose members are the entry's own, "_scope" and "_dir" aside (an entry
  // of a line, or such an entry marked), for a reader of a few members; "" for any other.
  std::string_view line() const {
    if (!base_) return text_;
    return marking_ && !changes_ ? base_->line() : std::string_view();
  }
  // "id" when it is a string, else "".
  const std::string& id() const { return marking_ ? base_->id() : id_; }
  // is_current of the tree.
  bool current() const { return current_; }
  // The "_scope" and "_dir" members when they are strings, else "".
  const std::string& scope() const;
  const std::string& dir() const;

 private:
  Entry() = default;
  static std::shared_ptr<Entry> make();
  void learn(const Json& tree);

  std::string_view text_;                   // empty when made from a tree or with a base
  std::shared_ptr<const void> text_owner_;  // holds text_
  std::shared_ptr<const Entry> base_;       // the entry marked or changed
  std::shared_ptr<const Changes> changes_;  // laid over base_
  std::shared_ptr<const Marks> marks_;      // laid over base_ when marking_, else the
  bool marking_ = false;                    // tree's own "_scope"/"_dir"
  std::string id_;                          // unless marking_
  bool current_ = false;
  mutable std::atomic<Json*> tree_{nullptr};
};

// ---- Locations ------------------------------------------------------------------

// True for a usable workspace or scope name: non-empty, only ASCII letters, digits,
// ".", "_" and "-", and not "." or "..".
bool valid_name(std::string_view name);

// The memory directory of a scope of workspace ws under root; it may not exist yet.
// scope "channel" or "project": project_memory_dir(root); "user": user_memory_dir().
// ws may be empty. Throws std::invalid_argument for an empty root, an invalid ws or an
// invalid or unknown scope.
std::string scope_dir(const std::string& ws, const std::string& root, const std::string& scope);
// ref "project": project_memory_dir(root) ("" when root is empty); "user":
// user_memory_dir(), "" while user_store_refusal() refuses it; any other ref: "".
std::string dir_for_ref(const std::string& root, const std::string& ref);
// root/.ostrel/memory (root as given, joined by os.path rules).
std::string project_memory_dir(const std::string& root);
// <data root>/user-memory.
std::string user_memory_dir();
// Why the user memory directory is not used (fsx::refusal_of_dir: it, or the data root
// above it, is a link, another user's or writable by others); "" when it is usable.
// Readers then see no user memory at all, so a workspace's own memories still serve;
// writes to it are refused with this reason.
std::string user_store_refusal();

// A directory a reader sees and the scope name under which it sees it.
struct Source {
  std::string dir;
  std::string scope;
};
// Directory first, then scope, in named fields (callers that think of (scope,
// directory) pairs read the fields). The sources of reader_ref, in search order:
// "project" gives the project directory (scope "project", only when root is non-empty)
// then the user directory (scope "user"); "user" gives the user directory; any other
// reference gives none. The user directory is left out while user_store_refusal()
// refuses it.
std::vector<Source> resolve_sources(const std::string& root, const std::string& reader_ref);
// The channel references of root as a JSON list: [{"scope": "channel", "ref":
// "project", "dir": <project dir>}] when that directory exists, else [].
Json list_channel_refs(const std::string& root);

std::string jsonl_path(const std::string& mem_dir);  // memory.jsonl
std::string uses_path(const std::string& mem_dir);   // uses.jsonl
std::string assoc_path(const std::string& mem_dir);  // assoc.jsonl
std::string core_path(const std::string& mem_dir);   // core.md
std::string view_path(const std::string& mem_dir);   // MEMORY.md

// ---- Reading --------------------------------------------------------------------

// Every entry of the entry log at path (current and retired, in first-seen order; a
// later entry line with the same id replaces the earlier one in place), with every
// operation record folded in and the uses of the directory's uses log counted:
// use_count = max(stored, counted), last_used = the later of stored and counted.
// Annotations (never persisted): "_salience_at", the time of the last salience record
// (absent when none was written: the salience then dates from valid_from, else
// created_at), and "_uses_recent", the uses recorded after that salience record, or
// from the entry's own time on when there is none (absent when 0).
// An empty list when the log does not exist. Memoised by file identity: an unchanged
// log costs two stat calls, a grown log folds only its new lines.
// Throws std::system_error for read errors other than a missing file, and ELOOP, named
// and logged once (fsx::refuse_linked), when the log is a symbolic link or is reached
// through one: a refused store never reads as empty. A linked uses log counts as empty
// (ranking_log_unreadable).
// Safe for concurrent use.
Entries load_entries(const std::string& path);
// Forgets every memoised log, so the next load_entries reads from scratch (for tests
// and benchmarks; callers never need it for correctness).
void clear_memo();
// True when the entry has no truthy "valid_to".
bool is_current(const Json& entry);
// The current entries of entries, the very same records, in the same order.
Entries current_entries(const Entries& entries);

// The core memory text of mem_dir; "" when there is none. Invalid UTF-8 is replaced.
// Throws std::system_error for read errors other than a missing file.
std::string read_core(const std::string& mem_dir);

// The uses and association logs only feed ranking: a reader that cannot read one (a
// directory in its place, no permission) counts it as empty rather than fail, and the
// log says so once per path. Writes to them still throw.
// Bytes of the ranking log at path from offset; nullopt when it is missing or cannot be
// read (then logged; a symbolic link the store refuses cannot be read).
std::optional<std::string> read_ranking_log(const std::string& path, int64_t offset);
// Logs, once per path, that the ranking log at path cannot be read (why), so counts as
// empty.
void ranking_log_unreadable(const std::string& path, const std::exception& why);

// Co-use counts of the association log at path: id -> {co-used id -> count}, each
// record counting once for every ordered pair of distinct ids it names. Bad lines and a
// last line without its terminator are skipped; {} when the file does not exist or
// cannot be read (read_ranking_log).
// Callers that want counts keyed by id pairs read m[a][b].
using AssocMap = std::map<std::string, std::map<std::string, int64_t>>;
AssocMap load_assoc(const std::string& path);
// Counts one line of an association log into counts, as load_assoc does; a bad line
// counts nothing (readers that follow a growing log fold only its new lines).
void count_assoc_line(std::string_view line, AssocMap* counts);

// Uses already rolled up out of the uses log of mem_dir, by UTC day ("YYYY-MM-DD" ->
// uses), for per-day statistics (which add the records of uses_path(mem_dir)
// themselves). The store keeps every use in the uses log and rolls none up, so this is
// {} today; a reader that adds rollup and log stays right if a rollup is introduced.
std::map<std::string, int64_t> load_uses_rollup_days(const std::string& mem_dir);

// Identity of the file at path: equal while the file is unchanged; nullopt (equal to
// itself) while it does not exist.
std::optional<fsx::FileIdent> file_ident(const std::string& path);

// ---- Writing --------------------------------------------------------------------

struct NewEntryOptions {
  Json tags = nullptr;                            // list of strings; null gives []
  std::optional<double> salience = std::nullopt;  // clamped to [0.05, 1.0]; absent/NaN: 0.5
  bool pinned = false;
  Json provenance = nullptr;    // object; null gives {}
  std::string supersedes = {};  // "" gives null
};
// A new, unstored entry with a fresh 12-hex-digit id: id, type, text, tags, created_at
// and valid_from (now), valid_to null, supersedes, salience, pinned, provenance.
Json new_entry(std::string_view text, std::string_view kind, const NewEntryOptions& opts = {});

// Each append below creates the file and its directory when missing and throws
// std::system_error when the line cannot be written whole. Safe for concurrent use by
// threads and processes.

// Appends entry (an object with a non-empty string "id") as one line; false, writing
// nothing, for anything else.
bool append_entry(const std::string& path, const Json& entry);
// Retires id: valid_to = the given time, else now; by names the cause when non-empty.
bool append_invalidation(const std::string& path, const std::string& id, const std::string& by = "",
                         const std::string& valid_to = "");
bool append_pin(const std::string& path, const std::string& id, bool value);
// Sets salience to value as given (callers clamp), as of now. The record counts the
// entry's uses recorded in that same second so far as before it, so that those recorded
// later in the second still count as recent (stores/entrylog_salience.hpp: a record
// dated by the caller). Throws std::invalid_argument for a value that is not finite.
bool append_salience(const std::string& path, const std::string& id, double value);
// path is the entry log's path; the uses go to uses_path of its directory as one record
// (one id or a list). Nothing is written, and false returned, for an empty list.
bool append_use(const std::string& path, const std::vector<std::string>& ids);
bool append_use(const std::string& path, const std::string& id);
// One association record; false, writing nothing, for fewer than two ids.
bool append_assoc(const std::string& path, const std::vector<std::string>& ids);
// Sets field key of entry id to value on later loads. Throws std::invalid_argument for
// an empty key or "id".
bool append_flag(const std::string& path, const std::string& id, const std::string& key,
                 const Json& value);
// Appends record as is, as one line (feedback records, session records).
void append_raw(const std::string& path, const Json& record);

// Replaces the entry log at path by records (one line each, in order), keeping every
// line appended after byte since_size (the log's size when the caller read it); with
// no since_size nothing of the old file is kept. A record whose salience was set by a
// salience record is followed by one again, so its "_salience_at" and "_uses_recent"
// survive, and a retired record whose invalidation named a cause ("by") is followed by
// that invalidation again (same "valid_to"), so the cause survives too. The new file
// is fsynced before it replaces the old one. Throws std::system_error on I/O errors
// (the log is then unchanged) and std::runtime_error when the log is now shorter than
// since_size (it was replaced since the caller read it; nothing is written).
void rewrite_log(const std::string& path, const std::vector<Json>& records,
                 std::optional<int64_t> since_size);

// Replaces the view (view_path) of mem_dir with text. The view holds the entry log's
// texts, so it never grants more than the log does: it takes the log's group and access
// ACL, and its mode is narrowed by the log's (fsx::AtomicFile's bound_by). Throws
// std::system_error; the old view then stays.
void write_view(const std::string& mem_dir, std::string_view text);

// ---- Text -----------------------------------------------------------------------

// One line for an entry: type icon, blank, optional avoid mark, trimmed text, optional
// "code changed" note, " [m:<id>]" when the entry has an id. Throws nothing.
std::string fmt_entry(const Json& e);

// Markdown view of entries: a heading with the count, then pinned entries, then the
// others by type, newest first within a section, one fmt_entry line each.
std::string render_view(const EntryList& entries);
std::string render_view(const std::vector<Json>& entries);

// A memory block chosen without an embedding ranking: the trimmed core text, then the
// fmt_entry lines of the current entries in this order: pinned, then those named in
// boost_ids (in boost order), then the rest by salience (a JSON number as it stands; 0.5
// when absent, NaN or not a number) and then time, highest and newest first.
// An unpinned line is taken only when used + length + 1 <= budget (core text counted at
// its given length); pinned lines always. Lines joined by "\n", the whole trimmed.
std::string select_for_injection(const EntryList& entries, const std::string& core_text = "",
                                 int64_t budget = DEFAULT_BUDGET,
                                 const std::vector<std::string>& boost_ids = {});
std::string select_for_injection(const std::vector<Json>& entries,
                                 const std::string& core_text = "", int64_t budget = DEFAULT_BUDGET,
                                 const std::vector<std::string>& boost_ids = {});

}  // namespace ostrel::entrylog
