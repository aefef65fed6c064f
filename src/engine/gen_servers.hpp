// The engine's state of its two generative model servers, the extractor and the
// reader, which start on demand on the calling thread.
//
// Two locks: extractor_lock serialises the starts of both servers and is held through
// a start's health wait (up to the spawn limit); mu guards the fields below for a few
// instructions at a time and is never held across I/O, a kill or a start. So a lookup
// of a running server, a release, an idle check or the eviction scan never waits for
// a start. Order: extractor_lock before mu; never the other way.
#pragma once

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "models/genclient.hpp"

namespace ostrel::engine {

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

}  // namespace ostrel::engine
