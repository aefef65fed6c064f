// The server process: start-up, the accept loop, shutdown, the background loops and
// the program entry.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "engine/constants.hpp"
#include "models/genclient.hpp"
#include "platform/conduit.hpp"
#include "server/process_entry.hpp"
#include "server/recalld.hpp"
#include "server/signals.hpp"
#include "server/warmup.hpp"

namespace ostrel::recalld {

namespace {

// A connection reader with every slot taken looks again this often for one set free.
constexpr double WAITING_FULL_RECHECK_SEC = 0.05;

// Gives the memory the allocator holds free back to the system.
void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Ends the process at once, without exit handlers or waiting for any thread.
[[noreturn]] void exit_now() {
  std::fflush(nullptr);
  std::_Exit(0);
}

// What reap_orphans runs instead of the real reaper; empty for the real one.
std::function<void()>& orphan_reaper() {
  static std::function<void()> reap;
  return reap;
}

}  // namespace

void reap_orphans() {
  if (const std::function<void()>& reap = orphan_reaper()) {
    reap();
    return;
  }
  genclient::reap_orphaned_llm(genclient::llm_program().path);
}

void set_orphan_reaper(std::function<void()> reap) { orphan_reaper() = std::move(reap); }

struct Server::Core : std::enable_shared_from_this<Core> {
  Core(engine::MemoryEngine& e, std::string path, Timings t, ExitFn fn)
      : engine(e), sock_path(std::move(path)), timings(t), exit_fn(std::move(fn)) {}

  engine::MemoryEngine& engine;
  const std::string sock_path;
  const Timings timings;
  const ExitFn exit_fn;
  std::optional<ipc::Listener> listener;  // set by listen() before any thread starts
  std::atomic<bool> listening{false};
  // A byte on the first end wakes the reader thread for replies handed to it; set by
  // listen() before any thread starts.
  std::optional<std::pair<ipc::Connection, ipc::Connection>> wake;

  std::mutex mu;
  // Announces the end of stopping, of accepting and of each thread.
  std::condition_variable cv;
  // Wakes idle workers for a queued request and when the server stops.
  std::condition_variable work_cv;
  bool stopping = false;      // the server is being destroyed; guarded by mu
  bool accept_ended = false;  // accepting failed or close() was called; guarded by mu
  int threads = 0;            // worker and loop threads running; guarded by mu
  int workers = 0;            // Guarded by mu
  int idle = 0;               // workers waiting for a request; guarded by mu
  // Complete requests waiting for a worker.
  std::deque<IncomingRequest> queue;  // Guarded by mu
  // Connections being served, for the destructor to close.
  std::unordered_set<std::shared_ptr<ipc::Connection>> open;  // Guarded by mu
  // Replies the client has not taken whole yet, for the reader thread to send.
  std::vector<OutgoingReply> handed;  // Guarded by mu
  // The reader thread sends no more replies: each worker sends the rest of its own.
  bool writers_ended = false;  // Guarded by mu
  // Memory was freed since the allocator last gave some back: a request was served or
  // a worker ended (taking its thread's caches with it); guarded by mu.
  bool trim_due = false;
  Clock::time_point last_freed;  // Guarded by mu
  Clock::time_point last_trim;   // Guarded by mu
  bool served = false;           // a request has been served; guarded by mu
  std::atomic<int> active{0};

