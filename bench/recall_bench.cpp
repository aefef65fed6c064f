// The recall views over a 50,000-event ledger and a 20,000-edge graph (ledger parse
// memoised, as in the server): relevant events and their block, the activity record,
// the resonance profile and the connected record. Each runs inside retrieval or a
// request, so each should stay under 30 ms here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "core/json.hpp"
#include "ledger/recall.hpp"
#include "ledger/recall_internal.hpp"
#include "stores/factweb.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::eventbook;

constexpr int kEvents = 50000;
constexpr int kEdges = 20000;

// A workspace whose ledger mixes edits of 300 files, views, repeated test runs that
// flip, commands, a few reasoning turns and long outputs, and whose graph holds
// precedence chains, causal edges, implementation and other edges. Removed at exit.
class Workspace {
 public:
  explicit Workspace(int events = kEvents) : mem_(dir_.path() + "/ws/.ostrel/mem") {
    const int kEvents = events;
    std::filesystem::create_directories(mem_);
    std::mt19937 rng(7);
    std::vector<std::string> symbols;
    bench::write_ledger(mem_ + "/ledger.jsonl", rng,
                        {.events = kEvents,
                         .tid = bench::padded_tid,
                         .searches = false,
                         .long_test_outputs = true,
                         .symbol_first = true,
                         .symbols = &symbols});
    {
      std::ofstream out(mem_ + "/graph.jsonl");
      for (int k = 0; k < kEdges; ++k) {
        const int a = static_cast<int>(rng() % kEvents);
        const int b = std::min(kEvents - 1, a + 1 + static_cast<int>(rng() % 40));
        Json e;
        switch (k % 10) {
          case 0:
          case 1:
          case 2:
          case 3:
          case 4:
          case 5:
            e = factweb::new_edge(bench::padded_tid(a), "precedes", bench::padded_tid(b));
            break;
          case 6:
          case 7:
            e = factweb::new_edge(
                bench::padded_tid(a), k % 2 ? "caused_fix" : "caused_break",
                "test:pytest|tests/test_mod" + std::to_string(rng() % 20) + ".py");
            e["node"] = symbols[a].empty() ? bench::padded_tid(a) : symbols[a];
            break;
          case 8:
            e = factweb::new_edge("retry policy " + std::to_string(rng() % 100), "implemented_in",
                                  "./src/mod" + std::to_string(rng() % 300) + "/file1.py");
            break;
          default:
            e = factweb::new_edge("retry_limit", "related_to",
                                  "handler_" + std::to_string(rng() % 50));
        }
        out << json::dumps(e) << "\n";
      }
    }
    // A graph last written an hour ago, as between ingestions; parse the ledger once, as
    // a running server would have done.
    std::filesystem::last_write_time(
        mem_ + "/graph.jsonl",
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    query(mem_);
    // The first call builds the per-ledger index and reads the graph; later calls over
    // the unchanged files reuse both. Report that cost once, then measure warm calls.
    auto t0 = std::chrono::steady_clock::now();
    resonant_record(mem_, "warm-up");
    auto t1 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "first call (index and graph built): %.1f ms\n",
                 std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const std::string& mem() const { return mem_; }

 private:
  bench::ScratchDir dir_;
  std::string mem_;
};

const Workspace& ws() {
  static Workspace w;
  return w;
}

const char* const kQuestion =
    "Why did the retry_limit test in src/mod12/file3.py break again at step 41000 after the "
    "handler change?";

void BM_RelevantEventsBlock(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(
        render_events_block(relevant_events(ws().mem(), kQuestion, 10).events));
}
BENCHMARK(BM_RelevantEventsBlock)->Unit(benchmark::kMillisecond);

void BM_ActivityRecordBlock(benchmark::State& st) {
  for (auto _ : st) {
    QueryResult q = query(ws().mem(), {.limit = 100});
    benchmark::DoNotOptimize(render_block(q.events, q.coverage));
  }
}
BENCHMARK(BM_ActivityRecordBlock)->Unit(benchmark::kMillisecond);

void BM_ActivityRecordWhole(benchmark::State& st) {
  for (auto _ : st) {
    QueryResult q = query(ws().mem(), {.limit = 0});
    benchmark::DoNotOptimize(render_block(q.events, q.coverage));
  }
}
BENCHMARK(BM_ActivityRecordWhole)->Unit(benchmark::kMillisecond);

void BM_ResonantRecord(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(resonant_record(ws().mem(), kQuestion));
}
BENCHMARK(BM_ResonantRecord)->Unit(benchmark::kMillisecond);

// Retrieval's budget for deep recall: max(18 x budget, 20000).
void BM_ResonantRecordRetrievalBudget(benchmark::State& st) {
  ResonanceOptions opts;
  opts.budget_chars = 20000;
  for (auto _ : st) benchmark::DoNotOptimize(resonant_record(ws().mem(), kQuestion, opts));
}
BENCHMARK(BM_ResonantRecordRetrievalBudget)->Unit(benchmark::kMillisecond);

void BM_ResonantRecordAllSwitches(benchmark::State& st) {
  ResonanceOptions opts;
  opts.entropy_dedup = opts.energy_budget = opts.pulse_echo = opts.standing_wave = true;
  opts.eigen_prior = opts.induction = opts.relational = true;
  for (auto _ : st) benchmark::DoNotOptimize(resonant_record(ws().mem(), kQuestion, opts));
}
BENCHMARK(BM_ResonantRecordAllSwitches)->Unit(benchmark::kMillisecond);

// The weights alone, as the public state computes them (every touched step entered)
// and as the profile does (only the steps holding activation): arg 0 and 1.
void BM_ResonanceWeights(benchmark::State& st) {
  const std::string& mem = ws().mem();
  for (auto _ : st) {
    if (st.range(0) == 0)
      benchmark::DoNotOptimize(resonance_state(mem, kQuestion));
    else
      benchmark::DoNotOptimize(recall_detail::resonance_values(mem, kQuestion, {}));
  }
}
BENCHMARK(BM_ResonanceWeights)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_ConnectedRecord(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(connected_record(ws().mem(), kQuestion));
}
BENCHMARK(BM_ConnectedRecord)->Unit(benchmark::kMillisecond);

// 100,000-character questions of the shapes that cost a backtracking file-name scan
// most: one run of path characters without a usable dot, dots everywhere, and prose.
std::string long_question(int64_t shape) {
  const char* const unit[] = {"ab/c-", "a.b.", "the retry_limit of handler.py "};
  std::string q;
  while (q.size() < 100000) q += unit[shape];
  q.resize(100000);
  return q;
}

void BM_FileFragmentsLongQuestion(benchmark::State& st) {
  const std::string q = long_question(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(recall_detail::file_fragments(q));
}
BENCHMARK(BM_FileFragmentsLongQuestion)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ConnectedRecordLongQuestion(benchmark::State& st) {
  const std::string q = long_question(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(connected_record(ws().mem(), q));
}
BENCHMARK(BM_ConnectedRecordLongQuestion)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- After one appended line and warm, at 5k, 50k and 200k events -----------------
// Args: view (0 resonance, 1 connected, 2 whole activity record), events, mode (0 warm,
// 1 after one appended line, 2 after the memo was emptied: everything rebuilt, as every
// append cost before the derived data grew with the ledger).

const Workspace& sized(int events) {
  static std::map<int, std::unique_ptr<Workspace>> spaces;
  auto& w = spaces[events];
  if (!w) w = std::make_unique<Workspace>(events);
  return *w;
}

void run_view(int64_t view, const std::string& mem) {
  if (view == 0) {
    benchmark::DoNotOptimize(resonant_record(mem, kQuestion));
  } else if (view == 1) {
    benchmark::DoNotOptimize(connected_record(mem, kQuestion));
  } else {
    QueryResult q = query(mem, {.limit = 0});
    benchmark::DoNotOptimize(render_block(q.events, q.coverage));
  }
}

void BM_RecallView(benchmark::State& st) {
  const std::string& mem = sized(static_cast<int>(st.range(1))).mem();
  const int64_t mode = st.range(2);
  const char* names[] = {"resonance", "connected", "activity record"};
  const char* modes[] = {" warm", " after one append", " after full re-parse"};
  st.SetLabel(std::string(names[st.range(0)]) + modes[mode]);
  static int appended = 0;
  run_view(st.range(0), mem);
  for (auto _ : st) {
    if (mode > 0) {
      st.PauseTiming();
      std::ofstream(mem + "/ledger.jsonl", std::ios::app)
          << json::dumps(Json{{"ev", "command"},
                              {"at", "2026-12-31T00:00:00"},
                              {"tool", "Bash"},
                              {"ok", true},
                              {"tid", "grown_" + std::to_string(appended++)},
                              {"cmd", "git status"}})
          << "\n";
      if (mode == 2) clear_ledger_memo();
      st.ResumeTiming();
    }
    run_view(st.range(0), mem);
  }
}
// The first appends after a cold parse also pay for fresh pages of the grown tables and
// share the machine with the old parse being freed: more runs show the steady cost.
BENCHMARK(BM_RecallView)
    ->ArgsProduct({{0, 1, 2}, {5000, 50000, 200000}, {0, 1}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallView)
    ->ArgsProduct({{0, 1, 2}, {5000, 50000, 200000}, {2}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
