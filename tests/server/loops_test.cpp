// The background loops of a server in this process, on short intervals: the master
// switch ends the server, the consolidation line's text, the parent-death decision.
#include <string>

#include "core/pathx.hpp"
#include "server/server_harness.hpp"
#include "server/warmup.hpp"

namespace ostrel::recalld::testing {
namespace {

TEST(LoopsTest, MasterSwitchTurnedOffShutsTheServerDown) {
  engine::testing_world::World w;
  ostrel::testing::TempDir dir;
  const std::string sock = dir.file("memory.sock");
  std::atomic<int> exits{0};
  Timings fast;
  fast.switch_watch = 0.05;
  fast.warm_retry = fast.warm_up = fast.warm_disabled = 0.05;
  ostrel::testing::ScopedEnv env;
  env.set("OSTREL_NO_PARENT_WATCH", "1");
  Server server(w.engine, sock, fast, [&] { ++exits; });
  server.listen();
  server.start_loops();
  ASSERT_TRUE(pathx::exists(sock));
  // Several passes while the switch is on: nothing happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(exits.load(), 0);
  env.set("OSTREL_MEMORY_DISABLED", "1");
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return exits.load() > 0; }, 10));
  EXPECT_FALSE(pathx::exists(sock));
}

TEST(LoopsTest, PingIsAnsweredWhileTheStartUpReaperIsStillBusy) {
  engine::testing_world::World w;
  ostrel::testing::TempDir dir;
  const std::string sock = dir.file("memory.sock");
  ostrel::testing::ScopedEnv env;
  env.set("OSTREL_NO_PARENT_WATCH", "1");
  std::mutex mu;
  std::condition_variable cv;
  int reaps = 0;
  bool release = false;
  set_orphan_reaper([&] {
    std::unique_lock lk(mu);
    ++reaps;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
  });
  {
    Server server(w.engine, sock, Timings{}, [] {});
    server.listen();
    server.start_loops();
    std::thread accept([&] { server.accept_loop(); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return reaps > 0; }));
    }
    // The reaper is held: the endpoint answers all the same.
    EXPECT_EQ(call(sock, Json{{"op", "ping"}})["ok"], true);
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    server.close();
    accept.join();
  }
  set_orphan_reaper({});
  EXPECT_EQ(reaps, 1);
}

// The real loops on short timings, each seen to act: consolidation passes over the roots
// the server has seen, and the idle check unloads the reader and the extractor once
// they have sat idle, stopping their processes.
TEST(LoopsTest, TimedLoopsConsolidateAndUnloadIdleModelServers) {
  engine::testing_world::World w;
  w.add("the build runs under ninja");
  ostrel::testing::TempDir dir;
  const std::string sock = dir.file("memory.sock");
  ostrel::testing::ScopedEnv env;
  env.set("OSTREL_NO_PARENT_WATCH", "1");
  env.unset("OSTREL_LLM_URL");
  env.set("OSTREL_LLM_BIN", ostrel::testing::stub_program());
  env.set("OSTREL_EXTRACTOR_GGUF", ostrel::testing::tiny_model());
  env.set("OSTREL_READER_GGUF", ostrel::testing::tiny_model());
  engine::Seams& seams = w.engine.seams;
  seams.memory_role_allowed = [](const std::string&, std::optional<int64_t>) {
    return capability::RoleAdmission{};
  };
  seams.memory_idle_spans = [] { return capability::IdleSpans{0.2}; };
  auto passes = std::make_shared<std::atomic<int>>(0);
  seams.consolidate_dir = [passes, real = seams.consolidate_dir](const std::string& mem_dir,
                                                                 const engine::DateTimeOpt& now,
                                                                 bool force) {
    ++*passes;
    return real(mem_dir, now, force);
  };
  w.engine.seen_roots.add(w.root);
  genclient::reopen_llm_starts();  // an earlier server's shutdown closed them
  // Both generative servers up, then left alone.
  ASSERT_TRUE(w.engine.models().extractor_url(/*spawn=*/true));
  ASSERT_TRUE(w.engine.models().reader_url());
  const genclient::ServerHandle extractor = w.engine.models().servers().extractor_handle();
  const genclient::ServerHandle reader = w.engine.models().servers().reader_handle();
  ASSERT_TRUE(extractor && reader);

  Timings fast;
  fast.consolidate = 0.05;
  fast.idle_check = 0.05;
  fast.extractor_idle = 0.2;
  Server server(w.engine, sock, fast, [] {});
  server.listen();
  server.start_loops();
  EXPECT_TRUE(ostrel::testing::wait_until([&] { return passes->load() >= 2; }, 30));
  EXPECT_TRUE(ostrel::testing::wait_until(
      [&] { return extractor->poll().has_value() && reader->poll().has_value(); }, 30));
  EXPECT_EQ(w.engine.models().servers().extractor_handle(), nullptr);
  EXPECT_EQ(w.engine.models().servers().reader_handle(), nullptr);
  genclient::kill_spawned_llms();  // what a failure above left running
}

TEST(LoopsTest, ConsolidationLineShowsTheCountersInTheirOrder) {
  const Json counters{{"insights", 2}, {"scopes", 1}, {"merged", 3}};
  EXPECT_EQ(
      counters_text(counters),
      "{'scopes': 1, 'merged': 3, 'pruned': 0, 'reinforced': 0, 'decayed': 0, 'insights': 2}");
}

TEST(LoopsTest, ParentIsGoneWhenItIsInitOrAnotherProcess) {
  EXPECT_FALSE(parent_gone(4242, 4242));
  EXPECT_TRUE(parent_gone(4242, 1));
  EXPECT_TRUE(parent_gone(4242, 777));  // a subreaper took the server over
  EXPECT_TRUE(parent_gone(1, 1));       // started by a parent that had already gone
}

}  // namespace
}  // namespace ostrel::recalld::testing