  // Runs (this->*body)() on a detached thread that holds this Core; false when no
  // thread could be started.
  bool start_thread(void (Core::*body)());
  // Counts one more worker and starts it; false (and not counted) when it could not.
  bool start_worker();
  void worker();
  // Notes that memory was freed, for an idle worker to give back. REQUIRES: mu held.
  void freed() {
    trim_due = true;
    last_freed = Clock::now();
  }
  // Gives the free memory back now; lk (on mu) is released meanwhile.
  void trim(std::unique_lock<std::mutex>& lk) {
    trim_due = false;
    last_trim = Clock::now();
    lk.unlock();
    release_free_memory();
    lk.lock();
  }
  // The reader stage: accepts connections and reads their requests until accepting
  // ends; then closes the connections still being read.
  void read_requests();
  // Accepts the clients waiting at the endpoint (at most `room`) into reading; false
  // once the endpoint can no longer accept.
  bool accept_waiting(std::vector<IncomingRequest>& reading, size_t room);
  // Moves the complete requests of reading to the workers; those whose reading failed
  // need none and are answered at once.
  void hand_over(std::vector<IncomingRequest>& reading);
  // Closes the connection of a reply sent whole, or has the reader thread send the rest
  // (this thread, once the reader thread has ended).
  void deliver(OutgoingReply out);
  void wake_reader();
  // Sends what the clients of writing take and closes the connections of the replies
  // done.
  void send_replies(std::vector<OutgoingReply>& writing, const std::vector<size_t>& ready);
  // Sends the replies still due once accepting has ended, until they are done or the
  // server stops.
  void flush_replies(std::vector<OutgoingReply>& writing);
  // Reads the wake-up bytes that have arrived.
  void drain_wake();
  // Waits sec seconds; false once the server is being destroyed.
  bool wait(double sec);
  // Waits until the first request has been served or START_SETTLE_SEC has passed;
  // false once the server is being destroyed.
  bool settle();
  void shutdown();
  void disabled_watch();
  void warm_retrieval();
  void warm();
  void consolidation_loop();
  void extractor_idle_loop();
  void parent_death_watch();
  void start_loop_threads();
  void start_warm_workers();
};

Server::Server(engine::MemoryEngine& engine, std::string sock_path, Timings timings, ExitFn exit_fn)
    : core_(std::make_shared<Core>(engine, std::move(sock_path), timings, std::move(exit_fn))) {}

Server::~Server() {
  Core& c = *core_;
  std::vector<std::shared_ptr<ipc::Connection>> open;
  {
    std::lock_guard lk(c.mu);
    c.stopping = true;
    open.assign(c.open.begin(), c.open.end());
    // Requests no worker took close unanswered.
    for (IncomingRequest& req : c.queue) open.push_back(req.conn);
    c.active -= static_cast<int>(c.queue.size());
    c.queue.clear();
  }
  c.cv.notify_all();
  c.work_cv.notify_all();
  c.wake_reader();
  close();
  // Wakes every read and send; the watcher of an "ask" sees its client gone and
  // cancels the question.
  for (const auto& conn : open) conn->close();
  std::unique_lock lk(c.mu);
  if (!c.cv.wait_for(lk, std::chrono::duration<double>(c.timings.shutdown_grace),
                     [&] { return c.threads == 0; })) {
    diagf("server stopped with %d thread(s) still busy; they finish on their own", c.threads);
  }
}

const std::string& Server::sock_path() const { return core_->sock_path; }
const Timings& Server::timings() const { return core_->timings; }
int Server::active_connections() const { return core_->active.load(); }

void Server::listen() {
  core_->listener.emplace(conduit::listen(core_->sock_path, LISTEN_BACKLOG));
  core_->listening = true;
  core_->wake.emplace(ipc::connection_pair());
  core_->wake->first.settimeout(0.0);
}

void Server::close() {
  Core& c = *core_;
  if (c.listener) c.listener->close();
  {
    std::lock_guard lk(c.mu);
    c.accept_ended = true;
  }
  c.cv.notify_all();
  c.work_cv.notify_all();
}

void Server::shutdown() { core_->shutdown(); }

bool Server::Core::wait(double sec) {
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, std::chrono::duration<double>(sec), [this] { return stopping; });
}

