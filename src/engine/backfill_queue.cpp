// The backfill queue, its status record and its single worker thread.
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/backfill.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::engine {

namespace {

// Absent text becomes JSON null rather than an empty string, so a status reader can tell "none"
// apart from "".
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// The progress keys appear only after the current or an earlier job called its progress callback,
// since `reported` is never cleared.
Json Backfiller::status_locked() const {
  const State& st = state_;
  Json out = Json::object();
  out["running"] = opt_text(st.running);
  Json queue = Json::array();
  for (const Job& job : st.queue) queue.push_back(job.session_id);
  out["queue"] = std::move(queue);
  out["pct"] = st.pct;
  out["error"] = opt_text(st.error);
  out["stop_sid"] = opt_text(st.stop_sid);
  if (st.reported) {
    out["covered_bytes"] = st.covered_bytes;
    out["total_bytes"] = st.total_bytes;
    out["elapsed_s"] = st.elapsed_s;
    out["walked_bytes"] = st.walked_bytes;
    if (st.text_walked) out["text_walked"] = *st.text_walked;
    if (st.text_rate_bps) out["text_rate_bps"] = *st.text_rate_bps;
  }
  // While no rate has been measured in this process (`rate` still 0.0), the status shows the rate
  // saved by an earlier run.
  out["rate_bps"] = st.rate != 0.0 ? st.rate : catchup::load_backfill_rate();
  out["text_ratio"] = catchup::load_text_ratio();
  return out;
}

Json Backfiller::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_locked();
}

bool Backfiller::stop_asked(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.stop_sid == session_id;
}

// All checks run before the mutex is taken, so a refused id, scope or path throws without touching
// the queue or starting a worker.
Json Backfiller::enqueue(const std::string& ws, const std::string& root, const std::string& path,
                         const std::string& session_id, bool force) {
  // The session id names a memory workspace and a coverage key: refuse it here rather
  // than fail five attempts later.
  if (!entrylog::valid_name(session_id)) throw std::invalid_argument("invalid session id");
  entrylog::scope_dir(ws, root, "channel");  // throws for a refused ws or root
  const std::optional<std::string> real = backfill::resolve_transcript_path(path);
  if (!real) throw std::invalid_argument("invalid transcript path");

  std::lock_guard<std::mutex> lock(mutex_);
  State& st = state_;
  const bool waiting = std::any_of(st.queue.begin(), st.queue.end(),
                                   [&](const Job& j) { return j.session_id == session_id; });
  // A session that is running or already waiting is not queued twice, and a new `force` value for
  // it is dropped. A worker is still started if none is active.
  if (st.running != session_id && !waiting) {
    st.queue.push_back(Job{ws, root, *real, session_id, force});
  }
  if (!st.worker_active) {
    // The destructor waits for the worker as it does for background starts.
    threads_.add();
    // If the thread cannot be created, the count is undone and the exception propagates. The job
    // stays queued with `worker_active` false, so the next enqueue tries again.
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
      threads_.done();
      throw;
    }
    st.worker_active = true;
  }
  return status_locked();
}

Json Backfiller::pause(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& st = state_;
  // Waiting jobs of the session are removed outright, but a running one is only flagged. After a
  // failed attempt, run_job reads the flag and does not retry.
  if (st.running == session_id) st.stop_sid = session_id;
  std::erase_if(st.queue, [&](const Job& j) { return j.session_id == session_id; });
  return status_locked();
}

void Backfiller::run_job(const Job& job) {
  const double job_t0 = monotonic();
  std::optional<int64_t> job_start_bytes;
  std::optional<int64_t> job_start_text;
  // The first `done` reported is the baseline, so walked_bytes and the rate count only bytes
  // covered in this run. For example, a first call with done=1000 and a later call with done=5000
  // after 10 s give walked 4000 and 400 B/s.
  auto progress = [&](int64_t done, int64_t total, std::optional<int64_t> text_done) {
    if (!job_start_bytes) job_start_bytes = done;
    if (text_done && !job_start_text) job_start_text = text_done;
    const double elapsed = monotonic() - job_t0;
    std::lock_guard<std::mutex> lock(mutex_);
    State& st = state_;
    // Clamping `total` to at least 1 avoids dividing by zero for an empty transcript: done=0 and
    // total=0 give pct 0.
    st.pct = static_cast<int64_t>(100.0 * static_cast<double>(done) /
                                  static_cast<double>(std::max<int64_t>(total, 1)));
    st.reported = true;
    st.covered_bytes = done;
    st.total_bytes = total;
    st.elapsed_s = static_cast<int64_t>(elapsed);
    st.walked_bytes = done - *job_start_bytes;
    if (text_done && job_start_text) st.text_walked = *text_done - *job_start_text;
    // The rate is replaced only after kRateMinElapsedSec and only when bytes advanced, so a
    // stalled or just-started run keeps the last measured rate.
    if (elapsed > backfill::kRateMinElapsedSec && done > *job_start_bytes) {
      st.rate = static_cast<double>(done - *job_start_bytes) / elapsed;
    }
    if (elapsed > backfill::kRateMinElapsedSec && text_done && job_start_text &&
        *text_done > *job_start_text) {
      st.text_rate_bps = static_cast<double>(*text_done - *job_start_text) / elapsed;
    }
  };

  // `attempts` grows only on failure. The kMaxAttempts-th failure ends the job, with its message
  // left in the status.
  for (int attempts = 0;;) {
    std::optional<std::string> failure;
    // Any failure of a run is retried or shown in the status; none ends the worker.
    try {
      session(job.ws, job.root, job.path, job.session_id, progress, job.force);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure) {
      ++attempts;
      bool stopped = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped = state_.stop_sid == job.session_id;
        std::string msg = std::string(text::cp_head(job.session_id, 8)) + ": " + *failure;
        // The " — retrying" suffix is added only when another attempt will actually follow.
        if (attempts < backfill::kMaxAttempts && !stopped) msg += " — retrying";
        state_.error = std::move(msg);
      }
      if (stopped || attempts >= backfill::kMaxAttempts) break;
      // The sleep happens without the mutex, so status, enqueue and pause still answer during it.
      clock_.sleep(backfill::retry_wait_sec(attempts));
      continue;
    }
    double rate = 0.0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate = state_.rate;
    }
    // Only a run longer than kRateSaveMinRunSec saves its rate, so a short run does not replace
    // the stored figure.
    if (rate != 0.0 && monotonic() - job_t0 > backfill::kRateSaveMinRunSec) {
      catchup::save_backfill_rate(rate);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A success clears any message left by the earlier failed attempts of this job.
    state_.error.reset();
    break;
  }
}

void Backfiller::worker() {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      State& st = state_;
      // The running id and pct are cleared here, so an idle status shows no job.
      if (st.queue.empty()) {
        st.running.reset();
        st.pct = 0;
        // Decided under the mutex: a job queued after this starts a new worker.
        st.worker_active = false;
        break;
      }
      // Each new job starts with a clear error and stop flag, so a pause or failure of the
      // previous job does not carry over.
      job = std::move(st.queue.front());
      st.queue.erase(st.queue.begin());
      st.running = job.session_id;
      st.pct = 0;
      st.error.reset();
      st.stop_sid.reset();
    }

    try {
      run_job(job);
    } catch (...) {
      // Only a failure outside a run (memory exhaustion) gets here: it ends this job,
      // never the worker, which would leave the queue stranded.
    }
  }
  // This balances the threads_.add() in enqueue and is reached only when the loop ends on an empty
  // queue.
  threads_.done();
}

}  // namespace ostrel::engine
