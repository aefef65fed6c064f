// An endpoint that records the first request line of each connection and hangs up,
// without answering or after one fixed reply line; a test may drop a connection unread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/ipc.hpp"

namespace ostrel::hostlinks::testing {

// Accepts connections on the endpoint and keeps each request line it reads.
class Recorder {
 public:
  // Called on the recorder's thread with each connection's number (from 1) as it is
  // accepted, before anything of it is read; false hangs up on it unread.
  using Admit = std::function<bool(size_t)>;

  // An empty reply hangs up without answering.
  explicit Recorder(const std::string& sock, std::string reply = "", Admit admit = {})
      : srv_(ipc::listen(sock)), reply_(std::move(reply)), admit_(std::move(admit)) {
    thread_ = std::thread([this] {
      size_t accepted = 0;
      while (!stop_) {
        try {
          auto c = ipc::accept(srv_, std::nullopt, 0.05);
          if (!c) continue;
          if (admit_ && !admit_(++accepted)) continue;
          c->settimeout(5.0);
          // One line, then hang up: a caller waiting for an answer gets none at once.
          std::string data = c->recv_line(1 << 24);
          if (!reply_.empty()) {
            try {
              c->sendall(reply_ + "\n");
            } catch (const std::exception&) {
              // A caller that left before the reply is its own test's concern.
            }
          }
          std::lock_guard<std::mutex> lock(mu_);
          if (auto j = json::loads(data)) requests_.push_back(*j);
        } catch (const std::exception&) {
          return;  // the listener was closed
        }
      }
    });
  }
  ~Recorder() {
    stop_ = true;
    srv_.close();
    thread_.join();
  }
  // Every request whose connection was made before this call: a marker request goes
  // in behind them, and connections are read one at a time in the order they were
  // made, so once the marker is read so are they. Empty when the marker never came.
  std::vector<Json> settled() {
    const Json marker = {{"op", "settled"}, {"n", ++markers_}};
    try {
      ipc::Connection c = ipc::connect(srv_.path(), 5.0);
      c.sendall(json::dumps(marker) + "\n");
    } catch (const std::exception&) {
      return {};
    }
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto at = std::find(requests_.begin(), requests_.end(), marker);
        if (at != requests_.end()) {
          requests_.erase(at);
          return requests_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  // The requests read so far, after waiting (bounded) until at least n have arrived:
  // the sender does not wait for the reader.
  std::vector<Json> requests(size_t n = 0) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (requests_.size() >= n) return requests_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  ipc::Listener srv_;
  const std::string reply_;
  const Admit admit_;
  std::atomic<bool> stop_{false};
  int markers_ = 0;
  std::mutex mu_;
  std::vector<Json> requests_;
  std::thread thread_;
};

}  // namespace ostrel::hostlinks::testing
