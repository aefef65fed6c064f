// Immutable structures shared between generations of derived data, so that a new
// generation costs time in proportion to what it adds.
#pragma once

#include <memory>
#include <utility>

namespace ostrel::eventbook {

// A singly linked list: a new generation adds one link in front of the old list
// whatever its length.
template <class T>
struct Chain {
  Chain(T v, std::shared_ptr<const Chain> p) : value(std::move(v)), prev(std::move(p)) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() {
    // Unlinked one by one: a long list would otherwise be freed by deep recursion.
    std::shared_ptr<const Chain> p = std::move(prev);
    while (p && p.use_count() == 1) {
      std::shared_ptr<const Chain> next = std::move(const_cast<Chain&>(*p).prev);
      p = std::move(next);
    }
  }

  T value;
  std::shared_ptr<const Chain> prev;
};

// head with value in front.
template <class T>
std::shared_ptr<const Chain<T>> chain_push(std::shared_ptr<const Chain<T>> head, T value) {
  return std::make_shared<const Chain<T>>(std::move(value), std::move(head));
}

// A map layered over the maps of earlier generations; a newer layer's value wins.
template <class Map>
struct Layer {
  std::shared_ptr<const Layer> parent;
  Map own;

  template <class K>
  const typename Map::mapped_type* find(const K& key) const {
    for (const Layer* l = this; l; l = l->parent.get()) {
      auto it = l->own.find(key);
      if (it != l->own.end()) return &it->second;
    }
    return nullptr;
  }
};

// A layer holding changes over base. Layers are merged as in a log-structured tree: a
// parent no larger than twice the new layer is folded into it, so lookups cross
// O(log n) layers and every key is copied O(log n) times over all generations.
template <class Map>
std::shared_ptr<const Layer<Map>> derive(std::shared_ptr<const Layer<Map>> base, Map changes) {
  auto next = std::make_shared<Layer<Map>>();
  next->own = std::move(changes);
  size_t own_total = next->own.size();
  while (base && base->own.size() <= 2 * own_total) {
    // The newer value wins: emplace never overwrites.
    for (const auto& [k, v] : base->own) next->own.emplace(k, v);
    own_total += base->own.size();
    base = base->parent;
  }
  next->parent = std::move(base);
  return next;
}

}  // namespace ostrel::eventbook
