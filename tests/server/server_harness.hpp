// A memory server on a real endpoint for tests: in this process (an engine with the
// keyword embedder of the retrieval tests, accept loop on a thread of its own) or as a
// child process of the built program, plus a client that speaks the wire.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "engine/retrieval_world.hpp"
#include "models/stub_harness.hpp"
#include "platform/ipc.hpp"
#include "server/recalld.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::recalld::testing {

enum class Close { kKeepOpen, kHalfClose };

// Sends raw bytes, half-closes when asked, and reads the reply until the server closes.
inline std::string send_raw(const std::string& sock, const std::string& bytes,
                            Close close = Close::kHalfClose, double timeout = 20.0) {
  ipc::Connection c = ipc::connect(sock, timeout);
  c.sendall(bytes);
  if (close == Close::kHalfClose) c.shutdown_write();
  return c.recv_to_eof(1 << 26);
}

// One request object, one parsed reply (null when the reply is no JSON).
inline Json call(const std::string& sock, const Json& req, Close close = Close::kHalfClose) {
  std::string reply = send_raw(sock, json::dumps(req) + "\n", close);
  return json::loads(reply).value_or(Json(nullptr));
}

inline std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  if (obj.is_object()) {
    for (const auto& [k, v] : obj.items()) out.push_back(k);
  }
  return out;
}

// Where a seam meets the test: each call counts itself in, then waits (at most 60 s)
// for a permit. Seams hold it by shared_ptr, so a call that outlives the test body
// never reads that body's stack.
class Gate {
 public:
  void pass() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    if (cv_.wait_for(lk, std::chrono::seconds(60), [this] { return permits_ > 0; })) --permits_;
  }
  void open(int n = 1 << 20) {
    std::lock_guard lk(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // True once n calls have come in (waits at most timeout_sec).
  bool wait_entered(int n, double timeout_sec = 20) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_sec),
                        [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;  // Guarded by mu_
  int permits_ = 0;  // Guarded by mu_
};

// A server in this process over a workspace of its own.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(Timings timings = {})
      : sock_(sockdir_.file("memory.sock")),
        server_(std::make_unique<Server>(w_.engine, sock_, timings, [this] { ++exits_; })) {
    server_->listen();
    accept_ = std::thread([this] { server_->accept_loop(); });
  }
  ~ServerTest() override {
    if (server_) stop_server();
  }

  // Stops accepting and destroys the server; the seconds its destructor took.
  double stop_server() {
    server_->close();
    accept_.join();
    const auto start = std::chrono::steady_clock::now();
    server_.reset();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  Json req(std::string op, Json extra = Json::object()) const {
    Json r{{"op", std::move(op)}, {"ws", ""}, {"root", w_.root}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  Json call(const Json& r, Close close = Close::kHalfClose) const {
    return testing::call(sock_, r, close);
  }

  engine::testing_world::World w_;
  ostrel::testing::TempDir sockdir_;
  std::string sock_;
  std::atomic<int> exits_{0};
  std::unique_ptr<Server> server_;
  std::thread accept_;
};

// The built server program as a child process.
inline std::string recalld_program() { return ostrel::testing::built_program("recalld"); }

// The built server program as a child process over a data root and a workspace of the
// test's own.
class ProgramTest : public ::testing::Test {
 protected:
  using Env = std::vector<std::pair<std::string, std::string>>;

  ProgramTest() { fsx::make_dirs(data_); }

  // The program's environment over the data root (data_ when empty).
  proc::Options options(Env extra = {}, const std::string& data = "") const {
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kNull;
    o.env_set = {{"OSTREL_DATA_DIR", data.empty() ? data_ : data}, {"OSTREL_NO_PARENT_WATCH", "1"}};
    for (auto& kv : extra) o.env_set.push_back(std::move(kv));
    o.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_MEMORY_DISABLED", "OSTREL_LLM_URL",
                   "OSTREL_LLM_BIN",     "OSTREL_EMBED_URL",       "OSTREL_EMBED_GGUF",
                   "OSTREL_RERANK_URL",  "OSTREL_RERANK_GGUF",     "OSTREL_EXTRACTOR_GGUF",
                   "OSTREL_READER_GGUF"};
    return o;
  }
  proc::Child start(Env extra = {}) {
    return proc::Child::spawn({recalld_program(), sock_}, options(std::move(extra)));
  }
  // Pings until the server at sock (sock_ when empty) answers (bounded).
  bool answers(const std::string& sock = "") const {
    return ostrel::testing::wait_until(
        [&] {
          try {
            return call(sock.empty() ? sock_ : sock, Json{{"op", "ping"}})["ok"] == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        30);
  }
  Json request(Json r) const {
    r["root"] = root_;
    return call(sock_, r);
  }
  // A models directory as setup lays it out, with the stand-in's small model file.
  std::string models_dir() const {
    const std::string dir = tmp_.file("models");
    for (const char* key : {"embed", "reranker", "extractor"}) {
      fsx::make_dirs(pathx::join(dir, key));
      ostrel::testing::write_all(pathx::join({dir, key, "model.gguf"}),
                                 ostrel::testing::read_all(ostrel::testing::tiny_model()));
    }
    return dir;
  }
  // The stand-in embedder with this test's own model file (so other tests' servers
  // never count). No reranker: it would wait for the embedder first.
  Env stub_embedder() const {
    return {{"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
            {"OSTREL_EMBED_GGUF", pathx::join({models_dir(), "embed", "model.gguf"})}};
  }
  bool embedder_up(const std::string& sock = "") const {
    return ostrel::testing::wait_until(
        [&] {
          return call(sock.empty() ? sock_ : sock, Json{{"op", "ping"}})["status"]["embedder"] ==
                 true;
        },
        60);
  }

  ostrel::testing::TempDir tmp_;
  std::string data_ = tmp_.file("data");
  std::string sock_ = tmp_.file("data/memory.sock");
  std::string root_ = tmp_.file("ws");
};

}  // namespace ostrel::recalld::testing
