// Usage: bench_tapline [--benchmark_filter=...]
//
// The turn-end hook's detached sender waiting for a turn's end while the host's last
// line is still unfinished (no line end yet), 16 MB long: the CPU time of a wait should
// be that of reading the line once, the same for a 1 s and a 3 s wait, not once per
// poll (every 50 ms the unfinished line was once read again from its start).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "bench_ledger_gen.hpp"
#include "core/fsx.hpp"
#include "hooks/tapline.hpp"

namespace {

using namespace ostrel;

void BM_SettleOverAnUnfinishedLine(benchmark::State& state) {
  bench::ScratchDir dir;
  const std::string path = dir.path() + "/t.jsonl";
  const size_t mb = static_cast<size_t>(state.range(0));
  const std::string line = "{\"type\": \"assistant\", \"text\": \"" + std::string(mb << 20, 'x');
  const int fd = fsx::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  fsx::write_all(fd, line, path);
  ::close(fd);
  for (auto _ : state) {
    const tapline::TurnEnd end =
        tapline::settle(path, 0, "an answer never written", static_cast<double>(state.range(1)));
    benchmark::DoNotOptimize(end);
  }
  state.SetLabel(std::to_string(mb) + " MB unfinished line, " + std::to_string(state.range(1)) +
                 " s wait");
}

}  // namespace

BENCHMARK(BM_SettleOverAnUnfinishedLine)
    ->Args({16, 1})
    ->Args({16, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
