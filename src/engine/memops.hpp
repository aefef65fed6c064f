// Memory operations: the engine methods that act on single entries and on a workspace's
// memory as a whole. The methods are MemoryOps' (below), which MemoryEngine forwards;
// this header holds the class, its argument types, the shared JSON-lines rewrite and
// the contracts.
//
// MemoryOps owns no state of its own: it writes under the engine's directory locks (and
// records erased ids beside them), reads and drops the retriever's cached entries and
// vectors, asks the model servers for the embedder and stores explicit memories through
// the ingestor. The engine points the retriever's id lookup (hooks.find_dir) at
// find_dir.
//
// Directories. A lookup by id searches the project memory directory of the root, then the
// user memory directory (entrylog::dir_for_ref), reading each entry log afresh; retired
// entries are found too. Writes go to the directory the lookup found, or for remember and
// edit_core to entrylog::scope_dir(ws, root, scope), which refuses invalid names.
//
// Locks. Every write below holds the engine's dir_lock of its directory. The rewrite of a
// JSON-lines file also holds the file's fsx::FileLock, which every appender of the entry
// store, the graph and fsx::append_lines takes (in any process), and for graph.jsonl the
// graph's write mutex; lines appended between the rewrite's read and its rename are
// carried over, never lost.
//
// resolve_id(ws, root, ref): the trimmed ref when an entry has exactly that id, else the
//   one id it is a prefix of (ref of at least 8 characters), else nullopt (empty,
//   unknown, too short or ambiguous). ws is not used.
// find_dir(ws, root, id): the first directory whose entry log holds exactly id.
// pin / forget: false when no directory holds the exact id (or it was erased meanwhile);
//   else the store's result.
//
// list_entries: the current entries of every source the reader sees (optionally one
//   scope), read afresh, marked "_scope", newest first (valid_from, else created_at,
//   compared as text; equal keys keep their order; entries without either come last).
// search: the reader's cached entries, filtered (apply_search_filters), scored by the
//   query's embedding (lexical word overlap without one), raised by the fact graph
//   (+GRAPH_BONUS direct, half of it second hop, at most 1.0) and ranked by the hybrid
//   score: at most `limit` copies of the entries with "score" rounded to 3 decimals.
//   Records nothing; only embeddings of entries not cached yet are written.
//
// remember: one explicit memory through ingest_candidates; pinned when asked, by the id
//   ingestion reports (never by guessing the newest entry). Returns the IngestReport.
// remember_batch: {"ok": true, "ids": [id or null per fact], "added", "skipped"}, with
//   "relations_not_stored" (their number over all facts) and "relations_error" (the
//   first one's) when some relation's edge could not be appended.
//
// feedback: {"ok": true, "applied": "reinforced"|"retired"|"decayed"} or {"ok": false,
//   "error": "verdict must be helpful|wrong|stale"|"unknown id"|"not current"}. Every
//   check runs before the first append; the feedback record precedes its effect. Calls
//   on one directory are serialised, so each salience step starts from the last one.
//   The use a helpful verdict records is best effort: its failure gets a stderr line,
//   and the reply stays ok, since the boost is already written.
//
// erase: removes every trace of an exact id from its directory: the entry log's lines
//   that name it (a successor keeps its line with "supersedes" null), uses-log lines
//   that quote it, its embedding row, graph edges with its fact_id, and the id from the
//   association lists (a list left with fewer than two ids goes); then renders MEMORY.md
//   again. Each file that could not be cleaned gets one stderr line and is named in
//   EraseOutcome::left; the entry log comes first, and when it cannot be rewritten
//   nothing else is touched. An id that no entry log holds any more is looked for in
//   the other files of each directory, so a repeated erase finishes what an earlier one
//   left; found is false when no directory holds any trace of it. A line of the entry
//   log that is JSON but not an object throws std::runtime_error before anything is
//   written.
//
// edit_core: replaces the scope's core memory text whole (temporary file, rename);
//   std::system_error, naming the file, when it cannot be written (the old text then
//   stays). Invalid ws or scope: std::invalid_argument.
//
// all_memory(root): current entries of the project then the user directory, marked
//   "_source" and "_kind", newest first as list_entries sorts.
// stats(root, days): StatsReport {"memories", "byType", "pinned", "recalls",
//   "utilization", "days"}; days up to 3650 ending today (UTC); none for days <= 0.
//
// Errors of the store reach the caller unless a contract above says otherwise.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "engine/dir_locks.hpp"
#include "engine/ingest.hpp"
#include "engine/model_servers.hpp"
#include "engine/retrieval.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::engine {

// The filters of a search; an empty (or null) filter is not applied.
struct SearchFilters {
  std::string kind = {};      // entry type; a missing type counts as "semantic"
  Json tags = nullptr;        // list: any tag shared, compared case-folded
  std::string polarity = {};  // exact
  std::string scope = {};     // the entry's "_scope", exact
  std::string file = {};      // substring of a file path, or its base name, lower-cased
};

