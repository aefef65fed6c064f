// Usage: bench_codex_notify [--benchmark_filter=...]
//
// One Codex ingestion pass (what `ostrel-memory codex-notify` runs after each turn) over a
// rollout whose first line, the session_meta record, is N MB. Of another project's
// session, the pass reads that line to learn the session's directory and moves the
// file's cursor to its end: the time should grow with N, not with N squared (the first
// line's end was once looked for from its start after every 64 KB read). Past the 64 MB
// read cut, of this project's session: the pass passes the line unread and reads the
// turn after it, then stops, finding no server, so every iteration does the same work.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "bench_ledger_gen.hpp"
#include "bench_timed.hpp"
#include "codex/hostlinks.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"

namespace {

using namespace ostrel;

// A home with one rollout file, a data root and a project, for the life of a run.
struct World {
  bench::ScratchDir dir;
  std::string home = dir.path() + "/home";
  std::string data = dir.path() + "/data";
  std::string root = dir.path() + "/proj";
  std::string rollout = home + "/.codex/sessions/2026/12/16/rollout-bench.jsonl";

  // first_line_mb of session_meta, for this project's session or another's, then a turn.
  World(size_t first_line_mb, bool ours) {
    const std::string cwd = ours ? root : "/elsewhere";
    env::set("HOME", home);
    env::set("OSTREL_DATA_DIR", data);
    env::set("OSTREL_MEMORY_SOCK", dir.path() + "/no-server.sock");
    fsx::make_dirs(root);
    fsx::make_dirs(pathx::dirname(rollout));
    const fsx::UniqueFd fd(fsx::open_file(rollout, O_WRONLY | O_CREAT | O_TRUNC));
    fsx::write_all(fd.get(),
                   "{\"type\": \"session_meta\", \"payload\": {\"cwd\": " + json::dumps(cwd) +
                       ", \"base_instructions\": \"",
                   rollout);
    const std::string block(size_t{1} << 20, 'i');
    for (size_t i = 0; i < first_line_mb; ++i) fsx::write_all(fd.get(), block, rollout);
    fsx::write_all(fd.get(),
                   "\"}}\n{\"type\": \"event_msg\", \"payload\": {\"type\": \"user_message\", "
                   "\"message\": \"We deploy to port 8443.\"}}\n",
                   rollout);
  }
};

void BM_AnotherProjectsFirstLine(benchmark::State& state) {
  World w(static_cast<size_t>(state.range(0)), false);
  bench::timed(
      state, [&](size_t) { benchmark::DoNotOptimize(hostlinks::codex_delta_ingest(w.root)); },
      [&](size_t) { fsx::remove_file(hostlinks::codex_cursors_path()); });
  state.counters["MB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AnotherProjectsFirstLine)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(63)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AFirstLineOverTheCut(benchmark::State& state) {
  World w(static_cast<size_t>(state.range(0)), true);
  bench::timed(state,
               [&](size_t) { benchmark::DoNotOptimize(hostlinks::codex_delta_ingest(w.root)); });
  state.counters["MB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AFirstLineOverTheCut)->Arg(70)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
