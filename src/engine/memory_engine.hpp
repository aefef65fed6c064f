// MemoryEngine: the one engine of the memory server process. It owns everything
// mutable in the server: the model servers it started (embed and rerank through the
// registry, the extractor and the reader on demand), the per-directory write locks,
// the shared sets and caches, and the state of each concern (ingestion, backfill,
// retrieval, consolidation...) in its own section.
//
// One engine is built per process and shared by every thread; it is never replaced.
// The constructor reads OSTREL_MEMORY_MODELS only, starts no thread, opens no file
// and spawns no process. Every public method is safe for concurrent use unless it
// says otherwise.
//
// Locks: registry().models_lock, servers().extractor_lock and the backfill mutex are
// plain mutexes; no path holds two of them or takes one it holds. The directory locks
// of dir_lock() are taken by writers only and never while holding one of those three.
// The containers below have short private locks of their own, never held across I/O.
//
// Seams (tests): set `embedder`, `reranker`, `clock` and the members of `seams` before
// the engine is shared between threads; they are read without a lock afterwards.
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
#include "engine/caches.hpp"
#include "engine/constants.hpp"
#include "engine/dir_locks.hpp"
#include "engine/gen_servers.hpp"
#include "engine/memops.hpp"
#include "engine/model_registry.hpp"
#include "engine/retrieval.hpp"
#include "models/capability.hpp"
#include "models/genclient.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::lookups {
struct TimelineArgs;
}

namespace ostrel::engine {

// Texts in, one vector per text out; nullopt (or a short list) on failure.
using EmbedFn =
    std::function<std::optional<std::vector<std::vector<double>>>(const std::vector<std::string>&)>;
// (query, passage) pairs in, one score in [0, 1] per pair out; empty on failure.
using RerankFn =
    std::function<std::vector<double>(const std::vector<std::pair<std::string, std::string>>&)>;
// One chat completion: (url, prompt, timeout_sec, max_tokens, cancel) -> text or nullopt.
using CompleteFn = std::function<std::optional<std::string>(
    std::string_view url, std::string_view prompt, double timeout_sec, int max_tokens,
    const std::atomic<bool>* cancel)>;
using SpawnFn = std::function<std::optional<genclient::Spawned>(
    const std::string& binp, const std::string& gguf, const std::vector<std::string>& args)>;
// (role, model bytes or nullopt when unknown) -> admission.
using AdmissionFn =
    std::function<capability::RoleAdmission(const std::string& role, std::optional<int64_t>)>;
using IdleSpansFn = std::function<capability::IdleSpans()>;

using DateTimeOpt = std::optional<scoring::DateTime>;
// consolidate_dir(mem_dir, now, force) -> consolidation report.
using ConsolidateDirFn =
    std::function<Json(const std::string& mem_dir, const DateTimeOpt& now, bool force)>;
// reflect_core / synthesize_insights(mem_dir, current entries) -> report.
using DirEntriesFn =
    std::function<Json(const std::string& mem_dir, const entrylog::Entries& entries)>;
// retrieve_iter(ws, root, query, budget, now, agent, max_hops, force_deep) -> block.
using RetrieveIterFn = std::function<std::string(
    const std::string& ws, const std::string& root, const std::string& query,
    std::optional<int> budget, const DateTimeOpt& now, const std::optional<std::string>& agent,
    int max_hops, bool force_deep)>;

class MemoryEngine {
 public:
  // models_dir: the argument when non-empty, else OSTREL_MEMORY_MODELS, else "".
  explicit MemoryEngine(const std::string& models_dir = "");
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;
  ~MemoryEngine();

  const std::string models_dir;

  // ---- Seams ---------------------------------------------------------------------------
  // When set, ensure_embedder/ensure_reranker return these instead of a server client.
  EmbedFn embedder;
  RerankFn reranker;
  // The engine's clock and sleep (every interval it measures, every wait).
  genclient::Clock clock = genclient::real_clock();

