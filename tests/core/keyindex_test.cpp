#include "core/keyindex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel {
namespace {

// Against a map of strings: every key finds the position it was first given, repeats
// keep it, and keys never added find nothing, through growth from empty and after a
// reserve.
TEST(KeyIndex, FindsWhatAMapOfStringsFinds) {
  for (bool reserved : {false, true}) {
    std::vector<std::string> keys;
    std::unordered_map<std::string, uint32_t> want;
    KeyIndex index;
    if (reserved) index.reserve(5000);
    auto key_at = [&](uint32_t k) -> std::string_view { return keys[k]; };
    for (uint32_t i = 0; i < 20000; ++i) {
      // Every third key repeats an earlier one; "" is a key like any other.
      const std::string key = i % 3 == 2 ? keys[i / 2] : i == 0 ? "" : "k" + std::to_string(i);
      const uint32_t at = static_cast<uint32_t>(keys.size());
      const uint32_t held = index.insert(key, at, key_at);
      auto [it, fresh] = want.try_emplace(key, at);
      ASSERT_EQ(held, it->second) << key;
      if (fresh) keys.push_back(key);
    }
    EXPECT_EQ(index.size(), want.size());
    for (const auto& [key, at] : want) ASSERT_EQ(index.find(key, key_at), at) << key;
    for (std::string absent : {"k2", "k20000", "x", "k1 "}) {
      EXPECT_EQ(index.find(absent, key_at), want.count(absent) ? want[absent] : KeyIndex::kNone)
          << absent;
    }
    index.clear();
    EXPECT_EQ(index.find("k1", key_at), KeyIndex::kNone);
    EXPECT_EQ(index.insert("k1", 0, key_at), 0u);
  }
}

}  // namespace
}  // namespace ostrel