// The fields of one explicit memory (op "remember"). Json members are taken as the
// request gives them; null or empty means absent.
struct RememberFields {
  std::string text;
  std::string kind = "semantic";
  Json tags = nullptr;
  std::string scope = "channel";
  Json salience = 0.7;  // handed to ingestion, which clamps it
  bool pinned = false;
  std::string source = "agent-tool";
  Json polarity = nullptr;
  Json why = nullptr;
  Json detail = nullptr;
  Json subject = nullptr;
  Json command = nullptr;
  Json relations = nullptr;
  Json model = nullptr;
};

// What an erase did: whether a directory held the id (in its entry log, or, once the
// entry log lost it, as a trace elsewhere), and the files that still hold a trace.
struct EraseOutcome {
  bool found = false;
  std::vector<std::string> left;  // paths, in the order they were cleaned
  bool done() const { return found && left.empty(); }
};

namespace memops {

// The references whose memory directories lookups by id search, in order.
inline constexpr const char* kRefs[] = {"project", "user"};

// A line of a JSON-lines file (without its terminator) in, the line to keep out (the
// same text, or a changed one) or nullopt to drop it. May throw: the rewrite then
// writes nothing.
using LineFilter = std::function<std::optional<std::string>(std::string_view line)>;

// Rewrites the file at path through filter, keeping every line appended before the
// rename: the file is read, then flock'ed, the lines appended since the read are
// filtered too, and a unique temporary file replaces it. A last line without "\n" is
// filtered like any other. Kept lines end in "\n"; no kept line gives an empty file.
// false (nothing written) when the file does not exist. Throws std::system_error on
// I/O errors (the file is then unchanged).
// REQUIRES: the caller holds the directory's dir_lock (and the graph's write mutex for a
// graph file). MemoryOps::rewrite_jsonl takes them.
bool rewrite_lines_locked(const std::string& path, const LineFilter& filter,
                          fsx::Durability durability);

// The sort key of a listed entry: valid_from, else created_at, else "".
std::string listing_key(const Json& entry);

}  // namespace memops

class MemoryOps {
 public:
  MemoryOps(DirLocks& dir_locks, Retriever& retriever, ModelServers& models, Ingestor& ingestor);
  MemoryOps(const MemoryOps&) = delete;
  MemoryOps& operator=(const MemoryOps&) = delete;

  std::optional<std::string> resolve_id(const std::string& ws, const std::string& root,
                                        const std::string& entry_id);
  std::optional<std::string> find_dir(const std::string& ws, const std::string& root,
                                      const std::string& entry_id);
  bool pin(const std::string& ws, const std::string& root, const std::string& entry_id,
           bool value = true);
  bool forget(const std::string& ws, const std::string& root, const std::string& entry_id);
  Json list_entries(const std::string& ws, const std::string& root, const std::string& scope = "",
                    const std::string& agent = "");
  static EntryList apply_search_filters(const EntryList& entries, const SearchFilters& filters);
  Json search(const std::string& ws, const std::string& root, const std::string& query,
              int64_t limit = 10, const std::string& agent = "", const SearchFilters& filters = {});
  Json remember(const std::string& ws, const std::string& root, const RememberFields& fields);
  Json remember_batch(const std::string& ws, const std::string& root, const Json& facts,
                      const std::string& scope = "channel");
  Json feedback(const std::string& ws, const std::string& root, const std::string& entry_id,
                const std::string& verdict);
  EraseOutcome erase(const std::string& ws, const std::string& root, const std::string& entry_id);
  void edit_core(const std::string& ws, const std::string& root, const std::string& text,
                 const std::string& scope = "channel");
  Json all_memory(const std::string& root);
  Json stats(const std::string& root, int64_t days = 30);
  // memops::rewrite_lines_locked under mem_dir's dir_lock (and the graph's write mutex
  // when path is mem_dir's graph file).
  bool rewrite_jsonl(const std::string& mem_dir, const std::string& path,
                     const memops::LineFilter& filter,
                     fsx::Durability durability = fsx::Durability::kNone);
  // Whether id was erased from mem_dir (and no entry of that id was written since): a
  // writer that read the entries before the erase must not write the id back.
  // REQUIRES: the directory lock of mem_dir held.
  bool erased_locked(const std::string& mem_dir, std::string_view id);

 private:
  std::mutex& dir_lock(const std::string& mem_dir) { return dir_locks_.for_dir(mem_dir); }
  // Marks id erased in d and removes it from every file of d but the entry log: the
  // paths it could not be removed from. REQUIRES: d's dir_lock held.
  std::vector<std::string> clean_traces(const std::string& d, const std::string& id);

  DirLocks& dir_locks_;
  Retriever& retriever_;
  ModelServers& models_;
  Ingestor& ingestor_;
};

}  // namespace ostrel::engine