  // Replaceable callees, so that tests can stand in for a model server or a pass.
  // Each defaults to the real function; the consolidation members are bound to the
  // engine's own methods by its constructor. An unset consolidate_dir, reflect_core or
  // synthesize_insights fails its call with std::logic_error, which every caller treats
  // as a failed directory.
  struct Seams {
    CompleteFn llm_complete;          // genclient::llm_complete
    SpawnFn spawn_llm_server;         // genclient::spawn_llm_server, real clock
    AdmissionFn memory_role_allowed;  // capability::memory_role_allowed on the host
    IdleSpansFn memory_idle_spans;    // capability::memory_idle_spans on the host
    ConsolidateDirFn consolidate_dir;
    DirEntriesFn reflect_core;
    DirEntriesFn synthesize_insights;
    RetrieveIterFn retrieve_iter;
  } seams;

  // ---- Clock ---------------------------------------------------------------------------
  double monotonic() const { return clock.monotonic(); }

  // ---- Per-directory write locks ----------------------------------------------------------
  // The write mutex of mem_dir (see DirLocks). Hold it for every write to the directory.
  std::mutex& dir_lock(const std::string& mem_dir) { return dir_locks_.for_dir(mem_dir); }
  // Whether id was erased from mem_dir (and no entry of that id was written since): a
  // writer that read the entries before the erase must not write the id back.
  // REQUIRES: dir_lock(mem_dir) held.
  bool erased_locked(const std::string& mem_dir, std::string_view id);

  // ---- Shared state without an engine lock ---------------------------------------------
  // Every non-empty root named by a request (the route table adds it).
  SyncSet seen_roots;
  // Memory directories that gained or confirmed entries since the last warm flush.
  SyncSet dirty_dirs;
  // Windows whose extraction failed / was unparseable in the latest windowed extraction.
  std::atomic<int> last_extract_failed{0};
  std::atomic<int> last_extract_unparseable{0};
  // "memory" or "backfill": which power level windowed extraction reads.
  std::string extract_power_kind() const;
  void set_extract_power_kind(const std::string& kind);

  // ---- Consolidation over seen roots ------------------------------------------------------
  // {"scopes", "merged", "pruned", "reinforced", "decayed", "insights"} summed over the
  // existing project and user memory directories of every seen root. A directory whose
  // consolidation fails is skipped silently; an error of the directory lookup ends the
  // pass with that error.
  Json consolidate_all(const DateTimeOpt& now = std::nullopt);

  // ---- Model-server registry (embed, rerank) -------------------------------------------------
  // Base URL of a working server for role, or nullopt now; never blocks on a start (a
  // start runs on a thread of its own). observe: only report what is up, change nothing.
  // The role's model file is weightpull::role_model(role).
  std::optional<std::string> model_url(const std::string& role, const char* url_env,
                                       const std::vector<std::string>& args, bool observe = false);
  // Kills every running server recorded in the registry (not the extractor or reader).
  void kill_owned_models();
  ModelRegistry& registry() { return registry_; }

  // ---- Embedder and reranker ---------------------------------------------------------------
  // A callable bound to the current server's URL (ask again for each piece of work), the
  // override when set, or null while no server is usable.
  EmbedFn ensure_embedder(bool observe = false);
  RerankFn ensure_reranker(bool observe = false);
  bool has_embedder(bool observe = false) { return static_cast<bool>(ensure_embedder(observe)); }
  bool has_reranker(bool observe = false) { return static_cast<bool>(ensure_reranker(observe)); }

  // ---- Extractor and reader -----------------------------------------------------------------
  // The extractor's base URL (OSTREL_LLM_URL, or the engine's own server, started when
  // spawn), or nullopt. hold: count one request in flight; only extractor_complete
  // releases it. A running server is found without waiting; with spawn, a caller may
  // wait for a start (its own or another's) up to the start's limit; without spawn it
  // never waits and gets nullopt while a start runs.
  std::optional<std::string> extractor_url(bool spawn, bool hold = false);
  // One completion on the extractor: nullopt when no extractor or on any failure.
  // timeout: EXTRACT_TIMEOUT_SEC when nullopt; max_tokens: 800 when nullopt or 0.
  std::optional<std::string> extractor_complete(const std::string& prompt, bool spawn,
                                                std::optional<double> timeout = std::nullopt,
                                                std::optional<int> max_tokens = std::nullopt);
  // Whether an extractor can answer now without a start.
  bool extractor_warm();
  // The reader's base URL, starting it when needed (blocks up to the start's limit).
  std::optional<std::string> reader_url();
  // Marks a question waiting on the reader for its lifetime, then stamps the reader's
  // last use. A busy reader is never unloaded nor evicted.
  class ReaderUse {
   public:
    explicit ReaderUse(MemoryEngine& e);
    ~ReaderUse();
    ReaderUse(const ReaderUse&) = delete;
    ReaderUse& operator=(const ReaderUse&) = delete;