bool Server::Core::start_thread(void (Core::*body)()) {
  {
    std::lock_guard lk(mu);
    ++threads;
  }
  try {
    std::thread([self = shared_from_this(), body] {
      try {
        ((*self).*body)();
      } catch (...) {
        // Each loop guards its own passes; this only keeps a stray error from ending the
        // process.
      }
      std::lock_guard lk(self->mu);
      --self->threads;
      self->cv.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    diagf("thread not started: %s", e.what());
    std::lock_guard lk(mu);
    --threads;
    cv.notify_all();
    return false;
  }
}

bool Server::Core::start_worker() {
  {
    std::lock_guard lk(mu);
    ++workers;
  }
  if (start_thread(&Core::worker)) return true;
  std::lock_guard lk(mu);
  --workers;
  return false;
}

void Server::Core::worker() {
  std::unique_lock lk(mu);
  for (;;) {
    auto wake = [this] { return !queue.empty() || stopping || accept_ended; };
    auto idle_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(WORKER_IDLE_SEC));
    while (!wake()) {
      const auto trim_at = last_freed + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(MEMORY_TRIM_IDLE_SEC));
      ++idle;
      work_cv.wait_until(lk, trim_due ? std::min(idle_until, trim_at) : idle_until, wake);
      --idle;
      if (wake()) break;
      const auto now = Clock::now();
      if (trim_due && now >= trim_at) {
        // A burst leaves most of its memory free but kept in the allocator's per-thread
        // arenas; a quiet moment is the time to give it back.
        trim(lk);
        continue;
      }
      if (now < idle_until) continue;
      if (workers > CONNECTION_WORKERS_WARM) {
        --workers;
        freed();
        work_cv.notify_all();  // an idle worker gives the memory back
        return;
      }
      idle_until = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(WORKER_IDLE_SEC));
    }
    if (stopping || queue.empty()) {
      --workers;
      return;
    }
    IncomingRequest req = std::move(queue.front());
    queue.pop_front();
    open.insert(req.conn);
    lk.unlock();
    deliver(handle_conn(req, engine));
    lk.lock();
    open.erase(req.conn);
    freed();
    served = true;
    cv.notify_all();
    // A steady load has no quiet moment: without this the arenas keep what each request
    // freed, and the process grows for as long as the load lasts.
    if (last_freed - last_trim >= std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(MEMORY_TRIM_BUSY_SEC))) {
      trim(lk);
    }
  }
}

bool Server::Core::settle() {
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::duration<double>(START_SETTLE_SEC),
              [this] { return served || stopping; });
  return !stopping;
}

namespace {

// How long the reader thread may wait: until the first request expires or the first
// reply stalls, and no longer than WAITING_FULL_RECHECK_SEC with every slot taken.
std::optional<double> wait_limit(const std::vector<IncomingRequest>& reading,
                                 const std::vector<OutgoingReply>& writing, bool full) {
  std::optional<Clock::time_point> until;
  auto sooner = [&until](Clock::time_point t) { until = std::min(t, until.value_or(t)); };
  for (const IncomingRequest& req : reading) sooner(expiry(req, full));
  for (const OutgoingReply& out : writing) sooner(out.stall_deadline);
  std::optional<double> timeout;
  if (until) timeout = std::max(0.0, std::chrono::duration<double>(*until - Clock::now()).count());
  // Full: look again shortly for a worker having taken a request.
  if (full)
    timeout = std::min(timeout.value_or(WAITING_FULL_RECHECK_SEC), WAITING_FULL_RECHECK_SEC);
  return timeout;
}

}  // namespace

