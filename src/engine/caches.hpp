// The set of text the engine's concerns share without an engine lock (seen roots,
// marked directories). Each single insertion, read or whole exchange is indivisible: a
// short private lock, never held across I/O.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace ostrel::engine {

// A set of text with an indivisible take-all.
class SyncSet {
 public:
  void add(const std::string& v) {
    std::lock_guard lk(mu_);
    set_.insert(v);
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return set_.empty();
  }
  std::set<std::string> copy() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  // The whole set, leaving an empty one: an add lands either in the returned set or in
  // the fresh one, never in neither.
  std::set<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(set_, {});
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> set_;  // Guarded by mu_
};

}  // namespace ostrel::engine