   private:
    MemoryEngine& e_;
  };
  GenServers& servers() { return servers_; }

  // ---- Idle unloading and eviction ---------------------------------------------------------
  // The reader's idle check (idle loop).
  void unload_models_if_idle();
  // The extractor's idle check; force: kill at once, silently.
  void unload_extractor_if_idle(double idle_sec, bool force = false);
  // Stops the least recently used idle server of a role ranked after requester.
  bool evict_idle_lru(const std::string& requester);
  // Reflection and insight synthesis over the marked directories, then an empty mark set.
  void flush_warm_reflection();

  // Ingestion (ingest*.cpp)
  // Contracts and the two result types: engine/ingest.hpp.
  struct ExtractOutcome;
  struct TranscriptCandidates;
  // Turn extraction: the transcript's events into the channel ledger and its edges,
  // candidates extracted (candidates == nullptr) or given, reconciled and stored.
  ExtractOutcome extract(const std::string& ws, const std::string& root,
                         const std::string& transcript = "", const Json* candidates = nullptr,
                         const DateTimeOpt& now = std::nullopt, const std::string& goal = "",
                         const Json* source_ref = nullptr);
  // Windowed extraction of the transcript's candidates with this call's failure counts.
  TranscriptCandidates extract_transcript(const std::string& transcript,
                                          const DateTimeOpt& context_date = std::nullopt);
  // (candidates to store, number confirmed instead).
  std::pair<Json, int> reconcile_candidates(const std::string& ws, const std::string& root,
                                            Json candidates);
  // Stores candidates (normalised in place) into scope_dir(root, ws, scope): IngestReport.
  Json ingest_candidates(const std::string& ws, const std::string& root, Json& candidates,
                         const DateTimeOpt& now = std::nullopt,
                         const std::string& scope = "channel");
  Json ingest_into(const std::string& mem_dir, Json& candidates,
                   const DateTimeOpt& now = std::nullopt);
  static bool episodic_recurrence(const Json& cand, const Json& entry,
                                  const DateTimeOpt& now = std::nullopt);
  // Brings the ledger-derived edges of mem_dir's graph in line with its ledger; the
  // number of edges appended, 0 on any error.
  int derive_event_edges(const std::string& mem_dir);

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

  // Backfill (backfill.cpp)
  // Contracts: engine/backfill.hpp.
  // Progress of a run: (covered offset, transcript size, text bytes handed to
  // extraction so far, when known).
  using BackfillProgressFn =
      std::function<void(int64_t done, int64_t total, std::optional<int64_t> text_done)>;
  Json backfill_session(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, const BackfillProgressFn& progress_cb = {},
                        bool ignore_live = false);
  Json backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, bool force = false);
  Json backfill_status();
  Json backfill_pause(const std::string& session_id);

 private:
  struct BackfillJob {
    std::string ws, root, path, session_id;
    bool force = false;
  };
  void backfill_worker();
  // One job's attempts, on the worker thread.
  void backfill_run_job(const BackfillJob& job);
  // Whether a pause of session_id was asked for.
  bool backfill_stop_asked(const std::string& session_id);
  // REQUIRES: backfill_mutex_ held.
  Json backfill_status_locked() const;

  mutable std::mutex backfill_mutex_;
  struct BackfillState {
    std::optional<std::string> running;
    std::vector<BackfillJob> queue;  // oldest first
    int64_t pct = 0;
    std::optional<std::string> error;
    std::optional<std::string> stop_sid;
    bool reported = false;  // the progress keys below exist
    int64_t covered_bytes = 0;
    int64_t total_bytes = 0;
    int64_t elapsed_s = 0;
    int64_t walked_bytes = 0;
    std::optional<int64_t> text_walked;
    std::optional<double> text_rate_bps;
    double rate = 0.0;           // measured bytes per second, 0.0 until measured
    bool worker_active = false;  // a worker runs and has not decided to end
  } backfill_;                   // Guarded by backfill_mutex_

