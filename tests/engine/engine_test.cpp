/*
 * Exercises MemoryEngine's own bookkeeping: where its models directory comes from, what a fresh
 * engine holds, the per-directory locks, the totals consolidate_all sums over every seen root, and
 * the flushing of directories marked for reflection while writers are still marking them. Engine
 * steps are replaced through seams with lambdas that record the directories they receive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "engine/memory_engine.hpp"
#include "models/stub_harness.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A non-empty argument wins. An empty one falls back to OSTREL_MEMORY_MODELS, and with neither the
// directory stays empty.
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
  EXPECT_EQ(e.models().servers().inflight(), 0);
  EXPECT_EQ(e.ingestor().last_extract_failed, 0);
  EXPECT_FALSE(e.models().servers().extractor);
  EXPECT_FALSE(e.models().servers().reader);
  EXPECT_EQ(e.ingestor().extract_power_kind(), "memory");
  EXPECT_TRUE(e.models().registry().snapshot().empty());
}

// Locks are keyed by the resolved directory, so the .. spelling and the symlink return the same
// mutex, while another path gets its own.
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

// Before any root is seen the totals are all zero, even though the directories already exist.
TEST(MemoryEngine, ConsolidateAllSumsEveryExistingDirectoryOfEverySeenRoot) {
  TempDir tmp;
  ScopedEnv env{{"OSTREL_DATA_DIR", tmp.file("data")}};
  MemoryEngine e;
  const std::string good = tmp.file("good"), bare = tmp.file("bare"), bad = tmp.file("bad");
  for (const std::string& root : {good, bad}) {
    std::filesystem::create_directories(entrylog::project_memory_dir(root));
  }
  std::filesystem::create_directories(entrylog::user_memory_dir());
  auto empty_totals = e.consolidate_all();
  EXPECT_EQ(json::dumps(empty_totals),
            R"({"scopes": 0, "merged": 0, "pruned": 0, "reinforced": 0, "decayed": 0, )"
            R"("insights": 0})");

  std::vector<std::string> seen;
  e.seams.consolidate_dir = [&](const std::string& dir, const DateTimeOpt&, bool force) {
    EXPECT_FALSE(force);
    seen.push_back(dir);
    if (dir == entrylog::project_memory_dir(bad)) throw std::runtime_error("broken log");
    if (dir == entrylog::user_memory_dir()) {
      return json::loads(R"({"skipped": true, "merged": 0})").value();
    }
    return json::loads(
               R"({"merged": 1, "pruned": 2, "reinforced": 3, "decayed": 4, "insights": 5})")
        .value();
  };
  for (const std::string& root : {good, bare, bad}) e.seen_roots.add(root);
  // Five calls are made: good's project and user directories, bare's user directory (it has no
  // project one), bad's failing project directory, and bad's user directory. The failure is left
  // out, giving 4 scopes. The skipped user results still count as scopes but add nothing, so only
  // good's project numbers reach the sums.
  const Json totals = e.consolidate_all();
  // good: project + user; bare: user; bad: user (its project directory failed).
  EXPECT_EQ(json::dumps(totals),
            R"({"scopes": 4, "merged": 1, "pruned": 2, "reinforced": 3, "decayed": 4, )"
            R"("insights": 5})");
  EXPECT_EQ(seen.size(), 5u);
}

// Four writers mark 200 distinct directories while this thread flushes. Every directory must reach
// synthesize_insights exactly once, neither lost nor repeated.
TEST(MemoryEngine, ConcurrentMarksAreEachFlushedExactlyOnce) {
  TempDir tmp;
  MemoryEngine e;
  std::mutex mu;
  std::multiset<std::string> flushed;
  e.seams.reflect_core = [](const std::string&, const entrylog::Entries&) { return Json(); };
  e.seams.synthesize_insights = [&](const std::string& dir, const entrylog::Entries&) {
    std::lock_guard lk(mu);
    flushed.insert(dir);
    return Json();
  };
  constexpr int kWriters = 4, kMarks = 50;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kMarks; ++i) e.dirty_dirs().add(tmp.file(std::to_string(w * kMarks + i)));
      ++done;
    });
  }
  while (done < kWriters) e.consolidator().flush_warm_reflection();
  for (auto& t : writers) t.join();
  // A final flush after the joins picks up marks made after the loop's last pass.
  e.consolidator().flush_warm_reflection();
  EXPECT_EQ(flushed.size(), static_cast<size_t>(kWriters * kMarks));
  for (const auto& dir : flushed) EXPECT_EQ(flushed.count(dir), 1u) << dir;
}

}  // namespace
}  // namespace ostrel::engine
