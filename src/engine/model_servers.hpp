// ModelServers: the model servers one engine runs or talks to. Embed and rerank go
// through the registry and start in the background; the extractor and the reader
// start on demand on the calling thread. Idle unloading and least-recently-used
// eviction (to make room for a role the RAM gate refused) live here too.
//
// Owns the registry (ModelRegistry, with models_lock), the generative servers' state
// (GenServers, with extractor_lock), both declared here before the class, and the
// embedder and reranker seams. Reads the engine's clock and seams (model completion,
// spawn, admission, idle spans) by reference; counts its background starts in the
// engine's DetachedThreads.
//
// Locks: registry().models_lock and servers().extractor_lock are plain mutexes; no
// path holds both or takes one it holds. Every method is safe for concurrent use.
#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/detached_threads.hpp"
#include "engine/seams.hpp"
#include "models/capability.hpp"
#include "models/genclient.hpp"

namespace ostrel::engine {

// ---- The registry ----------------------------------------------------------------------
// The engine's records of the model servers it manages per role ("embed", "rerank",
// and "extractor" for its admission refusal only).
//
// A record is created empty on the first request for its role and never removed.
// Each single read or write of a record is indivisible (a short private lock, never
// held across I/O); a sequence of them is not, and the last writer wins. The start
// decision and the recording of a start's result additionally take models_lock.

// One role's server. Times are readings of the engine's monotonic clock in seconds.
struct ModelServerState {
  genclient::ServerHandle proc;    // the local server this engine started; null: none
  std::optional<std::string> url;  // its base URL
  bool ok = false;                 // verdict of the last probe of an external server
  double next = 0.0;               // external: next probe; local: earliest next start
  double hnext = 0.0;              // next health probe of a running local server
  std::optional<double> last_use;  // last non-observing request
  bool loading = false;            // a background start is running
  std::string gate_reason;         // last RAM refusal; empty once admitted
  std::string failure;  // why its server last failed to start or ended, one line; "" once up

  // proc is set and has no exit status yet.
  bool alive() const;
};

class ModelRegistry {
 public:
  // A copy of the role's record, creating an empty one when absent.
  ModelServerState get(const std::string& role);
  // A copy, or nullopt when the role has no record (creates nothing).
  std::optional<ModelServerState> find(const std::string& role) const;
  // Runs fn on the role's record (created when absent) as one indivisible change.
  // fn must not block or call back into the registry.
  void update(const std::string& role, const std::function<void(ModelServerState&)>& fn);
  // Roles in name order with copies of their records.
  std::vector<std::pair<std::string, ModelServerState>> snapshot() const;

  // The engine's _models_lock: held for the start decision and for recording a
  // start's result, never across a probe, a start, an eviction or a sleep.
  std::mutex models_lock;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ModelServerState> records_;  // Guarded by mu_
};

// ---- The generative servers ------------------------------------------------------------
// The engine's state of its two generative model servers, the extractor and the
// reader, which start on demand on the calling thread.
//
// Two locks: extractor_lock serialises the starts of both servers and is held through
// a start's health wait (up to the spawn limit); mu guards the fields below for a few
// instructions at a time and is never held across I/O, a kill or a start. So a lookup
// of a running server, a release, an idle check or the eviction scan never waits for
// a start. Order: extractor_lock before mu; never the other way.

struct GenServers {
  // The engine's _extractor_lock.
  std::mutex extractor_lock;

  mutable std::mutex mu;
  std::optional<genclient::Spawned> extractor;  // Guarded by mu
  std::optional<genclient::Spawned> reader;     // Guarded by mu
  // Extractor completions in flight; never below 0. Guarded by mu.
  int llm_inflight = 0;

  // Stamps of the engine's monotonic clock, read without a lock by the eviction scan.
  std::atomic<double> extractor_last_use{0.0};
  // NaN while unset; a reader of an unset stamp uses the current time.
  std::atomic<double> reader_last_use{std::nan("")};
  // Questions waiting on the reader: a count, so one question ending never marks the
  // reader idle while another still waits on it.
  std::atomic<int> reader_busy{0};

  // Copies taken under mu; null when the server is not set.
  genclient::ServerHandle extractor_handle() const {
    std::lock_guard lk(mu);
    return extractor ? extractor->proc : nullptr;
  }
  genclient::ServerHandle reader_handle() const {
    std::lock_guard lk(mu);
    return reader ? reader->proc : nullptr;
  }
  int inflight() const {
    std::lock_guard lk(mu);
    return llm_inflight;
  }
};

class ModelServers {
 public:
  // flush_warm: what runs before an idle extractor is unloaded (the engine's warm
  // reflection flush), with no lock of this class held.
  ModelServers(const genclient::Clock& clock, const Seams& seams, DetachedThreads& threads,
               std::function<void()> flush_warm);
  ModelServers(const ModelServers&) = delete;
  ModelServers& operator=(const ModelServers&) = delete;

  // ---- Seams ---------------------------------------------------------------------------
  // When set, ensure_embedder/ensure_reranker return these instead of a server client.
  EmbedFn embedder;
  RerankFn reranker;

