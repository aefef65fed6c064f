// An immutable singly linked list shared between generations of derived data: a new
// generation adds one link in front of the old list whatever its length.
#pragma once

#include <memory>
#include <utility>

namespace ostrel::eventbook {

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

}  // namespace ostrel::eventbook
