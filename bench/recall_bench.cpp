// The recall views over a 50,000-event ledger and a 20,000-edge graph (ledger parse
// memoised, as in the server): relevant events and their block, the activity record,
// the resonance profile and the connected record. Each runs inside retrieval or a
// request, so each should stay under 30 ms here.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ledger/recall.hpp"
#include "stores/factweb.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::eventbook;

constexpr int kEvents = 50000;
constexpr int kEdges = 20000;

std::string tid_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "toolu_%05dXyZ", i);  // mixed case, as hosts write them
  return buf;
}

// A workspace whose ledger mixes edits of 300 files, views, repeated test runs that
// flip, commands, a few reasoning turns and long outputs, and whose graph holds
// precedence chains, causal edges, implementation and other edges. Removed at exit.
class Workspace {
 public:
  Workspace() {
    std::string tmpl = "/tmp/ostrel-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    mem_ = dir_ + "/ws/.ostrel/mem";
    std::filesystem::create_directories(mem_);
    std::mt19937 rng(7);
    std::vector<std::string> symbols(kEvents);
    {
      std::ofstream out(mem_ + "/ledger.jsonl");
      const char* cmds[] = {"git status",
                            "ls -la src",
                            "make build",
                            "npm run lint",
                            "grep -rn retry_limit src",
                            "cat README.md | head -40"};
      for (int i = 0; i < kEvents; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2025-%02d-%02dT%02d:%02d:%02d", 1 + i / 40000,
                      1 + i / 1440 % 28, i / 60 % 24, i % 60, (i * 7) % 60);
        std::string file =
            "./src/mod" + std::to_string(rng() % 300) + "/file" + std::to_string(rng() % 7) + ".py";
        Json e;
        switch (rng() % 10) {
          case 0:
          case 1:
          case 2:
            symbols[i] = "def handler_" + std::to_string(rng() % 50);
            e = {{"ev", "file_edit"},
                 {"at", at},
                 {"tool", "Edit"},
                 {"ok", true},
                 {"path", file},
                 {"old", "value = " + std::to_string(rng() % 1000)},
                 {"new", "value = " + std::to_string(rng() % 1000) +
                             "\nretries = 3\n# connection refused guard"},
                 {"symbol", symbols[i]}};
            break;
          case 3:
            e = {{"ev", "file_view"}, {"at", at}, {"tool", "Read"}, {"ok", true}, {"path", file}};
            break;
          case 4:
          case 5: {
            // Now and then a long output, which the resonance profile searches for
            // question-matched lines; most runs record a short one.
            std::string output = "E   AssertionError: expected 2, got 3\n1 failed, 12 passed";
            if (rng() % 20 == 0) {
              output.clear();
              for (int l = 0; l < 40; ++l)
                output += "tests/test_mod.py::test_case_" + std::to_string(l) + " PASSED\n";
              output += "E   AssertionError: retry_limit expected 2, got 3\n1 failed, 40 passed";
            }
            e = {{"ev", "test_run"},
                 {"at", at},
                 {"tool", "Bash"},
                 {"ok", rng() % 3 != 0},
                 {"cmd", "python -m pytest tests/test_mod" + std::to_string(rng() % 20) + ".py -q"},
                 {"result", output}};
            break;
          }
          case 6:
            if (rng() % 20 == 0) {
              e = {{"ev", "tool"},
                   {"at", at},
                   {"tool", "think"},
                   {"ok", nullptr},
                   {"result", "The retry loop never ends because retry_limit is read too late."}};
              break;
            }
            [[fallthrough]];
          default:
            e = {{"ev", "command"},
                 {"at", at},
                 {"tool", "Bash"},
                 {"ok", rng() % 4 != 0},
                 {"cmd", cmds[rng() % 6]}};
        }
        e["tid"] = tid_of(i);
        if (rng() % 50 == 0) e["scaffold"] = 1;
        out << json::dumps(e) << "\n";
      }
    }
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
            e = factweb::new_edge(tid_of(a), "precedes", tid_of(b));
            break;
          case 6:
          case 7:
            e = factweb::new_edge(
                tid_of(a), k % 2 ? "caused_fix" : "caused_break",
                "test:pytest|tests/test_mod" + std::to_string(rng() % 20) + ".py");
            e["node"] = symbols[a].empty() ? tid_of(a) : symbols[a];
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
  ~Workspace() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& mem() const { return mem_; }

 private:
  std::string dir_, mem_;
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

void BM_ConnectedRecord(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(connected_record(ws().mem(), kQuestion));
}
BENCHMARK(BM_ConnectedRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
