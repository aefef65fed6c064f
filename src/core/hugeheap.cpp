#include "core/hugeheap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ostrel::hugeheap {

namespace {

// glibc's arenas other than the first are made of heaps of this size (on 64-bit
// systems): a growth step of the same size maps a new one in full.
constexpr uintptr_t kHeapSize = uintptr_t{64} << 20;
constexpr int kGrowthStep = static_cast<int>(kHeapSize);
constexpr int kDefaultTopPad = 128 << 10;  // glibc's

// Whether blocks come from glibc's heaps; the sanitizers bring allocators of their own,
// whose memory is left as it is.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeaps = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kGlibcHeaps = false;
#else
constexpr bool kGlibcHeaps = true;
#endif
#else
constexpr bool kGlibcHeaps = true;
#endif

// Setting the pad stops glibc from raising its mmap threshold as big blocks are freed;
// it is set once where that raising leads (so mid-sized arrays keep coming from the heap).
constexpr int kMmapThreshold = 32 << 20;

struct Range {
  uintptr_t lo = 0, hi = 0;
  bool advised = false;
};

struct State {
  std::atomic<bool> active{false};
  std::mutex mu;
  int loads = 0;               // Guarded by mu
  bool threshold_set = false;  // Guarded by mu
  bool scanned = false;        // the mappings were read during the current loads; guarded by mu
  std::vector<Range> known;    // mappings looked at during the current loads; guarded by mu
};

State& state() {
  static State* s = new State;  // never destroyed: threads may still ask at exit
  return *s;
}

void set_top_pad(int bytes) {
#ifdef __GLIBC__
  ::mallopt(M_TOP_PAD, bytes);
#else
  (void)bytes;
#endif
}

// A mapping of /proc/self/maps.
struct Mapping {
  uintptr_t lo = 0, hi = 0;
  std::string perms, name;
  bool anonymous = false;
};

// Read with plain calls: a load's first threads ask at once, and a stream's first use
// pulls in locale machinery that costs them milliseconds.
std::vector<Mapping> read_maps() {
  std::string text;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[16384];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  std::vector<Mapping> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned long lo = 0, hi = 0, inode = 1;
    char perms[5] = {};
    int path = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %lu %n", &lo, &hi, perms, &inode, &path) <
        4) {
      continue;
    }
    Mapping m{lo, hi, perms, line.substr(static_cast<size_t>(path)), false};
    m.anonymous = inode == 0 && (m.name.empty() || m.name == "[heap]");
    out.push_back(std::move(m));
  }
  return out;
}

// glibc's heaps among the mappings: the brk heap, and each other arena's heaps, which
// start on a boundary of their fixed size and are in use (rw-p) up to where the unused
// rest of that size (---p) follows. Heaps mapped next to each other with the same advice
// show as one mapping, which is taken whole.
std::vector<Range> heaps_of(const std::vector<Mapping>& maps) {
  std::vector<Range> out;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (!m.anonymous || m.perms != "rw-p") continue;
    if (m.name == "[heap]") {
      out.push_back({m.lo, m.hi, false});
      continue;
    }
    if (m.lo % kHeapSize != 0) continue;
    uintptr_t hi = m.hi;
    if (i + 1 < maps.size() && maps[i + 1].lo == hi && maps[i + 1].anonymous &&
        maps[i + 1].name.empty() && maps[i + 1].perms == "---p") {
      hi = maps[i + 1].hi;
    }
    if ((hi - m.lo) % kHeapSize == 0) out.push_back({m.lo, hi, false});
  }
  return out;
}

}  // namespace

Load::Load() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.loads++ > 0) return;
#ifdef __GLIBC__
  if (!s.threshold_set) {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    s.threshold_set = true;
  }
#endif
  set_top_pad(kGrowthStep);
  s.active.store(true, std::memory_order_release);
}

Load::~Load() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (--s.loads > 0) return;
  s.active.store(false, std::memory_order_release);
  set_top_pad(kDefaultTopPad);
  // Pages already huge stay so until freed; khugepaged merges no more of them.
  for (const Range& r : s.known) {
    if (r.advised) ::madvise(reinterpret_cast<void*>(r.lo), r.hi - r.lo, MADV_NOHUGEPAGE);
  }
  s.known.clear();
  s.scanned = false;
}

void advise(Heaps heaps) {
  State& s = state();
  if (!s.active.load(std::memory_order_acquire)) return;
  // Where a small block of this thread comes from: its arena's heap.
  const std::unique_ptr<void, decltype(&std::free)> probe(std::malloc(1), &std::free);
  if (!probe) return;
  const auto at = reinterpret_cast<uintptr_t>(probe.get());
  auto known = [&s](uintptr_t p) {
    return std::any_of(s.known.begin(), s.known.end(),
                       [p](const Range& r) { return p >= r.lo && p < r.hi; });
  };
  {
    std::lock_guard lock(s.mu);
    if (s.loads == 0 || known(at)) return;
    // The first to ask for all heaps reads the mappings, for the heaps grown before any
    // thread asked. Otherwise a block above the brk heap is in an arena of a thread, which glibc
    // makes of heaps mapped whole at boundaries of their size: its heap is found from
    // its address, where reading the mappings would cost each new thread milliseconds.
    if (kGlibcHeaps && (s.scanned || heaps == Heaps::kOwn) &&
        at >= reinterpret_cast<uintptr_t>(::sbrk(0))) {
      const uintptr_t lo = at & ~(kHeapSize - 1);
      if (::madvise(reinterpret_cast<void*>(lo), kHeapSize, MADV_HUGEPAGE) == 0) {
        s.known.push_back({lo, lo + kHeapSize, true});
        return;
      }
    }
    s.scanned = true;
  }
  // A heap not seen yet: every heap of the process that is not advised yet is advised
  // now (other threads' arenas grow new heaps too). The mappings are read unlocked, so
  // that threads starting together do not wait for each other.
  const std::vector<Mapping> maps = read_maps();
  std::lock_guard lock(s.mu);
  if (s.loads == 0 || known(at)) return;
  for (Range heap : heaps_of(maps)) {
    if (known(heap.lo)) continue;
    heap.advised =
        ::madvise(reinterpret_cast<void*>(heap.lo), heap.hi - heap.lo, MADV_HUGEPAGE) == 0;
    s.known.push_back(heap);
  }
  if (known(at)) return;
  // Not a heap of glibc's (another allocator's memory): not looked for again.
  for (const Mapping& m : maps) {
    if (at >= m.lo && at < m.hi) {
      s.known.push_back({m.lo, m.hi, false});
      return;
    }
  }
}

}  // namespace ostrel::hugeheap
