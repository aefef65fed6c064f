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
