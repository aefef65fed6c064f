// The server process: start-up, the accept loop, shutdown, the background loops and
// the program entry.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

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

Server::Server(engine::MemoryEngine& engine, std::string sock_path, Timings timings, ExitFn exit_fn)
    : engine_(engine),
      sock_path_(std::move(sock_path)),
      timings_(timings),
      exit_fn_(std::move(exit_fn)) {}

Server::~Server() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  close();
  for (std::thread& t : loops_) t.join();
  std::unique_lock lk(conn_mu_);
  conn_cv_.wait(lk, [this] { return active_.load() == 0; });
}

void Server::listen() {
  listener_.emplace(conduit::listen(sock_path_, LISTEN_BACKLOG));
  listening_ = true;
}

void Server::close() {
  if (listener_) listener_->close();
}

bool Server::wait(double sec) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, std::chrono::duration<double>(sec), [this] { return stopping_; });
}

void Server::spawn_loop(std::function<void()> body) {
  loops_.emplace_back([body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // Each loop guards its own passes; this only keeps a stray error from ending the
      // process.
    }
  });
}

void Server::start_loops() {
  spawn_loop([this] { disabled_watch(); });
  spawn_loop([this] { consolidation_loop(); });
  spawn_loop([this] { extractor_idle_loop(); });
  spawn_loop([this] { warm_retrieval(); });
  spawn_loop([this] { parent_death_watch(); });
  spawn_loop([this] { warm(); });
}

void Server::accept_loop() {
  for (;;) {
    std::optional<ipc::Connection> conn;
    try {
      conn = conduit::accept(*listener_, sock_path_);
    } catch (const std::system_error&) {
      return;  // the endpoint can no longer accept
    }
    if (conn) serve_connection(std::move(*conn));
  }
}

void Server::serve_connection(ipc::Connection raw) {
  auto conn = std::make_shared<ipc::Connection>(std::move(raw));
  ++active_;
  try {
    std::thread([this, conn] {
      handle_conn(conn, engine_);
      std::lock_guard lk(conn_mu_);
      --active_;
      conn_cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: this client gets no reply, the next ones may.
    diagf("connection dropped: %s", e.what());
    conn->close();
    std::lock_guard lk(conn_mu_);
    --active_;
    conn_cv_.notify_all();
  }
}

void Server::shutdown() {
  try {
    genclient::kill_spawned_llms();
  } catch (...) {
    // Never stands between a shutdown and the end of the process.
  }
  if (listening_) conduit::cleanup(sock_path_);
  if (exit_fn_) {
    exit_fn_();
  } else {
    exit_now();
  }
}

// ---- Loops ---------------------------------------------------------------------------------

void Server::disabled_watch() {
  while (wait(timings_.switch_watch)) {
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

void Server::warm_retrieval() {
  for (;;) {
    double pause = timings_.warm_retry;
    try {
      if (memory_disabled()) {
        genclient::kill_spawned_llms();
        pause = timings_.warm_disabled;
      } else if (engine_.has_embedder(true) && engine_.has_reranker(true)) {
        pause = timings_.warm_up;
      } else {
        // Either may start its server in the background; this pass still counts as down.
        engine_.has_embedder();
        engine_.has_reranker();
      }
    } catch (const std::exception& e) {
      diagf("warm retrieval: %s", e.what());
    }
    if (!wait(pause)) return;
  }
}

void Server::warm() {
  try {
    genclient::reap_orphaned_llm(env::get_or("OSTREL_LLM_BIN", ""));
    if (memory_disabled()) return;
    engine_.ensure_embedder();
    engine_.ensure_reranker();
  } catch (const std::exception& e) {
    diagf("warm-up: %s", e.what());
  }
}

void Server::consolidation_loop() {
  while (wait(timings_.consolidate)) {
    try {
      if (engine_.seen_roots.empty()) continue;
      const Json counters = engine_.consolidate_all();
      diagf("consolidated %s", counters_text(counters).c_str());
    } catch (const std::exception& e) {
      diagf("consolidation: %s", e.what());
    }
  }
}

void Server::extractor_idle_loop() {
  while (wait(timings_.idle_check)) {
    try {
      engine_.unload_extractor_if_idle(engine::EXTRACTOR_IDLE_SEC);
      engine_.unload_models_if_idle();
    } catch (const std::exception& e) {
      diagf("idle unload: %s", e.what());
    }
  }
}

void Server::parent_death_watch() {
  if (env::is_set("OSTREL_NO_PARENT_WATCH")) return;
  const long initial = static_cast<long>(::getppid());
  while (wait(timings_.parent_watch)) {
    if (!parent_gone(initial, static_cast<long>(::getppid()))) continue;
    // Nobody is left to use the models: stop every one this process started, the
    // reader included, so none outlives the server.
    try {
      engine_.unload_extractor_if_idle(0, true);
    } catch (...) {
    }
    try {
      engine_.kill_owned_models();
      genclient::kill_spawned_llms();
    } catch (...) {
    }
    try {
      genclient::reap_orphaned_llm(env::get_or("OSTREL_LLM_BIN", ""));
    } catch (...) {
    }
    // The endpoint stays: a successor replaces a stale one.
    if (exit_fn_) {
      exit_fn_();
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
  genclient::kill_spawned_llms();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostrel::recalld
