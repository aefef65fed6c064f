#include "core/parallel.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/hugeheap.hpp"

namespace ostrel::parallel {

struct Pool::Job {
  size_t n = 0;
  size_t parts = 0;
  const RangeFn* run = nullptr;
  size_t next = 0;            // the first range not yet taken; guarded by the pool's mu_
  size_t done = 0;            // ranges finished; guarded by the pool's mu_
  std::exception_ptr failed;  // Guarded by the pool's mu_
};

Pool::Pool(size_t max_workers) : max_workers_(max_workers) {}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

size_t Pool::workers() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void Pool::take(Job*& job, size_t& part) {
  job = jobs_.front();
  part = job->next++;
  if (job->next == job->parts) jobs_.pop_front();
}

void Pool::split(size_t n, size_t parts, const RangeFn& run) {
  parts = std::clamp<size_t>(parts, 1, std::max<size_t>(n, 1));
  if (parts == 1) {
    run(0, n);
    return;
  }
  Job job;
  job.n = n;
  job.parts = parts;
  job.run = &run;
  job.next = 1;  // the caller runs range 0 first
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(&job);
    // One worker per range the caller does not run itself, while the pool has room.
    while (!stopping_ && threads_.size() < std::min(max_workers_, parts - 1)) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the caller runs what no worker takes
      }
    }
  }
  wake_.notify_all();
  size_t part = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    lk.unlock();
    hugeheap::advise();
    std::exception_ptr failed;
    try {
      (*job.run)(n * part / parts, n * (part + 1) / parts);
    } catch (...) {
      failed = std::current_exception();
    }
    lk.lock();
    if (failed && !job.failed) job.failed = failed;
    ++job.done;
    if (job.next == parts) break;
    // Ranges no worker has taken yet: this thread takes them.
    part = job.next++;
    if (job.next == parts) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  }
  done_.wait(lk, [&] { return job.done == parts; });
  if (job.failed) std::rethrow_exception(job.failed);
}

void Pool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job* job = nullptr;
    size_t part = 0;
    take(job, part);
    lk.unlock();
    hugeheap::advise();
    std::exception_ptr failed;
    try {
      (*job->run)(job->n * part / job->parts, job->n * (part + 1) / job->parts);
    } catch (...) {
      failed = std::current_exception();
    }
    lk.lock();
    if (failed && !job->failed) job->failed = failed;
    // The job's owner frees it once this count is complete; it is not touched after.
    if (++job->done == job->parts) done_.notify_all();
  }
}

Pool& shared_pool() {
  static Pool pool(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return pool;
}

}  // namespace ostrel::parallel
