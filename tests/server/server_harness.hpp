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

#include "core/json.hpp"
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

}  // namespace ostrel::recalld::testing
