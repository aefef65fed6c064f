// Work split over a few threads: [0, n) cut into `parts` ranges, run by the caller and
// by the long-lived workers of a pool (started once, kept for later splits). Returns
// when every range is done; the first exception a range threw is thrown again then.
// The caller takes every range no worker has taken, so a split finishes even when all
// workers are busy with other splits or no thread can be had.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::parallel {

using RangeFn = std::function<void(size_t from, size_t to)>;

// Safe for concurrent use.
class Pool {
 public:
  // At most max_workers threads, started as splits first need them.
  explicit Pool(size_t max_workers);
  // Stops and joins every worker. REQUIRES: no split running.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void split(size_t n, size_t parts, const RangeFn& run);
  // Workers started so far.
  size_t workers() const;

 private:
  struct Job;
  // Takes the next range of the front job. REQUIRES: mu_ held and jobs_ not empty.
  void take(Job*& job, size_t& part);
  void work();

  const size_t max_workers_;
  mutable std::mutex mu_;
  std::condition_variable wake_;      // a job was queued, or the pool stops
  std::condition_variable done_;      // a range finished
  std::deque<Job*> jobs_;             // jobs with ranges not yet taken; guarded by mu_
  std::vector<std::thread> threads_;  // Guarded by mu_
  bool stopping_ = false;             // Guarded by mu_
};

// The process's pool (as many workers as cores, at most 8).
Pool& shared_pool();

template <class Run>
void split(size_t n, size_t parts, Run&& run) {
  shared_pool().split(n, parts, RangeFn(std::ref(run)));
}

}  // namespace ostrel::parallel
