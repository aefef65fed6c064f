// Usage: bench_ledger [--benchmark_filter=...] | bench_ledger --runs
//
// --runs: the revert pairing on edit texts that defeat its index (one piece repeated,
// prefixes of one text), a cold parse of one path beside the same edits spread over
// 1,000 paths, and the pairing alone beside the plain scan; nothing else.
//
// Reading a 50,000-event ledger.jsonl: cold (a full parse, memo emptied first), warm
// after a one-line append (the incremental read), and unchanged (a memo hit). After the
// benchmarks it runs bench/ledger_python.py on ledgers of 5,000, 50,000 and 200,000
// events (python3 json.loads line by line) and prints how many times faster the cold
// read is, then the cold read of 20,000 edits of one path, and of 20,000 code edits of
// one path beside those spread over many (OSTREL_BENCH_ALL_SIZES=1: 1k, 5k, 20k, 50k).
// BM_HeldMemory: the resident set a fresh process holds for the parsed state once the
// engine's two ledger views have been built (the program again, run with --held=<dir>).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "bench_ledger_gen.hpp"
#include "bench_timed.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "engine/retrieval.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/revert_pairing.hpp"

namespace {

using ostrel::Json;
namespace eventbook = ostrel::eventbook;
namespace json = ostrel::json;

constexpr int kEvents = 50000;

std::string bench_dir() {
  std::string dir = ostrel::env::get_or("TMPDIR", "/tmp");
  return dir.empty() ? "/tmp" : dir;
}

std::string cold_path() { return bench_dir() + "/ostrel-ledger-bench.jsonl"; }
std::string warm_path() { return bench_dir() + "/ostrel-ledger-bench-warm.jsonl"; }

std::string at_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d", 1 + i / 500000 % 12,
                1 + i / 20000 % 28, i / 3600 % 24, i / 60 % 60, i % 60);
  return buf;
}

// Events as the append writes them: every kind, paths in token form, commands, edit
// texts up to 400 characters, some outcomes on a second line.
std::string make_ledger(int events = kEvents) {
  std::mt19937 rng(7);
  const char* words[] = {"return", "self.items", "total", "=",   "if",          "not",
                         "for",    "x",          "in",    "def", "load(path):", "print(x)",
                         "'café'", "\"\\n\"",    "+",     "1"};
  auto body = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += (rng() % 6 == 0) ? "\n    " : " ";
      s += words[rng() % std::size(words)];
    }
    return std::string(ostrel::text::cp_head(s, 400));
  };
  std::string out;
  for (int i = 0; i < events; ++i) {
    Json ev = Json::object();
    const int kind = static_cast<int>(rng() % 10);
    const char* kinds[] = {"file_edit", "file_edit",   "file_view", "command",  "test_run",
                           "inspect",   "file_create", "command",   "mcp_call", "tool"};
    ev["ev"] = kinds[kind];
    ev["at"] = at_of(i);
    ev["tool"] = kind < 2 ? "Edit" : kind == 2 ? "Read" : kind < 5 ? "Bash" : "Grep";
    ev["ok"] = rng() % 4 == 0 ? Json(nullptr) : Json(rng() % 5 != 0);
    ev["tid"] = "toolu_" + std::to_string(1000000 + i);
    if (kind < 3 || kind == 5 || kind == 6) {
      ev["path"] = "./src/module_" + std::to_string(rng() % 300) + "/file.py";
    }
    if (kind == 3 || kind == 4 || kind == 7) ev["cmd"] = "cd ./src && " + body(6);
    if (kind < 2) {
      ev["old"] = body(5 + static_cast<int>(rng() % 40));
      ev["new"] = body(5 + static_cast<int>(rng() % 40));
      ev["symbol"] = "handler_" + std::to_string(rng() % 50);
    }
    if (kind == 6) ev["new"] = body(30);
    out += json::dumps(ev) + "\n";
    if (ev["ok"].is_null() && rng() % 2 == 0) {
      ev["ok"] = true;
      out += json::dumps(ev) + "\n";
    }
  }
  return out;
}

