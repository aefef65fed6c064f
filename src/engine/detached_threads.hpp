// Threads the engine's concerns detach (model-server starts, the backfill worker),
// counted so that the engine's destructor can wait until none of them runs: each
// holds a reference into the engine. Its mutex is a leaf lock, held for a few
// instructions.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ostrel::engine {

class DetachedThreads {
 public:
  // Counts one thread about to be started.
  void add() {
    std::lock_guard lk(mu_);
    ++running_;
  }
  // Uncounts a thread that ended (or was never started).
  void done() {
    std::lock_guard lk(mu_);
    --running_;
    all_done_.notify_all();
  }
  // Waits until every counted thread is done.
  void wait_all() {
    std::unique_lock lk(mu_);
    all_done_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  int running_ = 0;  // Guarded by mu_
  std::condition_variable all_done_;
};

}  // namespace ostrel::engine
