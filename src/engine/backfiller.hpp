// Backfiller: older agent transcripts turned into memories in the background, one
// queued job at a time on a worker thread. Contracts, files and constants:
// engine/backfill.hpp.
//
// Owns the queue, the status record and the worker's state under one mutex (the
// backfill mutex), a plain mutex held for a few instructions and never across I/O, a
// run or a sleep; no other lock of the engine is taken while it is held. Reads the
// engine's clock, counts its worker in the engine's DetachedThreads, and stores
// through the engine's ingestion (extract, extract_transcript, the power kind) under
// the engine's directory locks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "engine/detached_threads.hpp"
#include "engine/dir_locks.hpp"
#include "models/genclient.hpp"

namespace ostrel::engine {

class Ingestor;

class Backfiller {
 public:
  // Progress of a run: (covered offset, transcript size, text bytes handed to
  // extraction so far, when known).
  using ProgressFn =
      std::function<void(int64_t done, int64_t total, std::optional<int64_t> text_done)>;

  Backfiller(Ingestor& ingestion, DirLocks& dir_locks, const genclient::Clock& clock,
             DetachedThreads& threads);
  Backfiller(const Backfiller&) = delete;
  Backfiller& operator=(const Backfiller&) = delete;

  Json session(const std::string& ws, const std::string& root, const std::string& path,
               const std::string& session_id, const ProgressFn& progress_cb = {},
               bool ignore_live = false);
  Json enqueue(const std::string& ws, const std::string& root, const std::string& path,
               const std::string& session_id, bool force = false);
  Json status();
  Json pause(const std::string& session_id);

 private:
  struct Job {
    std::string ws, root, path, session_id;
    bool force = false;
  };
  double monotonic() const { return clock_.monotonic(); }
  void worker();
  // One job's attempts, on the worker thread.
  void run_job(const Job& job);
  // Whether a pause of session_id was asked for.
  bool stop_asked(const std::string& session_id);
  // REQUIRES: mutex_ held.
  Json status_locked() const;

  Ingestor& ingestion_;
  DirLocks& dir_locks_;
  const genclient::Clock& clock_;
  DetachedThreads& threads_;

  // The backfill mutex.
  mutable std::mutex mutex_;
  struct State {
    std::optional<std::string> running;
    std::vector<Job> queue;  // oldest first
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
  } state_;                      // Guarded by mutex_
};

}  // namespace ostrel::engine