void ensure_files() {
  static bool done = false;
  if (done) return;
  const std::string data = make_ledger();
  ostrel::fsx::write_file_atomic(cold_path(), data);
  ostrel::fsx::write_file_atomic(warm_path(), data);
  done = true;
}

void BM_ColdRead(benchmark::State& state) {
  ensure_files();
  size_t n = 0;
  std::shared_ptr<const eventbook::LedgerView> view;
  for (auto _ : state) {
    // Releasing the previous view is not part of a read.
    state.PauseTiming();
    eventbook::clear_ledger_memo();
    view.reset();
    state.ResumeTiming();
    view = eventbook::parsed_ledger(cold_path());
    n = view->all.size();
  }
  state.counters["events"] = static_cast<double>(n);
}
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond);

void BM_WarmReadAfterAppend(benchmark::State& state) {
  ensure_files();
  eventbook::clear_ledger_memo();
  eventbook::parsed_ledger(warm_path());
  static int i = 0;  // tids stay new across the framework's repeated runs
  for (auto _ : state) {
    state.PauseTiming();
    Json ev = {{"ev", "command"}, {"at", "2026-01-01T00:00:00"},          {"tool", "Bash"},
               {"ok", true},      {"tid", "warm_" + std::to_string(i++)}, {"cmd", "pytest -q"}};
    ostrel::fsx::append_line(warm_path(), json::dumps(ev));
    state.ResumeTiming();
    auto view = eventbook::parsed_ledger(warm_path());
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_WarmReadAfterAppend)->Unit(benchmark::kMicrosecond);

// An event written without outcome earlier gets its outcome line: the record is
// replaced in place.
void BM_WarmReadAfterOutcome(benchmark::State& state) {
  ensure_files();
  eventbook::clear_ledger_memo();
  eventbook::parsed_ledger(warm_path());
  static int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json ev = {{"ev", "command"},
               {"at", "2027-01-01T00:00:00"},
               {"tool", "Bash"},
               {"ok", nullptr},
               {"tid", "outcome_" + std::to_string(i++)},
               {"cmd", "pytest -q"}};
    ostrel::fsx::append_line(warm_path(), json::dumps(ev));
    eventbook::parsed_ledger(warm_path());
    ev["ok"] = true;
    ostrel::fsx::append_line(warm_path(), json::dumps(ev));
    state.ResumeTiming();
    auto view = eventbook::parsed_ledger(warm_path());
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_WarmReadAfterOutcome)->Unit(benchmark::kMicrosecond);

void BM_UnchangedRead(benchmark::State& state) {
  ensure_files();
  eventbook::parsed_ledger(cold_path());
  for (auto _ : state) {
    auto view = eventbook::parsed_ledger(cold_path());
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_UnchangedRead)->Unit(benchmark::kMicrosecond);

// The child of BM_HeldMemory: "<rss before> <rss after> <rss after malloc_trim>" in MB.
// arg: "<mem_dir>,<small mem_dir>"; the views of the small ledger are built first, so
// that the code, tables and threads of the first request are not counted.
int held_child(const std::string& arg) {
  const size_t comma = arg.find(',');
  const std::string mem_dir = arg.substr(0, comma);
  auto views = [](const std::string& dir) {
    benchmark::DoNotOptimize(ostrel::engine::ledger_causal_digest(dir, "why did it break"));
    benchmark::DoNotOptimize(
        ostrel::engine::ledger_state_digest(dir, "what is the current state", true));
  };
  views(arg.substr(comma + 1));
  malloc_trim(0);
  const double before = ostrel::bench::resident_mb();
  views(mem_dir);
  const double after = ostrel::bench::resident_mb();
  malloc_trim(0);
  std::printf("%.2f %.2f %.2f\n", before, after, ostrel::bench::resident_mb());
  return 0;
}

// The resident set a fresh process holds for a 50,000-event ledger (the shared
// generator's, seed 9) after the causal and the state digest, against the file's size.
void BM_HeldMemory(benchmark::State& state) {
  ostrel::bench::ScratchDir dir;
  auto ledger = [&dir](const std::string& name, int events) {
    const std::string mem_dir = dir.path() + "/" + name + "/.ostrel/memory";
    std::filesystem::create_directories(mem_dir);
    std::mt19937 rng(9);
    ostrel::bench::write_ledger(eventbook::ledger_path(mem_dir), rng, {.events = events});
    return mem_dir;
  };
  const std::string mem_dir = ledger("ws", kEvents);
  const std::string small = ledger("small", 200);
  std::vector<double> held, trimmed;
  for (auto _ : state) {
    const std::string cmd = std::filesystem::read_symlink("/proc/self/exe").string() +
                            " --held=" + mem_dir + "," + small;
    FILE* p = popen(cmd.c_str(), "r");
    double b = 0, a = 0, t = 0;
    if (!p || std::fscanf(p, "%lf %lf %lf", &b, &a, &t) != 3) state.SkipWithError("child failed");
    if (p) pclose(p);
    held.push_back(a - b);
    trimmed.push_back(t - b);
  }
  std::sort(held.begin(), held.end());
  std::sort(trimmed.begin(), trimmed.end());
  const double file_mb =
      static_cast<double>(std::filesystem::file_size(eventbook::ledger_path(mem_dir))) / 1e6;
  state.counters["held_MB"] = held[held.size() / 2];
  state.counters["trimmed_MB"] = trimmed[trimmed.size() / 2];
  state.counters["file_MB"] = file_mb;
  state.counters["trimmed_per_event_B"] = trimmed[trimmed.size() / 2] * 1e6 / kEvents;
}
BENCHMARK(BM_HeldMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Best of five cold reads of path, in seconds.
double best_cold_read(const std::string& path) {
  double best = 1e9;
  std::shared_ptr<const eventbook::LedgerView> view;
  for (int r = 0; r < 5; ++r) {
    eventbook::clear_ledger_memo();
    view.reset();
    const double t0 = ostrel::timeutil::monotonic();
    view = eventbook::parsed_ledger(path);
    best = std::min(best, ostrel::timeutil::monotonic() - t0);
  }
  return best;
}

void compare_with_python(int events) {
  const std::string path =
      bench_dir() + "/ostrel-ledger-bench-" + std::to_string(events) + ".jsonl";
  ostrel::fsx::write_file_atomic(path, make_ledger(events));
  const double ours = best_cold_read(path);
  ostrel::proc::Result res;
  try {
    res = ostrel::proc::run({"python3", std::string(OSTREL_BENCH_DIR) + "/ledger_python.py", path},
                            600);
  } catch (const std::exception& e) {
    std::printf("python3 not run: %s\n", e.what());
    return;
  }
  ostrel::fsx::remove_file(path);
  double theirs = 0;
  if (res.exit_code != 0 || std::sscanf(res.out.c_str(), "%lf", &theirs) != 1 || theirs <= 0) {
    std::printf("python3 failed (exit %d): %s\n", res.exit_code, res.out.c_str());
    return;
  }
  std::printf("cold read of %d events: C++ %.1f ms, python3 json.loads %.1f ms: %.1fx faster\n",
              events, ours * 1e3, theirs * 1e3, theirs / ours);
}

// A cold parse of 20,000 edits of one path, none undoing another (the revert pairing
// compares each with every later one), beside the mixed ledger of the same size.
void edits_of_one_path() {
  std::string data;
  for (int i = 0; i < 20000; ++i) {
    Json ev = {{"ev", "file_edit"},
               {"at", at_of(i)},
               {"tool", "Edit"},
               {"ok", true},
               {"tid", "edit_" + std::to_string(i)},
               {"path", "./src/app.py"},
               {"old", "value = " + std::to_string(i)},
               {"new", "value = " + std::to_string(i + 1)}};
    data += json::dumps(ev) + "\n";
  }
  const std::string one = bench_dir() + "/ostrel-ledger-bench-one-path.jsonl";
  const std::string mixed = bench_dir() + "/ostrel-ledger-bench-mixed-20000.jsonl";
  ostrel::fsx::write_file_atomic(one, data);
  ostrel::fsx::write_file_atomic(mixed, make_ledger(20000));
  std::printf("cold read of 20,000 edits of one path: %.1f ms (mixed ledger of 20,000: %.1f ms)\n",
              best_cold_read(one) * 1e3, best_cold_read(mixed) * 1e3);
  ostrel::fsx::remove_file(one);
  ostrel::fsx::remove_file(mixed);
}

// Cold parses of code edits (every short piece of text common): all of one path beside
// the same number spread over half as many paths. The first count alone unless
// OSTREL_BENCH_ALL_SIZES is set.
void code_edits_side_by_side() {
  std::vector<int> sizes = {20000};
  if (ostrel::env::get("OSTREL_BENCH_ALL_SIZES")) sizes = {1000, 5000, 20000, 50000};
  const std::string path = bench_dir() + "/ostrel-ledger-bench-code-edits.jsonl";
  for (int edits : sizes) {
    ostrel::fsx::write_file_atomic(path, ostrel::bench::code_edit_ledger(edits, 1));
    const double one = best_cold_read(path);
    ostrel::fsx::write_file_atomic(path, ostrel::bench::code_edit_ledger(edits, edits / 2));
    const double spread = best_cold_read(path);
    std::printf("cold read of %d code edits: one path %.1f ms, %d paths %.1f ms (%.2fx)\n", edits,
                one * 1e3, edits / 2, spread * 1e3, one / spread);
  }
  ostrel::fsx::remove_file(path);
}

// The revert pairing on texts that defeat its index (bench_ledger_gen.hpp's run shapes),
// 1,500 and 3,000 edits of one path: a cold parse beside the same edits spread over
// 1,000 paths, and the pairing alone beside the plain scan of the same group.
void adversarial_pairing() {
  namespace bench = ostrel::bench;
  namespace detail = ostrel::eventbook::detail;
  const std::string path = bench_dir() + "/ostrel-ledger-bench-runs.jsonl";
  std::printf("%-30s %5s %5s | %9s %9s | %9s %9s\n", "edit texts", "edits", "pairs", "one path",
              "spread", "pairing", "scan");
  for (bench::RunShape shape :
       {bench::RunShape::kCjk, bench::RunShape::kCjkIdentical, bench::RunShape::kLongWord,
        bench::RunShape::kAssign, bench::RunShape::kChain}) {
    for (int edits : {1500, 3000}) {
      for (bool both_ways : {false, true}) {
        const auto texts = bench::run_edits(shape, edits, both_ways);
        ostrel::fsx::write_file_atomic(path, bench::edit_ledger(texts, 1));
        const double one = best_cold_read(path);
        ostrel::fsx::write_file_atomic(path, bench::edit_ledger(texts, 1000));
        const double spread = best_cold_read(path);
        std::vector<detail::EditTexts> et;
        for (const auto& [o, n] : texts) et.push_back(detail::edit_texts(o, n));
        std::vector<const detail::EditTexts*> members;
        for (const detail::EditTexts& t : et) members.push_back(&t);
        auto best_of = [&](auto pair) {
          double best = 1e9;
          for (int r = 0; r < 3; ++r) {
            std::vector<char> dropped(members.size(), 0);
            const double t0 = ostrel::timeutil::monotonic();
            pair(&dropped);
            best = std::min(best, ostrel::timeutil::monotonic() - t0);
          }
          return best;
        };
        size_t pairs = 0;
        const double indexed = best_of(
            [&](std::vector<char>* d) { pairs = detail::pair_off(members, d, 0).size() / 2; });
        const double scanned =
            best_of([&](std::vector<char>* d) { detail::pair_off_scan(members, d, 0); });
        std::printf("%-30s %5d %5zu | %7.1fms %7.1fms | %7.1fms %7.1fms\n",
                    bench::run_shape_name(shape), edits, pairs, one * 1e3, spread * 1e3,
                    indexed * 1e3, scanned * 1e3);
      }
    }
  }
  ostrel::fsx::remove_file(path);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--held=")) return held_child(argv[i] + 7);
    if (std::string_view(argv[i]) == "--runs") {
      adversarial_pairing();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int events : {5000, 50000, 200000}) compare_with_python(events);
  edits_of_one_path();
  code_edits_side_by_side();
  return 0;
}
