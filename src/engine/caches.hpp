// Containers for the engine state that many threads share without an engine lock
// (seen roots, marked directories, caches keyed by path or file identity). Each single
// lookup, store, insertion or whole exchange is indivisible: a short private lock,
// never held across I/O. Values are shared as immutable snapshots, so a lookup returns
// either a whole old entry or a whole new one.
#pragma once

#include <map>
#include <memory>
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

// A map from K to immutable snapshots of V.
template <class K, class V>
class KeyedCache {
 public:
  using Ptr = std::shared_ptr<const V>;

  // The stored snapshot, or null.
  Ptr get(const K& key) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  void put(const K& key, Ptr value) {
    std::lock_guard lk(mu_);
    map_[key] = std::move(value);
  }
  void erase(const K& key) {
    std::lock_guard lk(mu_);
    map_.erase(key);
  }
  void clear() {
    std::lock_guard lk(mu_);
    map_.clear();
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<K, Ptr> map_;  // Guarded by mu_
};

}  // namespace ostrel::engine
