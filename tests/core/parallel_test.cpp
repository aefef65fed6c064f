// The split over the pool: every index run once, errors thrown to the caller, and
// concurrent splits (more than the workers) each equal to a serial run, on workers that
// are started once and kept.
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::parallel {
namespace {

std::vector<double> squares(Pool& pool, size_t n, size_t parts, double scale) {
  std::vector<double> out(n, -1.0);
  pool.split(n, parts, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = std::sqrt(static_cast<double>(i)) * scale;
  });
  return out;
}

TEST(ParallelTest, EveryIndexRunsOnceWhateverTheParts) {
  Pool pool(3);
  for (size_t n : {0, 1, 2, 7, 1000}) {
    for (size_t parts : {0, 1, 2, 4, 9}) {
      std::vector<std::atomic<int>> seen(n);
      pool.split(n, parts, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) ++seen[i];
      });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " " << parts << " " << i;
    }
  }
  EXPECT_LE(pool.workers(), 3u);
}

TEST(ParallelTest, ARangeErrorReachesTheCallerAfterEveryRangeEnded) {
  Pool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.split(100, 4,
                          [&](size_t lo, size_t) {
                            ++ran;
                            if (lo == 50) throw std::runtime_error("range failed");
                          }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 4);
  // The pool still serves.
  EXPECT_EQ(squares(pool, 10, 4, 1.0)[9], 3.0);
}

TEST(ParallelConcurrentTest, ManySplitsAtOnceEqualSerialRunsOnTheSameWorkers) {
  Pool pool(3);
  constexpr size_t kN = 20000;
  std::vector<std::vector<double>> serial;
  for (int c = 0; c < 16; ++c) serial.push_back(squares(pool, kN, 1, c + 1.0));
  const size_t started = pool.workers();
  std::vector<std::thread> callers;
  std::atomic<int> mismatches{0};
  for (int c = 0; c < 16; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        if (squares(pool, kN, 4, c + 1.0) != serial[static_cast<size_t>(c)]) ++mismatches;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(started, 0u);         // serial runs need no worker
  EXPECT_EQ(pool.workers(), 3u);  // started once, reused by all 320 splits
}

}  // namespace
}  // namespace ostrel::parallel
