// Consolidator: the maintenance pass over one memory directory and over every seen
// root, and the reflection steps (core reflection, insight synthesis, the warm flush
// over the directories ingestion marked). Contracts, files and the report:
// engine/consolidate.hpp.
//
// Owns the pass locks (one per directory, taken before the directory's write lock)
// and what each pass remembers of its directory (under its own short lock, never held
// across I/O). Uses the engine's directory locks, model servers (embedder, warm
// extractor), retriever (entry vectors), ingestor (stored insights), clock and seams;
// its constructor binds seams.consolidate_dir, reflect_core and synthesize_insights to
// its own methods. Reads the engine's seen_roots and takes its dirty_dirs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "engine/caches.hpp"
#include "engine/dir_locks.hpp"
#include "engine/ingestor.hpp"
#include "engine/model_servers.hpp"
#include "engine/retrieval.hpp"
#include "engine/seams.hpp"
#include "models/genclient.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::engine {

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
