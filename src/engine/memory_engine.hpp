// MemoryEngine: the one engine of the memory server process, and the server's one door
// to it: a thin facade over its concerns. It builds and wires them and owns only what
// they share: the clock and the seams, the per-directory write locks (DirLocks), the
// transcript spans in flight (SpanClaims), the count of detached threads, and
// seen_roots / dirty_dirs. Each concern owns its own state and locks:
//   ModelServers (model_servers.hpp)  registry, extractor and reader, idle unload, eviction
//   Retriever    (retrieval.hpp)      what belongs in a prompt, caches, records
//   Ingestor     (ingest.hpp)         transcript to stored memories, power kind, counts
//   Backfiller   (backfill.hpp)       older transcripts on a worker thread
//   MemoryOps    (memops.hpp)         single-entry and whole-memory operations
//   Consolidator (consolidate.hpp)    the maintenance pass and reflection
// The read tools (lookups.hpp) are free functions over this facade; `ask` is its own.
//
// Doors, one to each concern: the public operations below are the ones the server
// calls, each handing the caller's arguments on to the concern that owns it (the
// concern's header states the defaults and the contract). The model servers are
// reached through models(). The last block gives each concern's whole interface, for
// the read tools, tests and benchmarks.
//
// One engine is built per process and shared by every thread; it is never replaced.
// The constructor reads OSTREL_MEMORY_MODELS only, starts no thread, opens no file
// and spawns no process. Every public method is safe for concurrent use unless it
// says otherwise.
//
// Locks: models().registry().models_lock, models().servers().extractor_lock and the
// backfill mutex (Backfiller's) are plain mutexes; no path holds two of them or takes
// one it holds. The directory locks of dir_lock() are taken by writers only and never
// while holding one of those three. The containers below have short private locks of
// their own, never held across I/O.
//
// Seams (tests): set the members of `seams`, clock() and models().embedder / reranker
// before the engine is shared between threads; they are read without a lock afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "engine/backfill.hpp"
#include "engine/caches.hpp"
#include "engine/consolidate.hpp"
#include "engine/constants.hpp"
#include "engine/detached_threads.hpp"
#include "engine/dir_locks.hpp"
#include "engine/ingest.hpp"
#include "engine/memops.hpp"
#include "engine/model_servers.hpp"
#include "engine/retrieval.hpp"
#include "engine/seams.hpp"
#include "engine/span_claims.hpp"
#include "models/capability.hpp"
#include "models/genclient.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::lookups {
struct TimelineArgs;
}

namespace ostrel::engine {

class MemoryEngine {
 public:
  // models_dir: the argument when non-empty, else OSTREL_MEMORY_MODELS, else "".
  explicit MemoryEngine(const std::string& models_dir = "");
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;
  ~MemoryEngine();

 private:
  // ---- Wiring and concerns (built in this order) ----------------------------------------
  // The clock and the seams every concern reads by reference.
  genclient::Clock clock_ = genclient::real_clock();
  Seams seams_;
  // Background threads of every concern, joined by the destructor.
  DetachedThreads threads_;
  ModelServers models_;
  DirLocks dir_locks_;

 public:
  // Replaceable callees (engine/seams.hpp), shared by every concern. Set before the
  // engine is shared between threads; read without a lock afterwards.
  Seams& seams = seams_;
  // Every non-empty root named by a request (the route table adds it).
  SyncSet seen_roots;

 private:
  // Memory directories that gained or confirmed entries since the last warm flush
  // (marked by ingestion, taken by the warm reflection flush).
  SyncSet dirty_dirs_;
  // Its erased-id check and hooks reach the memory operations, built after it and holding
  // it: bound late, through this facade.
  Retriever retriever_{
      dir_locks_, models_, seams_,
      [this](const std::string& d, std::string_view id) { return ops_.erased_locked(d, id); },
      retrieval_hooks()};
  Ingestor ingestor_{dir_locks_, models_, retriever_, dirty_dirs_};
  MemoryOps ops_{dir_locks_, retriever_, models_, ingestor_};
  Consolidator consolidator_{
      dir_locks_, models_, retriever_, ingestor_, seams_, clock_, {seen_roots, dirty_dirs_}};
  // Transcript spans in flight, shared by live capture and the backfill.
  SpanClaims span_claims_;
  Backfiller backfiller_{ingestor_, dir_locks_, span_claims_, clock_, threads_};

 public:
  // The operations below take the arguments the server passes and hand them on
  // unchanged; each default is stated once, on the concern's own declaration.

  // ---- Per-directory write locks ----------------------------------------------------------
  // The write mutex of mem_dir (see DirLocks). Hold it for every write to the directory.
  std::mutex& dir_lock(const std::string& mem_dir) { return dir_locks_.for_dir(mem_dir); }

  // ---- Model servers (engine/model_servers.hpp): reached through this accessor only --------
  ModelServers& models() { return models_; }

  // ---- Retrieval (engine/retrieval.hpp) ----------------------------------------------------
  std::string retrieve(const std::string& ws, const std::string& root, const std::string& query,
                       int64_t budget, const DateTimeOpt& now, const std::string& agent,
                       const std::string& context) {
    return retriever_.retrieve(ws, root, query, budget, now, agent, context);
  }
  // Through seams.retrieve_iter (the retriever's by default).
  std::string retrieve_iter(const std::string& ws, const std::string& root,
                            const std::string& query, int64_t budget, const DateTimeOpt& now,
                            const std::string& agent, int max_hops, bool force_deep) {
    return seams.retrieve_iter(ws, root, query, static_cast<int>(cap_budget(budget)), now, agent,
                               max_hops, force_deep);
  }
  void preload(const std::string& root) { retriever_.preload(root); }

