#include "core/hugeheap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace ostrel::hugeheap {
namespace {

// The kernel's flags of the mapping that holds p ("hg": advised onto huge pages, "nh":
// advised off them), from /proc/self/smaps; nullopt when no mapping holds p.
std::optional<std::string> vm_flags(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = at >= lo && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return std::nullopt;
}

// The bounds of the mapping that holds p.
std::optional<std::pair<uintptr_t, uintptr_t>> mapping_of(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && at >= lo && at < hi) {
      return std::make_pair(uintptr_t{lo}, uintptr_t{hi});
    }
  }
  return std::nullopt;
}

bool has_flag(const void* p, const char* flag) {
  const std::optional<std::string> flags = vm_flags(p);
  return flags && text::contains(*flags, std::string(" ") + flag + " ");
}

bool plain_glibc_heap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
}

// A block of this thread's heap, the address of a local on its stack, and whether
// advise() put each on huge pages; the block is kept for the caller to look at again.
struct Seen {
  std::unique_ptr<char[]> block;
  bool heap_advised = false;
  bool stack_advised = false;
};
Seen advise_on_a_thread() {
  Seen seen;
  std::thread([&seen] {
    advise();
    seen.block = std::make_unique<char[]>(64);
    int local = 0;
    seen.heap_advised = has_flag(seen.block.get(), "hg");
    seen.stack_advised = has_flag(&local, "hg");
  }).join();
  return seen;
}

TEST(HugeHeap, AThreadsHeapIsAdvisedOnlyWhileALoadLives) {
  if (!plain_glibc_heap()) GTEST_SKIP() << "not glibc's allocator, or no huge pages";
  EXPECT_FALSE(advise_on_a_thread().heap_advised) << "no load";
  Seen seen;
  {
    const Load outer;
    {
      const Load inner;
      seen = advise_on_a_thread();
      EXPECT_TRUE(seen.heap_advised);
      EXPECT_FALSE(seen.stack_advised) << "a thread's stack is no heap";
    }
    EXPECT_TRUE(has_flag(seen.block.get(), "hg")) << "the outer load still lives";
  }
  // Taken back once the last load ended.
  EXPECT_FALSE(has_flag(seen.block.get(), "hg"));
  EXPECT_TRUE(has_flag(seen.block.get(), "nh"));
  EXPECT_FALSE(advise_on_a_thread().heap_advised);
}

// During a load an arena grows whole heaps, which the kernel shows as one mapping when
// they lie next to each other: a thread that grew so before it asked is advised whole.
TEST(HugeHeap, AnArenaOfAdjacentHeapsIsAdvisedWhole) {
  if (!plain_glibc_heap()) GTEST_SKIP() << "not glibc's allocator, or no huge pages";
  const Load load;
  std::thread([] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t grown = 0; grown < (size_t{130} << 20); grown += 64 << 10) {
      blocks.push_back(std::make_unique<char[]>(64 << 10));
    }
    const std::optional<std::pair<uintptr_t, uintptr_t>> last = mapping_of(blocks.back().get());
    ASSERT_TRUE(last);
    if (last->second - last->first <= (uintptr_t{64} << 20)) {
      GTEST_SKIP() << "the arena's heaps were not mapped next to each other";
    }
    advise();
    EXPECT_TRUE(has_flag(blocks.front().get(), "hg"));
    EXPECT_TRUE(has_flag(blocks.back().get(), "hg"));
  }).join();
}

// A thread a load waits on asks for its own heap only: the heaps grown before the load
// are left to the next thread that asks for all.
TEST(HugeHeap, AThreadThatAsksForItsOwnHeapLeavesTheOthersToTheNext) {
  if (!plain_glibc_heap()) GTEST_SKIP() << "not glibc's allocator, or no huge pages";
  // Threads park while the others look, so that none takes over another's arena.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto park_after = [&released](std::function<void()> first) {
    std::promise<void> asked;
    std::thread t([&asked, &released, &first] {
      first();
      asked.set_value();
      released.wait();
    });
    asked.get_future().wait();
    return t;
  };
  std::unique_ptr<char[]> earlier;
  std::thread before = park_after([&earlier] { earlier = std::make_unique<char[]>(64); });
  {
    const Load load;
    std::unique_ptr<char[]> own;
    std::thread waited_on = park_after([&own] {
      advise(Heaps::kOwn);
      own = std::make_unique<char[]>(64);
    });
    EXPECT_TRUE(has_flag(own.get(), "hg"));
    EXPECT_FALSE(has_flag(earlier.get(), "hg"));
    std::thread other = park_after([] { advise(); });
    EXPECT_TRUE(has_flag(earlier.get(), "hg"));
    release.set_value();
    for (std::thread* t : {&before, &waited_on, &other}) t->join();
  }
}

}  // namespace
}  // namespace ostrel::hugeheap
