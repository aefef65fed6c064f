// Backfill: older agent transcripts turned into memories in the background, one queued
// job at a time on a worker thread. The methods are the Backfiller's (below), which
// MemoryEngine forwards as backfill_* (all but session); this header holds the class,
// its contracts, constants and the transcript-path check the request side shares.
//
// The Backfiller owns the queue, the status record and the worker's state under one
// mutex (the backfill mutex), a plain mutex held for a few instructions and never
// across I/O, a run or a sleep; no other lock of the engine is taken while it is held.
// It reads the engine's clock, counts its worker in the engine's DetachedThreads, and
// stores through the engine's ingestion (extract, extract_transcript, the power kind)
// under the engine's directory locks.
//
// Files: per run, the workspace's channel memory directory (scope_dir(ws, root,
// "channel")) gets the transcript's tool events in ledger.jsonl (Claude Code
// transcripts only) and its coverage in sessions.jsonl (catchup); the memories go to
// the workspace "s_" + the session id's first 8 characters under the same root. The
// measured pace goes to the data root's backfill-rate and backfill-text-ratio.
//
// session(ws, root, path, session_id, progress_cb, ignore_live)
//   Reads the coverage of the session's latest record, checked against the file
//   (catchup::Coverage; a ledger that cannot be read is an error, not "nothing covered"),
//   resumes at its covered prefix and stops at the live fence (catchup::live_fence; none
//   with ignore_live, nor for a record of another file), or, without one, after the last
//   complete line. That end is the run's reach, known to SpanClaims while it runs. On the
//   way it skips every message whose line lies in a covered range or in a span another
//   extraction holds now (SpanClaims), and gathers the others into batches of kBatchChars
//   (text code points + kMessageOverhead per message). Just before it extracts a batch it
//   checks it again, under the directory lock, against the latest record and the claims,
//   drops what was covered or claimed meanwhile, and claims the spans of the rest while
//   it extracts and stores them through extract(). After each stored batch it merges
//   exactly the spans it read (each message's line with the lines without a message
//   before it) into the latest record, under the directory lock, and appends the result
//   {session, path (root tokens), covered_bytes, total_bytes, text_bytes, at, src
//   "backfill"[, live_from, live_end, live_at], spans[, mark]}, with live fields (and the
//   latest record's live stamp) while that record's live fence holds and not with
//   ignore_live; then it reports (end of the batch's last message, total, text bytes).
//   After the last message a closing record adds the lines without a message up to the
//   reach. A batch whose extraction had a failed window throws std::runtime_error
//   "extraction failed for N window(s) — will resume", one with a window left unparseable
//   "extractor output unparseable for N window(s) — will resume"; neither is recorded, so
//   the next run reads it again. A pause (backfill_pause of this session while it runs)
//   is seen at the next message: the batch in hand is stored and the run returns with
//   "paused". Result: {ok, [paused,] covered_bytes (where the walk ended), total_bytes,
//   added, superseded}.
//   Throws for a path that is not a regular file, an invalid ws or root, and any error of
//   extraction storage or of the ledger append; what was stored before stays. progress_cb
//   is called with no lock held: (resume offset, total) first, then once per recorded
//   batch.
//
// backfill_enqueue(ws, root, path, session_id, force) -> status
//   Throws std::invalid_argument when session_id is not a valid name (ASCII letters,
//   digits, ".", "_", "-"; not "." or ".."), ws or root is refused by the entry store,
//   or path does not resolve to a ".jsonl" regular file under the agent hosts'
//   transcript folders ("invalid transcript path"). Otherwise queues the job with the
//   resolved path unless that session is running or queued already, and starts the
//   worker when none is active. Throws std::system_error when no thread can be started
//   (the job stays queued for the next request's worker).
// backfill_status() -> {running, queue (session ids), pct, error, stop_sid
//   [, covered_bytes, total_bytes, elapsed_s, walked_bytes[, text_walked
//   [, text_rate_bps]]], rate_bps, text_ratio}: a copy; the progress keys appear with
//   the first report of the process and keep their last values across jobs.
// backfill_pause(session_id) -> status: asks the running job of that session to stop
//   and withdraws its queued jobs.
//
// Worker: one at a time, jobs in queue order, up to kMaxAttempts attempts per job with
// waits of min(10 * n, 60) s on the engine's clock; a pause during a failing attempt
// gives the job up. Its start and end are decided under the backfill mutex, so a job
// queued while the worker leaves always gets a worker. The engine's destructor waits
// for it to drain the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "engine/constants.hpp"
#include "engine/detached_threads.hpp"
#include "engine/dir_locks.hpp"
#include "engine/span_claims.hpp"
#include "models/genclient.hpp"

namespace ostrel::engine {

namespace backfill {

inline constexpr size_t kBatchChars = 3 * EXTRACT_WINDOW_CHARS;
inline constexpr size_t kMessageOverhead = 12;
inline constexpr double kQuietPauseMaxSec = 10.0;
// The text ratio is measured only over runs that walked more than this.
inline constexpr int64_t kTextRatioMinSpan = 200000;

inline constexpr int kMaxAttempts = 5;
// The wait before attempt n + 1.
inline double retry_wait_sec(int failed_attempts) {
  return failed_attempts * 10.0 < 60.0 ? failed_attempts * 10.0 : 60.0;
}
// Rates are measured only after this much of a job.
inline constexpr double kRateMinElapsedSec = 20.0;
// The measured rate is stored only after a job that ran longer than this.
inline constexpr double kRateSaveMinRunSec = 60.0;

// The real path of a transcript named by a request when it is a ".jsonl" regular file
// under the real "~/.claude/projects/" or "~/.codex/sessions/" folder; nullopt
// otherwise. Touches the file system.
std::optional<std::string> resolve_transcript_path(std::string_view path);

}  // namespace backfill

class Ingestor;

class Backfiller {
 public:
  // Progress of a run: (covered offset, transcript size, text bytes handed to
  // extraction so far, when known).
  using ProgressFn =
      std::function<void(int64_t done, int64_t total, std::optional<int64_t> text_done)>;

  Backfiller(Ingestor& ingestor, DirLocks& dir_locks, SpanClaims& claims,
             const genclient::Clock& clock, DetachedThreads& threads);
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

  Ingestor& ingestor_;
  DirLocks& dir_locks_;
  SpanClaims& claims_;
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
