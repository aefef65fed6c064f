// MemoryEngine: the one engine of the memory server process, a thin facade over its
// concerns. It builds and wires them and owns only what they share: the clock and the
// seams, the per-directory write locks (DirLocks), the count of detached threads, and
// seen_roots / dirty_dirs. Each concern owns its own state and locks:
//   ModelServers (model_servers.hpp)  registry, extractor and reader, idle unload, eviction
//   Retriever    (retrieval.hpp)      what belongs in a prompt, caches, records
//   Ingestor     (ingest.hpp)         transcript to stored memories, power kind, counts
//   Backfiller   (backfill.hpp)       older transcripts on a worker thread
//   MemoryOps    (memops.hpp)         single-entry and whole-memory operations
//   Consolidator (consolidate.hpp)    the maintenance pass and reflection
// The read tools (lookups.hpp) are free functions over this facade. The public methods
// below forward to the concern that owns them.
//
// One engine is built per process and shared by every thread; it is never replaced.
// The constructor reads OSTREL_MEMORY_MODELS only, starts no thread, opens no file
// and spawns no process. Every public method is safe for concurrent use unless it
// says otherwise.
//
// Locks: registry().models_lock, servers().extractor_lock (both ModelServers') and the
// backfill mutex (Backfiller's) are plain mutexes; no path holds two of them or takes
// one it holds. The directory locks
// of dir_lock() are taken by writers only and never while holding one of those three.
// The containers below have short private locks of their own, never held across I/O.
//
// Seams (tests): set `embedder`, `reranker` (references to ModelServers' own), `clock`
// and the members of `seams` before the engine is shared between threads; they are
// read without a lock afterwards.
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

  const std::string models_dir;

 private:
  // ---- Wiring and concerns (built in this order) ----------------------------------------
  // The clock and the seams every concern reads by reference (see `clock`, `seams`).
  genclient::Clock clock_ = genclient::real_clock();
  Seams seams_;
  // Background threads of every concern, joined by the destructor.
  DetachedThreads threads_;
  ModelServers models_;
  DirLocks dir_locks_;

 public:
  // ---- Seams ---------------------------------------------------------------------------
  // Set before the engine is shared between threads; read without a lock afterwards.
  // When set, ensure_embedder/ensure_reranker return these instead of a server client
  // (owned by the model servers).
  EmbedFn& embedder = models_.embedder;
  RerankFn& reranker = models_.reranker;
  // The engine's clock and sleep (every interval it measures, every wait).
  genclient::Clock& clock = clock_;
  // Replaceable callees (engine/seams.hpp), shared by every concern.
  Seams& seams = seams_;

  // ---- Shared state without an engine lock ---------------------------------------------
  // Every non-empty root named by a request (the route table adds it).
  SyncSet seen_roots;
  // Memory directories that gained or confirmed entries since the last warm flush
  // (marked by ingestion, taken by the warm reflection flush).
  SyncSet dirty_dirs;

  // Retrieval (retrieval*.cpp): the entries a reader sees, vectors, ranking, boosts,
  // records and the retrievals themselves (engine/retrieval.hpp); the operations other
  // concerns and the server call directly are forwarded below.
  // Its erased-id check and hooks reach the memory operations, built after it and holding
  // it: bound late, through this facade.
  Retriever retriever{
      dir_locks_, models_, seams_,
      [this](const std::string& d, std::string_view id) { return ops_.erased_locked(d, id); },
      retrieval_hooks()};

 private:
  Ingestor ingestor_{dir_locks_, models_, retriever, dirty_dirs};
  MemoryOps ops_{dir_locks_, retriever, models_, ingestor_};
  Consolidator consolidator_{
      dir_locks_, models_, retriever, ingestor_, seams_, clock_, {seen_roots, dirty_dirs}};
  Backfiller backfiller_{ingestor_, dir_locks_, clock_, threads_};

 public:
  // ---- Clock ---------------------------------------------------------------------------
  double monotonic() const { return clock.monotonic(); }

  // ---- Per-directory write locks ----------------------------------------------------------
  // The write mutex of mem_dir (see DirLocks). Hold it for every write to the directory.
  std::mutex& dir_lock(const std::string& mem_dir) { return dir_locks_.for_dir(mem_dir); }
  // MemoryOps::erased_locked. REQUIRES: dir_lock(mem_dir) held.
  bool erased_locked(const std::string& mem_dir, std::string_view id) {
    return ops_.erased_locked(mem_dir, id);
  }

  // ---- Consolidation over seen roots (Consolidator::consolidate_all) ----------------------
  Json consolidate_all(const DateTimeOpt& now = std::nullopt) {
    return consolidator_.consolidate_all(now);
  }

  // ---- Model servers (engine/model_servers.hpp) ----------------------------------------
  ModelServers& models() { return models_; }
  std::optional<std::string> model_url(const std::string& role, const char* url_env,
                                       const std::vector<std::string>& args, bool observe = false) {
    return models_.model_url(role, url_env, args, observe);
  }
  void kill_owned_models() { models_.kill_owned_models(); }
  ModelRegistry& registry() { return models_.registry(); }
  EmbedFn ensure_embedder(bool observe = false) { return models_.ensure_embedder(observe); }
  RerankFn ensure_reranker(bool observe = false) { return models_.ensure_reranker(observe); }
  bool has_embedder(bool observe = false) { return static_cast<bool>(ensure_embedder(observe)); }
  bool has_reranker(bool observe = false) { return static_cast<bool>(ensure_reranker(observe)); }
  std::optional<std::string> extractor_url(bool spawn, bool hold = false) {
    return models_.extractor_url(spawn, hold);
  }
  std::optional<std::string> extractor_complete(const std::string& prompt, bool spawn,
                                                std::optional<double> timeout = std::nullopt,
                                                std::optional<int> max_tokens = std::nullopt) {
    return models_.extractor_complete(prompt, spawn, timeout, max_tokens);
  }
  bool extractor_warm() { return models_.extractor_warm(); }
  std::optional<std::string> reader_url() { return models_.reader_url(); }
  class ReaderUse : public ModelServers::ReaderUse {
   public:
    explicit ReaderUse(MemoryEngine& e) : ModelServers::ReaderUse(e.models_) {}
  };
  GenServers& servers() { return models_.servers(); }
  void unload_models_if_idle() { models_.unload_models_if_idle(); }
  void unload_extractor_if_idle(double idle_sec, bool force = false) {
    models_.unload_extractor_if_idle(idle_sec, force);
  }
  bool evict_idle_lru(const std::string& requester) { return models_.evict_idle_lru(requester); }

  // Consolidator::flush_warm_reflection (also run before an idle extractor unloads).
  void flush_warm_reflection() { consolidator_.flush_warm_reflection(); }

  // ---- Ingestion (engine/ingest.hpp) ---------------------------------------------------
  Ingestor& ingestor() { return ingestor_; }
  using ExtractOutcome = engine::ExtractOutcome;
  using TranscriptCandidates = engine::TranscriptCandidates;
  // Status only: the latest windowed extraction's failure counts (the ingestor's).
  std::atomic<int>& last_extract_failed = ingestor_.last_extract_failed;
  std::atomic<int>& last_extract_unparseable = ingestor_.last_extract_unparseable;
  std::string extract_power_kind() const { return ingestor_.extract_power_kind(); }
  void set_extract_power_kind(const std::string& kind) { ingestor_.set_extract_power_kind(kind); }
  ExtractOutcome extract(const std::string& ws, const std::string& root,
                         const std::string& transcript = "", const Json* candidates = nullptr,
                         const DateTimeOpt& now = std::nullopt, const std::string& goal = "",
                         const Json* source_ref = nullptr) {
    return ingestor_.extract(ws, root, transcript, candidates, now, goal, source_ref);
  }
  TranscriptCandidates extract_transcript(const std::string& transcript,
                                          const DateTimeOpt& context_date = std::nullopt) {
    return ingestor_.extract_transcript(transcript, context_date);
  }
  std::pair<Json, int> reconcile_candidates(const std::string& ws, const std::string& root,
                                            Json candidates) {
    return ingestor_.reconcile_candidates(ws, root, std::move(candidates));
  }
  Json ingest_candidates(const std::string& ws, const std::string& root, Json& candidates,
                         const DateTimeOpt& now = std::nullopt,
                         const std::string& scope = "channel") {
    return ingestor_.ingest_candidates(ws, root, candidates, now, scope);
  }
  Json ingest_into(const std::string& mem_dir, Json& candidates,
                   const DateTimeOpt& now = std::nullopt) {
    return ingestor_.ingest_into(mem_dir, candidates, now);
  }
  static bool episodic_recurrence(const Json& cand, const Json& entry,
                                  const DateTimeOpt& now = std::nullopt) {
    return Ingestor::episodic_recurrence(cand, entry, now);
  }
  int derive_event_edges(const std::string& mem_dir) {
    return ingestor_.derive_event_edges(mem_dir);
  }

  // Question answering (ask.cpp)
  // The answer text, or nullopt when the completion gave none.
  using AnswerFn = std::function<std::optional<std::string>(const std::string& prompt)>;
  // The reader's completion (url, prompt, timeout_sec, max_tokens, cancel); unset:
  // genclient::llm_completion.
  std::function<genclient::Completion(std::string_view, std::string_view, double, int,
                                      const std::atomic<bool>*)>
      reader_completion;
  // Answers question from the workspace's memories with the reader model (or complete):
  // {"answer", "ctx_chars"[, "context"]}, or {"error"[, "hint"]}. See engine/ingest.hpp.
  Json ask(const std::string& ws, const std::string& root, const std::string& question,
           int budget = 2500, const AnswerFn& complete = {}, const std::string& framing = "",
           int max_tokens = 800, bool include_context = false,
           const std::atomic<bool>* cancel = nullptr);

  // ---- Backfill (engine/backfill.hpp) --------------------------------------------------
  using BackfillProgressFn = Backfiller::ProgressFn;
  Json backfill_session(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, const BackfillProgressFn& progress_cb = {},
                        bool ignore_live = false) {
    return backfiller_.session(ws, root, path, session_id, progress_cb, ignore_live);
  }
  Json backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, bool force = false) {
    return backfiller_.enqueue(ws, root, path, session_id, force);
  }
  Json backfill_status() { return backfiller_.status(); }
  Json backfill_pause(const std::string& session_id) { return backfiller_.pause(session_id); }

 public:
  // ---- Retrieval (forwards to `retriever`) ---------------------------------------------------
  std::string retrieve(const std::string& ws, const std::string& root, const std::string& query,
                       int64_t budget = entrylog::DEFAULT_BUDGET, const DateTimeOpt& now = {},
                       const std::string& agent = "", const std::string& context = "") {
    return retriever.retrieve(ws, root, query, budget, now, agent, context);
  }
  // Through seams.retrieve_iter (the retriever's by default).
  std::string retrieve_iter(const std::string& ws, const std::string& root,
                            const std::string& query, int64_t budget = entrylog::DEFAULT_BUDGET,
                            const DateTimeOpt& now = {}, const std::string& agent = "",
                            int max_hops = 3, bool force_deep = false) {
    return seams.retrieve_iter(ws, root, query, static_cast<int>(cap_budget(budget)), now, agent,
                               max_hops, force_deep);
  }
  Json deep_recall(const std::string& ws, const std::string& root, const std::string& query,
                   int64_t budget = entrylog::DEFAULT_BUDGET, const std::string& agent = "") {
    return retriever.deep_recall(ws, root, query, budget, agent);
  }
  // Verdicts on the memories injected in the last 45 minutes from a turn's transcript;
  // the number of feedback records written. Never throws.
  int auto_outcome_feedback(const std::string& ws, const std::string& root,
                            const std::string& transcript) {
    return retriever.auto_outcome_feedback(ws, root, transcript);
  }

  // ---- Memory operations (engine/memops.hpp) -------------------------------------------
  MemoryOps& ops() { return ops_; }
  std::optional<std::string> resolve_id(const std::string& ws, const std::string& root,
                                        const std::string& entry_id) {
    return ops_.resolve_id(ws, root, entry_id);
  }
  std::optional<std::string> find_dir(const std::string& ws, const std::string& root,
                                      const std::string& entry_id) {
    return ops_.find_dir(ws, root, entry_id);
  }
  bool pin(const std::string& ws, const std::string& root, const std::string& entry_id,
           bool value = true) {
    return ops_.pin(ws, root, entry_id, value);
  }
  bool forget(const std::string& ws, const std::string& root, const std::string& entry_id) {
    return ops_.forget(ws, root, entry_id);
  }
  Json list_entries(const std::string& ws, const std::string& root, const std::string& scope = "",
                    const std::string& agent = "") {
    return ops_.list_entries(ws, root, scope, agent);
  }
  static EntryList apply_search_filters(const EntryList& entries, const SearchFilters& filters) {
    return MemoryOps::apply_search_filters(entries, filters);
  }
  Json search(const std::string& ws, const std::string& root, const std::string& query,
              int64_t limit = 10, const std::string& agent = "",
              const SearchFilters& filters = {}) {
    return ops_.search(ws, root, query, limit, agent, filters);
  }
  Json remember(const std::string& ws, const std::string& root, const RememberFields& fields) {
    return ops_.remember(ws, root, fields);
  }
  Json remember_batch(const std::string& ws, const std::string& root, const Json& facts,
                      const std::string& scope = "channel") {
    return ops_.remember_batch(ws, root, facts, scope);
  }
  Json feedback(const std::string& ws, const std::string& root, const std::string& entry_id,
                const std::string& verdict) {
    return ops_.feedback(ws, root, entry_id, verdict);
  }
  EraseOutcome erase(const std::string& ws, const std::string& root, const std::string& entry_id) {
    return ops_.erase(ws, root, entry_id);
  }
  bool edit_core(const std::string& ws, const std::string& root, const std::string& text,
                 const std::string& scope = "channel") {
    return ops_.edit_core(ws, root, text, scope);
  }
  Json all_memory(const std::string& root) { return ops_.all_memory(root); }
  Json stats(const std::string& root, int64_t days = 30) { return ops_.stats(root, days); }
  bool rewrite_jsonl(const std::string& mem_dir, const std::string& path,
                     const memops::LineFilter& filter,
                     fsx::Durability durability = fsx::Durability::kNone) {
    return ops_.rewrite_jsonl(mem_dir, path, filter, durability);
  }

  // ---- Read tools (lookups*.cpp; contracts: engine/lookups.hpp) ------------------------------
  // Free functions over this facade (lookups::briefing(engine, ...) etc.), which the
  // server, the Codex briefing and the tests call; forwarded here with each reply
  // passed through unchanged.
  Json briefing(const std::string& ws, const std::string& root, const std::string& agent = "");
  Json get_entry(const std::string& ws, const std::string& root, const std::string& entry_id);
  Json revise(const std::string& ws, const std::string& root, const std::string& entry_id,
              const std::string& text, const Json& detail, const Json& command, const Json& why);
  Json recap(const std::string& ws, const std::string& root, const std::string& since = "7d",
             const std::string& agent = "");
  Json timeline(const std::string& ws, const std::string& root, const lookups::TimelineArgs& args);
  Json file_brief(const std::string& ws, const std::string& root, const std::string& path,
                  const std::string& agent = "");
  Json subject_history(const std::string& ws, const std::string& root, const std::string& subject,
                       const std::string& agent = "");
  Json related(const std::string& ws, const std::string& root, const std::string& query,
               int64_t limit = 20, const std::string& agent = "");

 public:
  // ---- Consolidation (engine/consolidate.hpp) ------------------------------------------
  Consolidator& consolidator() { return consolidator_; }
  Json consolidate(const std::string& ws, const std::string& root,
                   const DateTimeOpt& now = std::nullopt) {
    return consolidator_.consolidate(ws, root, now);
  }
  Json consolidate_dir(const std::string& mem_dir, const DateTimeOpt& now = std::nullopt,
                       bool force = false) {
    return consolidator_.consolidate_dir(mem_dir, now, force);
  }
  void reflect_core(const std::string& mem_dir, const entrylog::EntryList& cur) {
    consolidator_.reflect_core(mem_dir, cur);
  }
  int synthesize_insights(const std::string& mem_dir, const entrylog::EntryList& cur) {
    return consolidator_.synthesize_insights(mem_dir, cur);
  }

 private:
  // The retriever's hooks: find_dir through the memory operations, revise through
  // lookups::revise over this facade (engine.cpp).
  RetrievalHooks retrieval_hooks();
};

}  // namespace ostrel::engine
