// Consolidation: the maintenance pass over one memory directory (decay and
// reinforcement of salience, staleness flags, merging of near-duplicates, pruning,
// compaction of the entry log, the rendered view, core reflection, insight synthesis
// and compaction of the event ledger), and the two reflection steps it ends with. The
// methods are the Consolidator's (below), which MemoryEngine forwards; this header
// holds the class, the file formats and the contracts. The salience rules the pass
// applies (decay, reinforcement, rank) are engine/salience.hpp's; the reading and the
// pin test, stores/entrylog_salience.hpp's.
//
// The Consolidator owns the pass locks (one per directory, taken before the
// directory's write lock) and what each pass remembers of its directory (under its own
// short lock, never held across I/O). It uses the engine's directory locks, model
// servers (embedder, warm extractor), retriever (entry vectors), ingestor (stored
// insights), clock and seams; its constructor binds seams.consolidate_dir, reflect_core
// and synthesize_insights to its own methods. It reads the engine's seen_roots and
// takes its dirty_dirs.
//
// Files of a memory directory that only consolidation writes, each replaced whole
// through a temporary file and a rename (a crash leaves the old or the new content):
//   .merged-at   the time of the last merge step, "YYYY-MM-DDTHH:MM:SS+00:00" without a
//                newline; entries created at or after it are the next pass's merge
//                candidates. Missing or unreadable: every current entry is one.
//   .reflected   the number of current entries when insight synthesis last passed its
//                gate, decimal digits without a newline; missing, unreadable or not a
//                number counts as 0.
// The core memory text (entrylog::core_path) and the view (entrylog::view_path) are
// replaced the same way; the core text is fsynced, the view is rebuildable.
//
// ConsolidationReport, integer values in this key order: {"decayed", "reinforced",
//   "merged", "pruned", "code_stale", "cmd_missing", "insights", "current"}. A pass the
//   skip test stops reports {"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0,
//   "skipped": 1} and touches nothing.
//
// consolidate(ws, root, now): consolidate_dir(scope_dir(ws, root, "channel"), now,
//   force=true). Invalid ws or empty root: std::invalid_argument.
//
// consolidate_dir(mem_dir, now, force): `now` (default: the current UTC time; a time
//   without a zone counts as UTC) is what ages and cut-offs are measured against; the
//   retirements the pass records carry the wall clock. Unless forced, a directory whose
//   entry log is the very file seen at the end of its last pass in this process (same
//   fsx::FileIdent: modification time, size, inode), less than CONSOLIDATE_FORCE_SEC (engine clock)
//   ago, is skipped, and so is a directory whose pass is running on another thread. A forced pass
//   waits for a running one. Steps:
//   decay      each unpinned current entry whose salience reads as a number gets
//              salience::rescored (the decay since its salience was last written plus
//              the reward of recent uses), written as a salience record dated `now`
//              when it moved by salience::kMinStep or more.
//   staleness  moorings::staleness_pass over the current entries.
//   merge      each current unpinned entry created since .merged-at (the newest 400) is
//              compared with every current entry: cosine of the embeddings >=
//              DUP_SIM_SEMANTIC while an embedder is up (an entry without a vector:
//              word overlap against the same threshold), else word overlap >=
//              DUP_SIM_LEXICAL. Of a pair the lower salience::rank_of is retired
//              with by "merge:<kept id>"; on a tie the newer candidate stays.
//              .merged-at is then rewritten.
//   prune      an unpinned current entry of a PRUNE_TYPES type (none counts as
//              semantic) with salience < SALIENCE_FLOOR, older than PRUNE_MIN_AGE_DAYS
//              and never used is retired with by "prune".
//   compaction the entry log becomes its entry records: the current ones, then those
//              retired at or after now - SUPERSEDED_RETAIN_DAYS; lines appended during
//              the rewrite are carried over (entrylog::rewrite_log). A missing log is
//              left missing.
//   then the view is rendered, reflect_core and synthesize_insights run over the
//   current entries (through seams.reflect_core and seams.synthesize_insights), and
//   the event ledger is compacted (its errors ignored).
//   Errors of the store, the staleness pass, the embedder and the reflection steps end
//   the pass and reach the caller (records appended before stay); failures to write
//   .merged-at or the view are ignored.
//
// reflect_core(mem_dir, cur): with current entries and a warm extractor (never
//   started here), asks it to rewrite the core memory from the 24 highest-ranked
//   entries (pinned, salience, newest) and replaces the core text with the trimmed
//   reply plus "\n" when the reply has 20 characters or more. A file error is ignored.
//
// synthesize_insights(mem_dir, cur) -> insights added: with current entries, a warm
//   extractor and at least INSIGHT_MIN_NEW more entries than .reflected holds, asks for
//   at most two insights over the 20 newest entries and the first 15 semantic ones,
//   stores them through ingest_into (semantic, salience 0.65, provenance {"source":
//   "reflection"}) and, when every one was stored and an embedder is up, links each to
//   up to five similar entries of cur with "summarizes" edges (errors there are
//   swallowed). .reflected then holds the size of cur. Errors of ingestion reach the
//   caller and leave .reflected as it was.
//
// Locks: one pass per directory at a time (its own per-directory mutex, taken before
// the directory's dir_lock). The pass holds dir_lock(mem_dir) while it loads and
// rescores the entries and again from the merge step through the view, never across a
// model request; ingestion, the embedding cache and reflection take the lock
// themselves. The reflection steps take no lock of their own.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "engine/caches.hpp"
#include "engine/dir_locks.hpp"
#include "engine/ingest.hpp"
#include "engine/model_servers.hpp"
#include "engine/retrieval.hpp"
#include "engine/seams.hpp"
#include "models/genclient.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::engine {

