// MemoryOps: the operations on single entries (lookup by id, pin, forget, remember,
// feedback, erase, revise's rewrites) and on a workspace's memory as a whole (listing,
// search, core text, all memory, stats). Contracts and argument types:
// engine/memops.hpp.
//
// Owns no state of its own: it writes under the engine's directory locks (and records
// erased ids beside them), reads and drops the retriever's cached entries and vectors,
// asks the model servers for the embedder and stores explicit memories through the
// ingestor. The engine points the retriever's id lookup (hooks.find_dir) at find_dir.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "engine/dir_locks.hpp"
#include "engine/ingestor.hpp"
#include "engine/memops.hpp"
#include "engine/model_servers.hpp"
#include "engine/retrieval.hpp"

namespace ostrel::engine {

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
  bool edit_core(const std::string& ws, const std::string& root, const std::string& text,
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
