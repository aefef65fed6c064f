// The engine's state of its two generative model servers, the extractor and the
// reader, which start on demand on the calling thread.
#pragma once

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "models/genclient.hpp"

namespace ostrel::engine {

struct GenServers {
 public:
  // The engine's _extractor_lock: held for each lookup and start of either server
  // (through the start's health wait), every change of llm_inflight, the warm test
  // and the stop steps of idle unloading and eviction.
  std::mutex extractor_lock;
  // Guarded by extractor_lock; change them through set_extractor / set_reader.
  std::optional<genclient::Spawned> extractor;
  std::optional<genclient::Spawned> reader;
  // Extractor completions in flight, never below 0. Changed under extractor_lock;
  // atomic so the eviction scan may read it without the lock.
  std::atomic<int> llm_inflight{0};

  // REQUIRES: extractor_lock held.
  void set_extractor(std::optional<genclient::Spawned> s) {
    extractor = std::move(s);
    std::lock_guard lk(scan_mu);
    extractor_seen = extractor ? extractor->proc : nullptr;
  }
  void set_reader(std::optional<genclient::Spawned> s) {
    reader = std::move(s);
    std::lock_guard lk(scan_mu);
    reader_seen = reader ? reader->proc : nullptr;
  }
  // The handles as last set, for the eviction scan, which must never wait on a start
  // that holds extractor_lock.
  genclient::ServerHandle extractor_handle() const {
    std::lock_guard lk(scan_mu);
    return extractor_seen;
  }
  genclient::ServerHandle reader_handle() const {
    std::lock_guard lk(scan_mu);
    return reader_seen;
  }

  // Stamped under extractor_lock except on the outside-URL path; atomic so the
  // eviction scan may read them without it.
  std::atomic<double> extractor_last_use{0.0};
  // NaN while unset; a reader of an unset stamp uses the current time.
  std::atomic<double> reader_last_use{std::nan("")};
  // Questions waiting on the reader: a count, so one question ending never marks the
  // reader idle while another still waits on it.
  std::atomic<int> reader_busy{0};

 private:
  mutable std::mutex scan_mu;
  genclient::ServerHandle extractor_seen;  // Guarded by scan_mu
  genclient::ServerHandle reader_seen;     // Guarded by scan_mu
};

}  // namespace ostrel::engine