  // ---- Question answering (ask.cpp) --------------------------------------------------------
  // The answer text, or nullopt when the completion gave none.
  using AnswerFn = std::function<std::optional<std::string>(const std::string& prompt)>;
  // Answers question from the workspace's memories with the reader model
  // (seams.reader_completion) or complete: {"answer", "ctx_chars"[, "context"]}, or
  // {"error"[, "hint"]}. See engine/ingest.hpp.
  Json ask(const std::string& ws, const std::string& root, const std::string& question,
           int budget = 2500, const AnswerFn& complete = {}, const std::string& framing = "",
           int max_tokens = 800, bool include_context = false,
           const std::atomic<bool>* cancel = nullptr);

  // ---- Memory operations (engine/memops.hpp) -------------------------------------------
  Json remember(const std::string& ws, const std::string& root, const RememberFields& fields) {
    return ops_.remember(ws, root, fields);
  }
  Json remember_batch(const std::string& ws, const std::string& root, const Json& facts,
                      const std::string& scope) {
    return ops_.remember_batch(ws, root, facts, scope);
  }
  Json search(const std::string& ws, const std::string& root, const std::string& query,
              int64_t limit, const std::string& agent, const SearchFilters& filters) {
    return ops_.search(ws, root, query, limit, agent, filters);
  }
  Json list_entries(const std::string& ws, const std::string& root, const std::string& scope,
                    const std::string& agent) {
    return ops_.list_entries(ws, root, scope, agent);
  }
  bool pin(const std::string& ws, const std::string& root, const std::string& entry_id,
           bool value) {
    return ops_.pin(ws, root, entry_id, value);
  }
  bool forget(const std::string& ws, const std::string& root, const std::string& entry_id) {
    return ops_.forget(ws, root, entry_id);
  }
  Json feedback(const std::string& ws, const std::string& root, const std::string& entry_id,
                const std::string& verdict) {
    return ops_.feedback(ws, root, entry_id, verdict);
  }
  EraseOutcome erase(const std::string& ws, const std::string& root, const std::string& entry_id) {
    return ops_.erase(ws, root, entry_id);
  }
  void edit_core(const std::string& ws, const std::string& root, const std::string& text,
                 const std::string& scope) {
    ops_.edit_core(ws, root, text, scope);
  }
  Json all_memory(const std::string& root) { return ops_.all_memory(root); }
  Json stats(const std::string& root, int64_t days) { return ops_.stats(root, days); }

  // ---- Read tools (lookups*.cpp; contracts: engine/lookups.hpp) ------------------------------
  // Free functions over this facade (lookups::briefing(engine, ...) etc.), forwarded here
  // with each reply passed through unchanged.
  Json briefing(const std::string& ws, const std::string& root, const std::string& agent);
  Json get_entry(const std::string& ws, const std::string& root, const std::string& entry_id);
  Json revise(const std::string& ws, const std::string& root, const std::string& entry_id,
              const std::string& text, const Json& detail, const Json& command, const Json& why);
  Json recap(const std::string& ws, const std::string& root, const std::string& since,
             const std::string& agent);
  Json timeline(const std::string& ws, const std::string& root, const lookups::TimelineArgs& args);
  Json file_brief(const std::string& ws, const std::string& root, const std::string& path,
                  const std::string& agent);
  Json subject_history(const std::string& ws, const std::string& root, const std::string& subject,
                       const std::string& agent);
  Json related(const std::string& ws, const std::string& root, const std::string& query,
               int64_t limit, const std::string& agent);

  // ---- Ingestion (engine/ingest.hpp) ---------------------------------------------------
  ExtractOutcome extract(const std::string& ws, const std::string& root,
                         const std::string& transcript, const Json* candidates,
                         const DateTimeOpt& now, const std::string& goal, const Json* source_ref,
                         const std::string* records = nullptr) {
    return ingestor_.extract(ws, root, transcript, candidates, now, goal, source_ref, records);
  }

  // ---- Backfill (engine/backfill.hpp) --------------------------------------------------
  Json backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, bool force) {
    return backfiller_.enqueue(ws, root, path, session_id, force);
  }
  Json backfill_status() { return backfiller_.status(); }
  Json backfill_pause(const std::string& session_id) { return backfiller_.pause(session_id); }

  // ---- Consolidation (engine/consolidate.hpp) ------------------------------------------
  Json consolidate(const std::string& ws, const std::string& root) {
    return consolidator_.consolidate(ws, root);
  }
  // Over every seen root.
  Json consolidate_all() { return consolidator_.consolidate_all(); }

  // ---- For the read tools (lookups*.cpp), tests and benchmarks: the concerns themselves ----
  // The server uses the operations above; these reach each concern's whole interface.
  Retriever& retriever() { return retriever_; }
  Ingestor& ingestor() { return ingestor_; }
  MemoryOps& ops() { return ops_; }
  Consolidator& consolidator() { return consolidator_; }
  Backfiller& backfiller() { return backfiller_; }
  // Transcript spans being extracted now and the reach of running backfills.
  SpanClaims& span_claims() { return span_claims_; }
  // The engine's clock and sleep (every interval it measures, every wait); set before the
  // engine is shared between threads.
  genclient::Clock& clock() { return clock_; }
  SyncSet& dirty_dirs() { return dirty_dirs_; }
  const std::string models_dir;

 private:
  // The retriever's hooks: find_dir through the memory operations, revise through
  // lookups::revise over this facade (engine.cpp).
  RetrievalHooks retrieval_hooks();
};

}  // namespace ostrel::engine
