// Embedding cache load (cold and memoised) against a plain read of the same bytes, and
// event ranking over a 4,000-event index. Compare the ratios within one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "stores/embedbank.hpp"
#include "stores/occurseek.hpp"

namespace {

using namespace ostrel;

// 20,000 rows of 1,024 values each are written once per run and shared by the load benchmarks
// below.
constexpr size_t kRows = 20000;
constexpr size_t kDim = 1024;
constexpr size_t kEvents = 4000;

// One cache directory for the whole run, removed at exit.
class CacheDir {
 public:
  CacheDir() {
    // The fixed seed makes every run write the same vectors, so the timings of separate runs read
    // identical files.
    std::mt19937 rng(7);
    std::normal_distribution<double> dist(0.0, 0.05);
    std::vector<embedbank::EmbedPair> pairs(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      // The row index makes each id distinct, e.g. row 5 gives "entry-5-0123456789abcdef".
      pairs[i].id = "entry-" + std::to_string(i) + "-0123456789abcdef";
      pairs[i].vec.resize(kDim);
      for (double& x : pairs[i].vec) x = dist(rng);
    }
    embedbank::append_embed_vectors(path(), pairs);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  bench::ScratchDir dir_;
};

const CacheDir& cache_dir() {
  // This function-local static is built on the first call, which each benchmark makes before its
  // timed loop, so writing the cache is never timed.
  static CacheDir dir;
  return dir;
}

size_t read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  // The file size comes from seeking to the end; the rewind that follows is needed before reading
  // from the start.
  size_t size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
  ::lseek(fd, 0, SEEK_SET);
  std::unique_ptr<char[]> buf(new char[size]);
  size_t got = 0;
  // A single read(2) may return fewer bytes than asked, so this loops; an early end of file or an
  // error aborts the run.
  while (got < size) {
    ssize_t r = ::read(fd, buf.get() + got, size - got);
    if (r <= 0) std::abort();
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  benchmark::DoNotOptimize(buf.get());
  return got;
}

// The bytes a load reads: both data files, into fresh memory, with plain read(2).
void BM_PlainReadOfCacheFiles(benchmark::State& state) {
  const std::string& dir = cache_dir().path();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes =
        read_whole(embedbank::embed_cache_path(dir)) + read_whole(embedbank::embed_ids_path(dir));
  }
  // The file sizes are fixed, so the byte count from the last iteration times the iteration count
  // gives the total bytes read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PlainReadOfCacheFiles)->Unit(benchmark::kMillisecond);

void BM_LoadEmbedCacheCold(benchmark::State& state) {
  const std::string& dir = cache_dir().path();
  for (auto _ : state) {
    // Clearing the memo each iteration makes every load read the files, which is the cost compared
    // with the plain read above.
    embedbank::EMBED_MEMO.clear();
    embedbank::EmbedCachePtr c = embedbank::load_embed_cache(dir);
    if (c->size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(c.get());
  }
}
BENCHMARK(BM_LoadEmbedCacheCold)->Unit(benchmark::kMillisecond);

void BM_LoadEmbedCacheWarm(benchmark::State& state) {
  const std::string& dir = cache_dir().path();
  // This untimed load fills the memo, so the timed loop measures only memoised hits, which is why
  // the unit is microseconds.
  embedbank::load_embed_cache(dir);
  for (auto _ : state) {
    embedbank::EmbedCachePtr c = embedbank::load_embed_cache(dir);
    benchmark::DoNotOptimize(c.get());
  }
}
BENCHMARK(BM_LoadEmbedCacheWarm)->Unit(benchmark::kMicrosecond);

void BM_SemanticEvents(benchmark::State& state) {
  std::mt19937 rng(11);
  std::normal_distribution<double> dist(0.0, 0.05);
  occurseek::EventIndex have;
  std::vector<std::string> sigs;
  std::vector<double> v(kDim);
  for (size_t i = 0; i < kEvents; ++i) {
    // Each value is rounded to steps of 1e-5, so 0.0312347 becomes 0.03123; the vector is reused
    // for every event.
    for (double& x : v) x = std::round(dist(rng) * 1e5) / 1e5;
    sigs.push_back("sig" + std::to_string(i));
    have.put(sigs.back(), v);
  }
  std::vector<double> q(kDim);
  for (double& x : q) x = dist(rng);
  for (auto _ : state) {
    std::vector<size_t> top = occurseek::semantic_events(sigs, q, have, 6);
    benchmark::DoNotOptimize(top.data());
  }
}
BENCHMARK(BM_SemanticEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
