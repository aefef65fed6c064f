// Every ledger view over a 50,000-event ledger (parse memoised, as in the server), and
// the question cues over a 100,000-character question. The views run inside a prompt's
// retrieval, so each should stay well under 20 ms here.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "core/json.hpp"
#include "ledger/queries.hpp"
#include "ledger/recall.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::eventbook;

constexpr int kEvents = 50000;

// A workspace whose ledger mixes edits of 300 files, views, repeated test runs that
// flip, shell commands, searches and a few reasoning turns. Removed at exit.
class Workspace {
 public:
  explicit Workspace(int events = kEvents)
      : root_(dir_.path() + "/ws"), mem_(root_ + "/.ostrel/mem") {
    std::filesystem::create_directories(mem_);
    std::mt19937 rng(11);
    bench::write_ledger(mem_ + "/ledger.jsonl", rng, {.events = events});
    // Parse once, as a running server would have done.
    query(mem_);
  }
  const std::string& mem() const { return mem_; }
  const std::string& root() const { return root_; }

 private:
  bench::ScratchDir dir_;
  std::string root_, mem_;
};

const Workspace& ws() {
  static Workspace w;
  return w;
}

const char* const kQuestion =
    "When did the agent first discover 'connection refused' and what caused retry_limit to "
    "change in src/mod12/file3.py between steps 400 and 900?";

// The first view after the ledger changed: the parse and the typed rows are rebuilt.
void BM_FirstViewAfterChange(benchmark::State& st) {
  for (auto _ : st) {
    clear_ledger_memo();
    benchmark::DoNotOptimize(durable_changes(ws().mem()));
  }
}
BENCHMARK(BM_FirstViewAfterChange)->Unit(benchmark::kMillisecond);

// The parse alone, for comparison with the line above.
void BM_ParseOnly(benchmark::State& st) {
  for (auto _ : st) {
    clear_ledger_memo();
    benchmark::DoNotOptimize(parsed_ledger(ws().mem() + "/ledger.jsonl"));
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_QueryDefault(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(query(ws().mem(), {.limit = 4000}));
}
BENCHMARK(BM_QueryDefault)->Unit(benchmark::kMillisecond);

void BM_QueryFile(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(query(ws().mem(), {.file = "src/mod12/file3.py", .limit = 1000000}));
}
BENCHMARK(BM_QueryFile)->Unit(benchmark::kMillisecond);

void BM_QueryKindSinceOk(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(query(ws().mem(), {.kind = Json::array({"test_run", "command"}),
                                                .since = "2025-01-10",
                                                .ok = false,
                                                .limit = 1000000}));
}
BENCHMARK(BM_QueryKindSinceOk)->Unit(benchmark::kMillisecond);

void BM_Flips(benchmark::State& st) {
  for (auto _ : st) {
    FlipsResult r = flips(ws().mem(), nullptr, 20);
    benchmark::DoNotOptimize(render_flips(r.flips, r.coverage));
  }
}
BENCHMARK(BM_Flips)->Unit(benchmark::kMillisecond);

void BM_FlipsForFile(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(flips(ws().mem(), "tests/test_mod3.py", 4));
}
BENCHMARK(BM_FlipsForFile)->Unit(benchmark::kMillisecond);

void BM_StepWindow(benchmark::State& st) {
  for (auto _ : st) {
    QueryResult r = step_window(ws().mem(), std::vector<int64_t>{400, 25000, 49990}, 2, 16);
    benchmark::DoNotOptimize(render_step_window(r.events, 1600));
  }
}
BENCHMARK(BM_StepWindow)->Unit(benchmark::kMillisecond);

void BM_FirstSeen(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(render_first_seen(first_seen(ws().mem(), kQuestion)));
}
BENCHMARK(BM_FirstSeen)->Unit(benchmark::kMillisecond);

void BM_DurableChanges(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(durable_changes(ws().mem()));
}
BENCHMARK(BM_DurableChanges)->Unit(benchmark::kMillisecond);

void BM_AttemptsDigest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(attempts_digest(ws().mem()));
}
BENCHMARK(BM_AttemptsDigest)->Unit(benchmark::kMillisecond);

void BM_ActivityAggregates(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(activity_aggregates(ws().mem()));
}
BENCHMARK(BM_ActivityAggregates)->Unit(benchmark::kMillisecond);

void BM_StoryDigest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(story_digest(ws().mem()));
}
BENCHMARK(BM_StoryDigest)->Unit(benchmark::kMillisecond);

// A 100,000-character question: words, "step" lists, separators and a long letter run.
std::string long_question() {
  std::string q;
  while (q.size() < 100000) q += "which files changed at steps 3, 5 and 7 in src/app.py? ";
  q += std::string(2000, 'a');
  return q;
}

