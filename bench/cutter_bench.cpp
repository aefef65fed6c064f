// Usage: bench_cutter [--benchmark_filter=...]
//
// The turn-end sender's cutter (tapline::slim) of a record heavier than RECORD_CAP: a
// Claude Code prompt (as host_shapes.hpp writes it) of 1, 2 and 8 MiB, made of one long
// text, of 512-byte text parts, or of 64-byte text parts. A long text is cut to its head
// and tail; countless small parts have no string to cut, so the cut keeps the first
// parts that fit. Goal: each within 5x the one-long-text record of the same size (its
// time grows with the record's size, not with its parts times its size).
// Counters: p50_ms (the median time of one record), vs_long_text (that over the
// one-long-text record's of the same size, run before it), record_MB (the line),
// sent_MB, parts (the record's) and kept (the parts sent).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <string>

#include "bench_timed.hpp"
#include "core/json.hpp"
#include "hooks/host_shapes.hpp"
#include "hooks/tapline.hpp"

namespace {

using namespace ostrel;
using hooks::testing::HugeLine;

// The p50 of the one-long-text record of each size, in milliseconds.
std::map<int64_t, double>& long_text_ms() {
  static std::map<int64_t, double> ms;
  return ms;
}

size_t parts_of(const std::string& line) {
  const Json d = json::loads(line).value();
  const Json& content = d["message"]["content"];
  return content.is_array() ? content.size() : 1;
}

// range(0): MiB of text; range(1): bytes of each part, 0 for one long text.
void BM_Slim(benchmark::State& state) {
  const int64_t mib = state.range(0);
  const auto part_bytes = static_cast<size_t>(state.range(1));
  hooks::testing::HostShape shape;
  shape.turns = 1;
  shape.rounds = 0;
  shape.huge = part_bytes == 0 ? HugeLine::kPaste : HugeLine::kManyParts;
  shape.huge_turn = 0;
  shape.huge_bytes = static_cast<size_t>(mib) << 20;
  shape.part_bytes = part_bytes;
  const hooks::testing::HostSession session = hooks::testing::claude_session(shape);
  std::string line = session.lines.at(session.huge_line);
  line.pop_back();  // its "\n"
  // One untimed cut first, so no record pays for growing the allocator's heap alone.
  std::string sent = tapline::slim(line);
  bench::timed(state, [&](size_t) { sent = tapline::slim(line); });
  if (sent.empty() || static_cast<int64_t>(sent.size()) > tapline::RECORD_CAP) {
    state.SkipWithError("the cut record does not fit");
    return;
  }
  const double p50 = state.counters["p50_ms"];
  if (part_bytes == 0) {
    long_text_ms()[mib] = p50;
  } else if (long_text_ms().count(mib)) {
    state.counters["vs_long_text"] = p50 / long_text_ms()[mib];
  }
  state.counters["record_MB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["sent_MB"] = static_cast<double>(sent.size()) / 1e6;
  state.counters["parts"] = static_cast<double>(parts_of(line));
  state.counters["kept"] = static_cast<double>(parts_of(sent));
  state.SetLabel(std::to_string(mib) + " MiB of " +
                 (part_bytes == 0 ? std::string("one long text")
                                  : std::to_string(part_bytes) + "-byte text parts"));
}

}  // namespace

BENCHMARK(BM_Slim)
    ->ArgsProduct({{1, 2, 8}, {0, 512, 64}})
    ->ArgNames({"MiB", "part"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Fixed allocator thresholds: glibc moves them as large blocks are freed, which made a
  // record's time depend on the records cut before it, up to 6x.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