// The merge marker and the insight counter of a memory directory.
inline constexpr const char* MERGE_MARKER = ".merged-at";
inline constexpr const char* REFLECT_COUNTER = ".reflected";
// Merge candidates per pass.
inline constexpr size_t MERGE_WINDOW = 400;

namespace consolidate {

// Replaces path with text through a temporary file; a file error leaves the old file
// and is logged once until a write to path succeeds again.
void write_soft(const std::string& path, std::string_view text,
                fsx::Durability durability = fsx::Durability::kNone);

}  // namespace consolidate

class Consolidator {
 public:
  struct Shared {
    SyncSet& seen_roots;
    SyncSet& dirty_dirs;
  };
  Consolidator(DirLocks& dir_locks, ModelServers& models, Retriever& retriever, Ingestor& ingestor,
               Seams& seams, const genclient::Clock& clock, Shared shared);
  Consolidator(const Consolidator&) = delete;
  Consolidator& operator=(const Consolidator&) = delete;

  Json consolidate(const std::string& ws, const std::string& root,
                   const DateTimeOpt& now = std::nullopt);
  Json consolidate_dir(const std::string& mem_dir, const DateTimeOpt& now = std::nullopt,
                       bool force = false);
  void reflect_core(const std::string& mem_dir, const entrylog::EntryList& cur);
  int synthesize_insights(const std::string& mem_dir, const entrylog::EntryList& cur);
  // {"scopes", "merged", "pruned", "reinforced", "decayed", "insights"} summed over the
  // existing project and user memory directories of every seen root. A directory whose
  // consolidation fails is skipped silently; an error of the directory lookup ends the
  // pass with that error.
  Json consolidate_all(const DateTimeOpt& now = std::nullopt);
  // Reflection and insight synthesis over the marked directories, then an empty mark set.
  void flush_warm_reflection();

 private:
  // What a pass remembers of a directory for the skip test.
  struct Seen {
    std::optional<fsx::FileIdent> log;        // of the entry log at the end of the pass
    double at = -1.0;                         // monotonic() then; -1: no pass ended yet
    std::optional<fsx::FileIdent> compacted;  // of the log this process last compacted
  };

  double monotonic() const { return clock_.monotonic(); }
  std::mutex& dir_lock(const std::string& mem_dir) { return dir_locks_.for_dir(mem_dir); }

  // Steps of consolidate_dir.
  // Takes the directory's pass lock into `pass`: at once when forced, else only when
  // the log changed since the last pass (or the pass is due) and no pass runs now.
  // false: skip the directory.
  bool begin_pass(std::unique_lock<std::mutex>& pass, const std::string& mem_dir,
                  const std::string& jp, bool force);
  // Compacts the entry log (at most once per log identity) and renders the view; the
  // current entries after it. REQUIRES: dir_lock(mem_dir) held.
  entrylog::Entries compact_and_render(const std::string& mem_dir, const std::string& jp,
                                       const scoring::DateTime& now);
  // Core reflection and insight synthesis through the seams: the insights count.
  Json reflect(const std::string& mem_dir, const entrylog::Entries& cur);
  // Remembers the log's identity and the time for the next pass's skip test.
  void record_pass(const std::string& mem_dir, const std::string& jp);

  DirLocks& dir_locks_;
  ModelServers& models_;
  Retriever& retriever_;
  Ingestor& ingestor_;
  Seams& seams_;
  const genclient::Clock& clock_;
  Shared shared_;

  // One pass per directory at a time; taken before the directory's dir_lock.
  DirLocks consolidating_;
  std::mutex seen_mu_;
  std::map<std::string, Seen> seen_;  // Guarded by seen_mu_
};

}  // namespace ostrel::engine