 public:
  // Retrieval (retrieval*.cpp)
  // The entries a reader sees, vectors, ranking, boosts, records and the retrievals
  // themselves live in `retriever` (engine/retrieval.hpp); the operations other
  // concerns and the server call directly are forwarded here.
  Retriever retriever{*this};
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

  // Memory operations (memops*.cpp)
  // Contracts and argument types: engine/memops.hpp.
  std::optional<std::string> resolve_id(const std::string& root, const std::string& ws,
                                        const std::string& entry_id);
  std::optional<std::string> find_dir(const std::string& root, const std::string& ws,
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
  bool erase(const std::string& ws, const std::string& root, const std::string& entry_id);
  bool edit_core(const std::string& ws, const std::string& root, const std::string& text,
                 const std::string& scope = "channel");
  Json all_memory(const std::string& root);
  Json stats(const std::string& root, int64_t days = 30);
  // The read tools (engine/lookups.hpp), each reply passed through unchanged.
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
  // memops::rewrite_lines_locked under mem_dir's dir_lock (and the graph's write mutex
  // when path is mem_dir's graph file).
  bool rewrite_jsonl(const std::string& mem_dir, const std::string& path,
                     const memops::LineFilter& filter,
                     fsx::Durability durability = fsx::Durability::kNone);

 private:
  // Points the retriever's id lookup at find_dir (built after `retriever`).
  struct MemopsHooks {
    explicit MemopsHooks(MemoryEngine& e);
  };
  MemopsHooks memops_hooks_{*this};

 public:
  // Consolidation (consolidate*.cpp)
  // Contracts, files and the report: engine/consolidate.hpp.
  Json consolidate(const std::string& ws, const std::string& root,
                   const DateTimeOpt& now = std::nullopt);
  Json consolidate_dir(const std::string& mem_dir, const DateTimeOpt& now = std::nullopt,
                       bool force = false);
  void reflect_core(const std::string& mem_dir, const entrylog::EntryList& cur);
  int synthesize_insights(const std::string& mem_dir, const entrylog::EntryList& cur);

 private:
  // Binds seams.consolidate_dir, reflect_core and synthesize_insights to the methods.
  struct ConsolidateHooks {
    explicit ConsolidateHooks(MemoryEngine& e);
  };
  // What a pass remembers of a directory for the skip test.
  struct ConsolidateSeen {
    std::optional<fsx::FileIdent> log;        // of the entry log at the end of the pass
    double at = -1.0;                         // monotonic() then; -1: no pass ended yet
    std::optional<fsx::FileIdent> compacted;  // of the log this process last compacted
  };
  // One pass per directory at a time; taken before the directory's dir_lock.
  DirLocks consolidating_;
  std::mutex consolidate_seen_mu_;
  std::map<std::string, ConsolidateSeen> consolidate_seen_;  // Guarded by consolidate_seen_mu_
  ConsolidateHooks consolidate_hooks_{*this};

  // Read tools (lookups*.cpp)
  struct LookupsHooks {
    explicit LookupsHooks(MemoryEngine& e);
  } lookups_hooks_{*this};

 private:
  // The start of one embed or rerank server, on its own thread.
  void background_start(const std::string& role, const std::string& binp, const std::string& gguf,
                        const std::vector<std::string>& args);
  // The RAM gate's verdict for role's model file; any error admits.
  capability::RoleAdmission admit(const std::string& role, const std::string& gguf);
  // admit, stopping up to two idle servers of later roles (0.5 s apart) while refused.
  // Records the refusal text in role's gate_reason (empty once admitted) and writes it
  // when it changed. Returns whether role may load.
  bool admit_making_room(const std::string& role, const std::string& gguf);

  ModelRegistry registry_;
  GenServers servers_;
  DirLocks dir_locks_;

  mutable std::mutex power_kind_mu_;
  std::string extract_power_kind_ = "memory";  // Guarded by power_kind_mu_

  // Background starts still running, joined by the destructor so none outlives the
  // engine.
  std::mutex starts_mu_;
  int starts_running_ = 0;  // Guarded by starts_mu_
  std::condition_variable starts_done_;
};

}  // namespace ostrel::engine