void BM_CuesLongQuestion(benchmark::State& st) {
  const std::string q = long_question();
  for (auto _ : st) {
    benchmark::DoNotOptimize(terms(q));
    benchmark::DoNotOptimize(step_nums(q));
    benchmark::DoNotOptimize(wants_aggregates(q));
  }
}
BENCHMARK(BM_CuesLongQuestion)->Unit(benchmark::kMillisecond);

void BM_FirstSeenLongQuestion(benchmark::State& st) {
  const std::string q = long_question();
  for (auto _ : st) benchmark::DoNotOptimize(first_seen(ws().mem(), q));
}
BENCHMARK(BM_FirstSeenLongQuestion)->Unit(benchmark::kMillisecond);

// A 100,000-character question of distinct words: every one is counted over 4,000 events.
void BM_FirstSeenDistinctWords(benchmark::State& st) {
  std::string q;
  for (int i = 0; q.size() < 100000; ++i) q += "word" + std::to_string(i * 7919) + " ";
  for (auto _ : st) benchmark::DoNotOptimize(first_seen(ws().mem(), q));
}
BENCHMARK(BM_FirstSeenDistinctWords)->Unit(benchmark::kMillisecond);

// The first view after one more event was appended (the usual case between two
// prompts): the parse grows and the typed rows of the earlier parse are reused. Runs
// last, since it grows the shared ledger.
void BM_ViewAfterAppend(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    {
      std::ofstream out(ws().mem() + "/ledger.jsonl", std::ios::app);
      out << json::dumps(Json{{"ev", "command"},
                              {"at", "2025-12-31T00:00:00"},
                              {"tool", "Bash"},
                              {"ok", true},
                              {"tid", "appended_" + std::to_string(i++)},
                              {"cmd", "git status"}})
          << "\n";
    }
    benchmark::DoNotOptimize(durable_changes(ws().mem()));
  }
}
BENCHMARK(BM_ViewAfterAppend)->Unit(benchmark::kMillisecond);

// ---- The first view after one appended line, at 5k, 50k and 200k events ----------
// Each view is measured three times in one run: after one appended line (the derived
// data of the previous parse extended), after the memo was emptied (everything rebuilt,
// as every append cost before the derived data grew with the ledger), and warm.

const Workspace& sized(int events) {
  static std::map<int, std::unique_ptr<Workspace>> spaces;
  auto& w = spaces[events];
  if (!w) w = std::make_unique<Workspace>(events);
  return *w;
}

struct NamedView {
  const char* name;
  std::function<void(const std::string&)> run;
};

const std::vector<NamedView>& first_views() {
  static const std::vector<NamedView> views = {
      {"durable_changes",
       [](const std::string& m) { benchmark::DoNotOptimize(durable_changes(m)); }},
      {"relevant_events",
       [](const std::string& m) {
         benchmark::DoNotOptimize(render_events_block(relevant_events(m, kQuestion, 6).events));
       }},
      {"attempts_digest",
       [](const std::string& m) { benchmark::DoNotOptimize(attempts_digest(m)); }},
      {"story_digest", [](const std::string& m) { benchmark::DoNotOptimize(story_digest(m)); }},
      {"first_seen",
       [](const std::string& m) {
         benchmark::DoNotOptimize(render_first_seen(first_seen(m, kQuestion)));
       }},
  };
  return views;
}

void append_event(const std::string& mem) {
  static int i = 0;
  std::ofstream out(mem + "/ledger.jsonl", std::ios::app);
  out << json::dumps(Json{{"ev", "command"},
                          {"at", "2025-12-31T00:00:00"},
                          {"tool", "Bash"},
                          {"ok", true},
                          {"tid", "grown_" + std::to_string(i++)},
                          {"cmd", "git status"}})
      << "\n";
}

// Args: view, events, mode (0: after one appended line, 1: memo emptied as well, 2: warm).
void BM_FirstView(benchmark::State& st) {
  const NamedView& view = first_views()[static_cast<size_t>(st.range(0))];
  const std::string& mem = sized(static_cast<int>(st.range(1))).mem();
  const int64_t mode = st.range(2);
  const char* modes[] = {" after one append", " after full re-parse", " warm"};
  st.SetLabel(std::string(view.name) + modes[mode]);
  view.run(mem);
  for (auto _ : st) {
    if (mode < 2) {
      st.PauseTiming();
      append_event(mem);
      if (mode == 1) clear_ledger_memo();
      st.ResumeTiming();
    }
    view.run(mem);
  }
}
// The first appends after a cold parse also pay for fresh pages of the grown tables and
// share the machine with the old parse being freed: more runs show the steady cost.
BENCHMARK(BM_FirstView)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {5000, 50000, 200000}, {0, 2}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstView)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {5000, 50000, 200000}, {1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
