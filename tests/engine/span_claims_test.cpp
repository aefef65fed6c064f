// Spans in flight, claimed and waited for by threads of one process, as live pieces and
// backfill batches of one session do in the server.
#include "engine/span_claims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

using Span = SpanClaims::Span;

// Every span is sent by several claimers at once, some overlapping their neighbours;
// each checks "covered" and claims under one lock, as the server does under its directory
// lock. Each span's text is taken once, and no two holders ever hold overlapping spans.
TEST(SpanClaimsTest, ConcurrentClaimersOfOverlappingSpansTakeEachOnce) {
  ostrel::testing::TempDir tmp;
  const std::string dir = tmp.path();
  SpanClaims claims;
  std::mutex dir_lock;
  std::set<Span> covered;  // guarded by dir_lock
  std::vector<std::atomic<int>> taken(16);
  std::atomic<int> holders_overlapping{0};
  std::vector<Span> in_hand;  // guarded by dir_lock
  auto covers = [&](Span s) {
    for (const Span& c : covered)
      if (c.first <= s.first && s.second <= c.second) return true;
    return false;
  };
  auto worker = [&](int seed) {
    for (int i = 0; i < 16; ++i) {
      const int k = (i + seed) % 16;
      const Span span{k * 100, k * 100 + 150};  // half over the next one
      SpanClaims::Hold hold;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool done = false;
      for (;;) {
        {
          std::lock_guard lock(dir_lock);
          if (covers(span)) {
            done = true;
            break;
          }
          if (!claims.overlaps(dir, "s", span)) {
            for (const Span& other : in_hand)
              if (other.first < span.second && span.first < other.second) ++holders_overlapping;
            in_hand.push_back(span);
            hold = claims.claim(dir, "s", {span});
            break;
          }
        }
        ASSERT_TRUE(claims.wait_clear(dir, "s", span, deadline));
      }
      if (done) continue;
      ++taken[static_cast<size_t>(k)];
      std::this_thread::yield();
      std::lock_guard lock(dir_lock);
      covered.insert(span);
      std::erase(in_hand, span);
      hold.release();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(worker, t * 5);
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k], 1) << "span " << k;
  EXPECT_EQ(holders_overlapping, 0);
  EXPECT_TRUE(claims.claimed(dir, "s").empty());
}

// A backfill's reach is known while it runs and gone with its hold.
TEST(SpanClaimsTest, AReachLastsAsLongAsItsHold) {
  ostrel::testing::TempDir tmp;
  SpanClaims claims;
  {
    const SpanClaims::Hold a = claims.reach(tmp.path(), "s", "/t/s.jsonl", 500);
    const SpanClaims::Hold b = claims.reach(tmp.path(), "s", "/t/s.jsonl", 900);
    EXPECT_EQ(claims.reach_of(tmp.path(), "s"), 900);
    EXPECT_EQ(claims.reach_of(tmp.path(), "other"), std::nullopt);
  }
  EXPECT_EQ(claims.reach_of(tmp.path(), "s"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::engine