  // ---- What a start needs ----------------------------------------------------------------
  // What a start of role's server ("embed", "rerank", "extractor", "reader") would run:
  // the program (OSTREL_LLM_BIN, a bare name looked up on PATH) and the role's model
  // file. missing: why no start can happen, for the user: the program not found (under
  // which name), no model file (at which path), no setting; "" when both are there.
  // Reads the environment and the file system afresh. Never throws.
  struct StartFiles {
    std::string bin, gguf, missing;
  };
  static StartFiles start_files(const std::string& role);
  // Each role that can neither reach a server through its URL variable nor start one,
  // with start_files' missing, in the order embed, rerank, extractor, reader.
  static std::vector<std::pair<std::string, std::string>> missing_roles();
  // Why role's server is not serving, for a reply that failed for lack of it: an
  // external server that failed its probe, what start_files misses, why the last start
  // failed, the memory gate's refusal, or a start under way; "" when none is known.
  std::string unavailable_reason(const std::string& role);
  // unavailable_reason("extractor"), or that none runs when no reason is known.
  std::string extractor_missing();

  // ---- Registry (embed, rerank) ----------------------------------------------------------
  // Base URL of a working server for role, or nullopt now; never blocks on a start (a
  // start runs on a thread of its own). observe: only report what is up, change nothing.
  // The role's model file is weightpull::role_model(role).
  std::optional<std::string> model_url(const std::string& role, const char* url_env,
                                       const std::vector<std::string>& args, bool observe = false);
  // Kills every running server recorded in the registry (not the extractor or reader).
  void kill_owned_models();
  ModelRegistry& registry() { return registry_; }

  // ---- Embedder and reranker -------------------------------------------------------------
  // A callable bound to the current server's URL (ask again for each piece of work), the
  // override when set, or null while no server is usable.
  EmbedFn ensure_embedder(bool observe = false);
  RerankFn ensure_reranker(bool observe = false);
  bool has_embedder(bool observe = false) { return static_cast<bool>(ensure_embedder(observe)); }
  bool has_reranker(bool observe = false) { return static_cast<bool>(ensure_reranker(observe)); }

  // ---- Extractor and reader ----------------------------------------------------------------
  // The extractor's base URL (OSTREL_LLM_URL, or the engine's own server, started when
  // spawn), or nullopt. hold: count one request in flight, which keeps the extractor
  // loaded until release_extractor() (extractor_complete releases its own). A running server is
  // found without waiting; with spawn, a caller may wait for a start (its own or another's) up to
  // the start's limit; without spawn it never waits and gets nullopt while a start runs.
  std::optional<std::string> extractor_url(bool spawn, bool hold = false);
  // Ends one hold of extractor_url and stamps the extractor's last use.
  void release_extractor();
  // One completion on the extractor: nullopt when no extractor or on any failure, and
  // then *failure (when given) says why in one line: what the extractor lacks, or the
  // server's own word on its error. timeout: EXTRACT_TIMEOUT_SEC when nullopt;
  // max_tokens: 800 when nullopt or 0.
  std::optional<std::string> extractor_complete(const std::string& prompt, bool spawn,
                                                std::optional<double> timeout = std::nullopt,
                                                std::optional<int> max_tokens = std::nullopt,
                                                std::string* failure = nullptr);
  // Whether an extractor can answer now without a start.
  bool extractor_warm();
  // The reader's base URL, starting it when needed (blocks up to the start's limit).
  std::optional<std::string> reader_url();
  // Marks a question waiting on the reader for its lifetime, then stamps the reader's
  // last use. A busy reader is never unloaded nor evicted.
  class ReaderUse {
   public:
    explicit ReaderUse(ModelServers& m);
    ~ReaderUse();
    ReaderUse(const ReaderUse&) = delete;
    ReaderUse& operator=(const ReaderUse&) = delete;

   private:
    ModelServers& m_;
  };
  GenServers& servers() { return servers_; }

  // ---- Idle unloading and eviction ---------------------------------------------------------
  // The reader's idle check (idle loop).
  void unload_models_if_idle();
  // The extractor's idle check; force: kill at once, silently.
  void unload_extractor_if_idle(double idle_sec, bool force = false);
  // Stops the least recently used idle server of a role ranked after requester.
  bool evict_idle_lru(const std::string& requester);

 private:
  double monotonic() const { return clock_.monotonic(); }
  // The start of one embed or rerank server, on its own thread.
  void background_start(const std::string& role, const StartFiles& files,
                        const std::vector<std::string>& args);
  // The RAM gate's verdict for role's model file; any error admits.
  capability::RoleAdmission admit(const std::string& role, const std::string& gguf);
  // admit, stopping up to two idle servers of later roles (0.5 s apart) while refused.
  // Records the refusal text in role's gate_reason (empty once admitted) and writes it
  // when it changed. Returns whether role may load.
  bool admit_making_room(const std::string& role, const std::string& gguf);
  // Logs that role's server ended on its own, with its exit status and the first line
  // of its standard error, and records that as the role's failure.
  void report_exit(const std::string& role, genclient::ServerProcess& proc);
  // spawn_llm_server for role, recording why a start failed (or that it ran) in the
  // role's registry record.
  std::optional<genclient::Spawned> start_server(const std::string& role, const StartFiles& files,
                                                 const std::vector<std::string>& args);

  const genclient::Clock& clock_;
  const Seams& seams_;
  DetachedThreads& threads_;
  const std::function<void()> flush_warm_;

  ModelRegistry registry_;
  GenServers servers_;
};

}  // namespace ostrel::engine
