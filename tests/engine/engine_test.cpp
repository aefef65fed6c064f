#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/json.hpp"
#include "engine/memory_engine.hpp"
#include "models/stub_harness.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(MemoryEngine, ModelsDirFromArgumentThenEnvironment) {
  {
    ScopedEnv env;
    env.unset("OSTREL_MEMORY_MODELS");
    EXPECT_EQ(MemoryEngine().models_dir, "");
  }
  ScopedEnv env{{"OSTREL_MEMORY_MODELS", "/env/models"}};
  EXPECT_EQ(MemoryEngine("").models_dir, "/env/models");
  EXPECT_EQ(MemoryEngine("/arg").models_dir, "/arg");
}

TEST(MemoryEngine, FreshEngineHasNoServersAndMemoryPowerKind) {
  MemoryEngine e;
  EXPECT_EQ(e.servers().llm_inflight, 0);
  EXPECT_EQ(e.last_extract_failed, 0);
  EXPECT_FALSE(e.servers().extractor);
  EXPECT_FALSE(e.servers().reader);
  EXPECT_EQ(e.extract_power_kind(), "memory");
  EXPECT_TRUE(e.registry().snapshot().empty());
}

TEST(MemoryEngine, DirLockIsSharedByEverySpellingOfADirectory) {
  TempDir tmp;
  MemoryEngine e;
  const std::string dir = tmp.file("mem");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.c_str(), tmp.file("link").c_str()), 0);
  std::mutex& a = e.dir_lock(dir);
  EXPECT_EQ(&a, &e.dir_lock(dir + "/../mem"));
  EXPECT_EQ(&a, &e.dir_lock(tmp.file("link")));
  EXPECT_NE(&a, &e.dir_lock(tmp.file("other")));
}

}  // namespace
}  // namespace ostrel::engine