void Server::Core::read_requests() {
  std::vector<IncomingRequest> reading;
  std::vector<OutgoingReply> writing;
  std::vector<ipc::Connection*> readers;
  std::vector<ipc::Connection*> writers;
  for (;;) {
    size_t waiting = reading.size();
    {
      std::lock_guard lk(mu);
      if (stopping || accept_ended) break;
      waiting += queue.size();
      for (OutgoingReply& out : handed) writing.push_back(std::move(out));
      handed.clear();
    }
    const size_t room = waiting < CONNECTIONS_WAITING_MAX ? CONNECTIONS_WAITING_MAX - waiting : 0;
    const bool full = room == 0;
    readers.clear();
    for (const IncomingRequest& req : reading) readers.push_back(req.conn.get());
    readers.push_back(&wake->first);
    writers.clear();
    for (const OutgoingReply& out : writing) writers.push_back(out.conn.get());
    ipc::Readiness ready;
    try {
      ready = ipc::wait_ready(full ? nullptr : &*listener, readers, writers,
                              wait_limit(reading, writing, full));
    } catch (const std::system_error& e) {
      diagf("waiting for requests: %s", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    for (size_t i : ready.conns) {
      if (i < reading.size()) {
        read_available(reading[i]);
      } else {
        drain_wake();
      }
    }
    send_replies(writing, ready.writable);
    const auto now = Clock::now();
    for (IncomingRequest& req : reading) expire(req, now, full);
    const bool accepting = !ready.listener || accept_waiting(reading, room);
    hand_over(reading);
    if (!accepting) {
      std::lock_guard lk(mu);
      accept_ended = true;
      cv.notify_all();
      work_cv.notify_all();
      break;
    }
  }
  for (IncomingRequest& req : reading) req.conn->close();
  active -= static_cast<int>(reading.size());
  flush_replies(writing);
  std::lock_guard lk(mu);
  cv.notify_all();
}

void Server::Core::drain_wake() {
  try {
    wake->first.recv(4096);
  } catch (const std::system_error&) {
    // Nothing left to drain.
  }
}

void Server::Core::wake_reader() {
  if (!wake) return;
  try {
    wake->second.send_some("w");
  } catch (const std::system_error&) {
    // A full pipe wakes the reader all the same.
  }
}

void Server::Core::deliver(OutgoingReply out) {
  if (!out.done) {
    {
      std::lock_guard lk(mu);
      if (!writers_ended) {
        handed.push_back(std::move(out));
        out.done = true;  // moved from: the reader thread owns the reply now
      }
    }
    if (out.done) {
      wake_reader();
      return;
    }
    send_rest(out);
  }
  out.conn->close();
  --active;
}

void Server::Core::send_replies(std::vector<OutgoingReply>& writing,
                                const std::vector<size_t>& ready) {
  const auto now = Clock::now();
  for (size_t i : ready) send_available(writing[i], now);
  // A stalled reply is cut, its connection closed.
  for (OutgoingReply& out : writing) {
    if (!out.done && now >= out.stall_deadline) send_available(out, now);
  }
  auto first_done = std::stable_partition(writing.begin(), writing.end(),
                                          [](const OutgoingReply& out) { return !out.done; });
  for (auto it = first_done; it != writing.end(); ++it) it->conn->close();
  active -= static_cast<int>(writing.end() - first_done);
  writing.erase(first_done, writing.end());
}

void Server::Core::flush_replies(std::vector<OutgoingReply>& writing) {
  {
    std::lock_guard lk(mu);
    writers_ended = true;
    for (OutgoingReply& out : handed) writing.push_back(std::move(out));
    handed.clear();
  }
  std::vector<ipc::Connection*> writers;
  while (!writing.empty()) {
    {
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    writers.clear();
    for (const OutgoingReply& out : writing) writers.push_back(out.conn.get());
    ipc::Readiness ready;
    try {
      ready = ipc::wait_ready(nullptr, {&wake->first}, writers, wait_limit({}, writing, false));
    } catch (const std::system_error& e) {
      diagf("sending replies: %s", e.what());
      break;
    }
    if (!ready.conns.empty()) drain_wake();
    send_replies(writing, ready.writable);
  }
  for (OutgoingReply& out : writing) out.conn->close();
  active -= static_cast<int>(writing.size());
  writing.clear();
}

bool Server::Core::accept_waiting(std::vector<IncomingRequest>& reading, size_t room) {
  for (; room > 0; --room) {
    std::optional<ipc::Connection> raw;
    try {
      raw = conduit::accept(*listener, sock_path, 0.0);
    } catch (const std::system_error&) {
      return false;
    }
    // Nothing: no client left, a transient error or a refused peer.
    if (!raw) return true;
    ++active;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(READ_TIMEOUT_SEC));
    reading.emplace_back(std::make_shared<ipc::Connection>(std::move(*raw)), deadline);
    // The request is usually there already.
    read_available(reading.back());
  }
  return true;
}

void Server::Core::hand_over(std::vector<IncomingRequest>& reading) {
  auto first_done = std::stable_partition(reading.begin(), reading.end(),
                                          [](const IncomingRequest& req) { return !req.complete; });
  auto first_failed = std::stable_partition(first_done, reading.end(),
                                            [](const IncomingRequest& req) { return !req.error; });
  for (auto it = first_failed; it != reading.end(); ++it) deliver(reading_failed(*it));
  reading.erase(first_failed, reading.end());
  if (first_done == reading.end()) return;
  int start = 0;
  {
    std::lock_guard lk(mu);
    if (stopping) {
      for (auto it = first_done; it != reading.end(); ++it) it->conn->close();
      active -= static_cast<int>(reading.end() - first_done);
      reading.erase(first_done, reading.end());
      return;
    }
    for (auto it = first_done; it != reading.end(); ++it) {
      queue.push_back(std::move(*it));
      work_cv.notify_one();
    }
    // Each request an idle worker does not take gets a new worker, up to the maximum.
    start = std::min(static_cast<int>(queue.size()) - idle, CONNECTION_WORKERS_MAX - workers);
  }
  reading.erase(first_done, reading.end());
  int started = 0;
  for (int i = 0; i < start; ++i) started += start_worker() ? 1 : 0;
  if (started > 0) return;
  std::unique_lock lk(mu);
  if (workers > 0) return;
  // No thread to spare: serve on this one.
  while (!queue.empty() && !stopping) {
    IncomingRequest req = std::move(queue.front());
    queue.pop_front();
    lk.unlock();
    deliver(handle_conn(req, engine));
    lk.lock();
    served = true;
    cv.notify_all();
  }
}

// Threads are started from threads of their own, off the caller's path, and after the
// first reply: each start changes the process's memory map, which stalls every other
// thread's page faults, and a fresh process faults in its code as it first runs it, so
// a dozen starts beside the first request cost more than the rest of starting the server.
void Server::start_loops() { core_->start_thread(&Core::start_loop_threads); }

void Server::Core::start_loop_threads() {
  if (!settle()) return;
  for (auto body : {&Core::disabled_watch, &Core::consolidation_loop, &Core::extractor_idle_loop,
                    &Core::warm_retrieval, &Core::parent_death_watch, &Core::warm}) {
    start_thread(body);
  }
}

void Server::Core::start_warm_workers() {
  if (!settle()) return;
  for (int i = 0; i < CONNECTION_WORKERS_WARM; ++i) {
    {
      std::lock_guard lk(mu);
      // A request may have started workers already.
      if (stopping || workers >= CONNECTION_WORKERS_WARM) return;
    }
    start_worker();
  }
}

void Server::accept_loop() {
  // Holds the core: the destructor may run before this thread leaves.
  const std::shared_ptr<Core> core = core_;
  core->start_thread(&Core::start_warm_workers);
  core->read_requests();
}

void Server::Core::shutdown() {
  try {
    genclient::kill_spawned_llms_for_exit();
  } catch (...) {
    // Never stands between a shutdown and the end of the process.
  }
  if (listening) conduit::cleanup(sock_path);
  if (exit_fn) {
    exit_fn();
  } else {
    exit_now();
  }
}

// ---- Loops ---------------------------------------------------------------------------------

void Server::Core::disabled_watch() {
  while (wait(timings.switch_watch)) {
    try {
      if (memory_disabled()) {
        diag("master switch off — freeing model servers + exiting");
        shutdown();
      }
    } catch (const std::exception& e) {
      diagf("master switch watch: %s", e.what());
    }
  }
}

void Server::Core::warm_retrieval() {
  for (;;) {
    double pause = timings.warm_retry;
    try {
      if (memory_disabled()) {
        genclient::kill_spawned_llms();
        pause = timings.warm_disabled;
      } else if (engine.models().has_embedder(true) && engine.models().has_reranker(true)) {
        pause = timings.warm_up;
      } else {
        // Either may start its server in the background; this pass still counts as down.
        engine.models().has_embedder();
        engine.models().has_reranker();
      }
    } catch (const std::exception& e) {
      diagf("warm retrieval: %s", e.what());
    }
    if (!wait(pause)) return;
  }
}

void Server::Core::warm() {
  try {
    // Once per start, after the endpoint listens: the scan never delays the first reply.
    reap_orphans();
    if (memory_disabled()) return;
    // Said once, at start (and in the status): without a server a role is offline, and
    // its requests say so only in their replies.
    for (const auto& [role, why] : engine::ModelServers::missing_roles()) {
      diagf("%s model server cannot start: %s", role.c_str(), why.c_str());
    }
    engine.models().ensure_embedder();
    engine.models().ensure_reranker();
  } catch (const std::exception& e) {
    diagf("warm-up: %s", e.what());
  }
}

void Server::Core::consolidation_loop() {
  while (wait(timings.consolidate)) {
    try {
      if (engine.seen_roots.empty()) continue;
      const Json counters = engine.consolidate_all();
      diagf("consolidated %s", counters_text(counters).c_str());
    } catch (const std::exception& e) {
      diagf("consolidation: %s", e.what());
    }
  }
}

void Server::Core::extractor_idle_loop() {
  while (wait(timings.idle_check)) {
    try {
      engine.models().unload_extractor_if_idle(timings.extractor_idle);
      engine.models().unload_models_if_idle();
    } catch (const std::exception& e) {
      diagf("idle unload: %s", e.what());
    }
  }
}

void Server::Core::parent_death_watch() {
  if (env::is_set("OSTREL_NO_PARENT_WATCH")) return;
  const long initial = static_cast<long>(::getppid());
  while (wait(timings.parent_watch)) {
    if (!parent_gone(initial, static_cast<long>(::getppid()))) continue;
    // Nobody is left to use the models: stop every one this process started, the
    // reader included, so none outlives the server.
    genclient::kill_spawned_llms_for_exit();
    try {
      engine.models().unload_extractor_if_idle(0, true);
    } catch (...) {
    }
    try {
      engine.models().kill_owned_models();
    } catch (...) {
    }
    try {
      reap_orphans();
    } catch (...) {
    }
    // The endpoint stays: a successor replaces a stale one.
    if (exit_fn) {
      exit_fn();
      return;
    }
    exit_now();
  }
}

std::string counters_text(const Json& counters) {
  std::string out = "{";
  for (const char* key : {"scopes", "merged", "pruned", "reinforced", "decayed", "insights"}) {
    if (out.size() > 1) out += ", ";
    out += "'" + std::string(key) + "': " + std::to_string(json::get_int(counters, key, 0));
  }
  return out + "}";
}

bool parent_gone(long initial_ppid, long current_ppid) {
  return current_ppid == 1 || current_ppid != initial_ppid;
}

// ---- Program entry -------------------------------------------------------------------------

namespace {

// The running server, for the signal watcher; set once it is built.
std::atomic<Server*> g_server{nullptr};

void shut_down_on_signal(int sig) {
  if (Server* s = g_server.load()) {
    s->shutdown();
  } else {
    stop_models_and_exit(sig);
  }
}

// Caps the allocator's arenas before any thread starts, unless the user set a number.
// glibc gives a thread that finds the arenas busy one of its own, up to eight per core,
// and each arena keeps the peak of the requests served from it: a pool of workers under
// a steady load then holds many peaks at once. A few still spare the threads of a
// parallel load most of the waiting on each other's heaps.
void bound_arenas() {
#ifdef __GLIBC__
  if (env::is_set("MALLOC_ARENA_MAX") ||
      env::get_or("GLIBC_TUNABLES", "").find("glibc.malloc.arena_max") != std::string::npos) {
    return;
  }
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, std::clamp(cores, 2, MALLOC_ARENAS_MAX));
#endif
}

void serve(const std::string& sock_path, const std::string& models_dir) {
  // Both live until the process ends: detached threads use them to the last moment.
  auto* engine = new engine::MemoryEngine(models_dir);
  auto* server = new Server(*engine, sock_path);
  server->listen();
  g_server.store(server);
  set_graceful_exit([server] { server->shutdown(); });
  server->start_loops();
  diagf("listening on %s", sock_path.c_str());
  server->accept_loop();
}

}  // namespace

int main_entry(int argc, const char* const* argv) {
  bound_arenas();
  int status = 0;
  bool started = false;
  try {
    status = process_entry(
        argc, argv,
        [&](const std::string& sock, const std::string& models) {
          started = true;
          serve(sock, models);
        },
        shut_down_on_signal);
  } catch (const std::exception& e) {
    diagf("memory server failed: %s", e.what());
    status = 1;
  }
  if (!started) return status;
  // Serving ended (accepting failed) or start-up failed part-way: threads may still run,
  // so the process ends here, after stopping what it spawned.
  genclient::kill_spawned_llms_for_exit();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostrel::recalld
