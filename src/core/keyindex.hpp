// Positions of string keys, found by the key. The keys stay where their owner keeps
// them (key_at(pos) reads the key at a position): the table holds 8 bytes per slot,
// where a map of strings would hold a node and a copy of every key. For the ids of a
// store's entries and vectors, which number in the hundred thousands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/bulkread.hpp"

namespace ostrel {

class KeyIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  // Room for n keys without growing.
  void reserve(size_t n) {
    size_t want = 16;
    while (want < n + n / 2 + 1) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // The position held for key, or kNone.
  template <class KeyAt>
  uint32_t find(std::string_view key, KeyAt&& key_at) const {
    if (slots_.empty()) return kNone;
    const uint32_t h = hash(key);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.pos == kNone) return kNone;
      if (s.hash == h && key_at(s.pos) == key) return s.pos;
    }
  }

  // Holds pos for key unless a position is held for it already; returns the one held.
  template <class KeyAt>
  uint32_t insert(std::string_view key, uint32_t pos, KeyAt&& key_at) {
    if ((size_ + 1) * 3 > slots_.size() * 2) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const uint32_t h = hash(key);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.pos == kNone) {
        s = {pos, h};
        ++size_;
        return pos;
      }
      if (s.hash == h && key_at(s.pos) == key) return s.pos;
    }
  }

 private:
  struct Slot {
    uint32_t pos = kNone;
    uint32_t hash = 0;
  };

  static uint32_t hash(std::string_view key) {
    const uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  size_t mask() const { return slots_.size() - 1; }

  // On huge pages once big: a first load fills a table of a hundred thousand keys at
  // random places, a fault per small page.
  using Slots = std::vector<Slot, bulkread::UninitAllocator<Slot>>;

  // Moves every slot to a table of n slots (a power of two).
  void rehash(size_t n) {
    Slots old(n);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.pos == kNone) continue;
      size_t i = s.hash & mask();
      while (slots_[i].pos != kNone) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  Slots slots_;
  size_t size_ = 0;
};

}  // namespace ostrel
