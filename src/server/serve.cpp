// The server process: start-up, the accept loop, shutdown, the background loops and
// the program entry.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "engine/signals.hpp"
#include "models/genclient.hpp"
#include "platform/conduit.hpp"
#include "server/recalld.hpp"

namespace ostrel::recalld {

namespace {

// Ends the process at once, without exit handlers or waiting for any thread.
[[noreturn]] void exit_now() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

struct Server::Core : std::enable_shared_from_this<Core> {
  Core(engine::MemoryEngine& e, std::string path, Timings t, ExitFn fn)
      : engine(e), sock_path(std::move(path)), timings(t), exit_fn(std::move(fn)) {}

  engine::MemoryEngine& engine;
  const std::string sock_path;
  const Timings timings;
  const ExitFn exit_fn;
  std::optional<ipc::Listener> listener;  // set by listen() before any thread starts
  std::atomic<bool> listening{false};

  std::mutex mu;
  // Announces the end of stopping, of accepting and of each thread.
  std::condition_variable cv;
  // Hands the turn at the endpoint to a waiting worker.
  std::condition_variable turn_cv;
  bool stopping = false;      // the server is being destroyed; guarded by mu
  bool accept_ended = false;  // accepting failed or close() was called; guarded by mu
  int threads = 0;            // worker and loop threads running; guarded by mu
  int workers = 0;            // Guarded by mu
  int waiting = 0;            // workers waiting for their turn; guarded by mu
  bool turn_taken = false;    // a worker waits on the endpoint; guarded by mu
  // Connections being served, for the destructor to close.
  std::unordered_set<std::shared_ptr<ipc::Connection>> open;  // Guarded by mu
  std::atomic<int> active{0};

  // Runs (this->*body)() on a detached thread that holds this Core; false when no
  // thread could be started.
  bool start_thread(void (Core::*body)());
  // Counts one more worker and starts it; false (and not counted) when it could not.
  bool start_worker();
  void worker();
  // Waits sec seconds; false once the server is being destroyed.
  bool wait(double sec);
  void shutdown();
  void disabled_watch();
  void warm_retrieval();
  void warm();
  void consolidation_loop();
  void extractor_idle_loop();
  void parent_death_watch();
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
  }
  c.cv.notify_all();
  c.turn_cv.notify_all();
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
}

void Server::close() {
  Core& c = *core_;
  if (c.listener) c.listener->close();
  {
    std::lock_guard lk(c.mu);
    c.accept_ended = true;
  }
  c.cv.notify_all();
  c.turn_cv.notify_all();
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
    auto done = [this] { return stopping || accept_ended; };
    while (turn_taken && !done()) {
      ++waiting;
      const bool woken = turn_cv.wait_for(lk, std::chrono::duration<double>(WORKER_IDLE_SEC),
                                          [&] { return !turn_taken || done(); });
      --waiting;
      if (!woken && workers > CONNECTION_WORKERS_WARM) break;
    }
    if (turn_taken || done()) {
      --workers;
      return;
    }
    turn_taken = true;
    lk.unlock();
    std::optional<ipc::Connection> raw;
    bool failed = false;
    try {
      raw = conduit::accept(*listener, sock_path);
    } catch (const std::system_error&) {
      failed = true;  // the endpoint can no longer accept
    }
    lk.lock();
    turn_taken = false;
    if (failed) {
      accept_ended = true;
      cv.notify_all();
      turn_cv.notify_all();
      --workers;
      return;
    }
    // accept() returns nothing on a time-out, a transient error or a refused peer.
    if (!raw) continue;
    if (stopping) {
      --workers;
      return;  // the connection closes unserved
    }
    auto conn = std::make_shared<ipc::Connection>(std::move(*raw));
    open.insert(conn);
    ++active;
    // Someone must wait on the endpoint while this one serves.
    const bool grow = waiting == 0 && workers < CONNECTION_WORKERS_MAX;
    if (!grow) turn_cv.notify_one();
    lk.unlock();
    // Without a new worker the next connection waits for the first one to finish.
    if (grow) start_worker();
    handle_conn(conn, engine);
    lk.lock();
    open.erase(conn);
    --active;
    cv.notify_all();
  }
}

void Server::start_loops() {
  Core& c = *core_;
  for (auto body : {&Core::disabled_watch, &Core::consolidation_loop, &Core::extractor_idle_loop,
                    &Core::warm_retrieval, &Core::parent_death_watch, &Core::warm}) {
    c.start_thread(body);
  }
}

void Server::accept_loop() {
  Core& c = *core_;
  int started = 0;
  for (int i = 0; i < CONNECTION_WORKERS_WARM; ++i) started += c.start_worker() ? 1 : 0;
  if (started == 0) {
    // No thread to spare: serve on this one.
    {
      std::lock_guard lk(c.mu);
      ++c.workers;
    }
    c.worker();
  }
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.accept_ended || c.stopping; });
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
      } else if (engine.has_embedder(true) && engine.has_reranker(true)) {
        pause = timings.warm_up;
      } else {
        // Either may start its server in the background; this pass still counts as down.
        engine.has_embedder();
        engine.has_reranker();
      }
    } catch (const std::exception& e) {
      diagf("warm retrieval: %s", e.what());
    }
    if (!wait(pause)) return;
  }
}

void Server::Core::warm() {
  try {
    genclient::reap_orphaned_llm(env::get_or("OSTREL_LLM_BIN", ""));
    if (memory_disabled()) return;
    engine.ensure_embedder();
    engine.ensure_reranker();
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
      engine.unload_extractor_if_idle(engine::EXTRACTOR_IDLE_SEC);
      engine.unload_models_if_idle();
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
      engine.unload_extractor_if_idle(0, true);
    } catch (...) {
    }
    try {
      engine.kill_owned_models();
    } catch (...) {
    }
    try {
      genclient::reap_orphaned_llm(env::get_or("OSTREL_LLM_BIN", ""));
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

void on_signal(int sig) {
  if (Server* s = g_server.load()) {
    s->shutdown();
  } else {
    engine::stop_models_and_exit(sig);
  }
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
  int status = 0;
  bool started = false;
  try {
    status = engine::process_entry(
        argc, argv,
        [&](const std::string& sock, const std::string& models) {
          started = true;
          serve(sock, models);
        },
        on_signal);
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
