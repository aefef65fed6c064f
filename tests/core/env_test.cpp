/*
 * Exercises the environment wrapper: get, get_or, is_set, set, unset and snapshot, how home()
 * falls back to passwd_home(), and concurrent reads alongside a writer. Each test works on its own
 * variable and unsets or restores it at the end.
 */
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::env {
namespace {

TEST(Env, GetSetUnsetAndSnapshot) {
  const char* name = "OSTREL_ENV_TEST_VALUE";
  unset(name);
  EXPECT_FALSE(get(name).has_value());
  EXPECT_EQ(get_or(name, "fallback"), "fallback");
  EXPECT_FALSE(is_set(name));

  set(name, "");
  // is_set is false for an empty value even though get returns it, so get_or gives "" rather than
  // the fallback.
  EXPECT_EQ(get(name), "");  // set but empty: present, not "set"
  EXPECT_EQ(get_or(name, "fallback"), "");
  EXPECT_FALSE(is_set(name));

  set(name, "a=b c\xc3\xa9");
  EXPECT_EQ(get(name), "a=b c\xc3\xa9");
  EXPECT_TRUE(is_set(name));
  auto all = snapshot();
  // The snapshot entry is the name, '=', then the value exactly as set, with its own '=' included.
  EXPECT_NE(std::find(all.begin(), all.end(), std::string(name) + "=a=b c\xc3\xa9"), all.end());

  unset(name);
  EXPECT_FALSE(get(name).has_value());
}

TEST(Env, HomePrefersNonEmptyHomeVariable) {
  auto old = get("HOME");
  set("HOME", "/some/home");
  EXPECT_EQ(home(), "/some/home");
  set("HOME", "");
  EXPECT_EQ(home(), passwd_home());
  unset("HOME");
  EXPECT_EQ(home(), passwd_home());
  // HOME is put back only if it was set before; otherwise it stays unset.
  if (old) set("HOME", *old);
}

TEST(Env, ConcurrentReadsAndWritesStayConsistent) {
  // Readers and a writer at once; every value read is one that was written whole.
  const char* name = "OSTREL_ENV_TEST_RACE";
  set(name, "v0");
  std::vector<std::thread> readers;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto v = get(name);
        // Every written value is "v" followed by digits. A missing value, one shorter than two
        // characters or one not starting with 'v' would be a torn read.
        if (!v || v->size() < 2 || (*v)[0] != 'v') bad = true;
        snapshot();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) set(name, "v" + std::to_string(i));
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad.load());
  unset(name);
}

}  // namespace
}  // namespace ostrel::env
