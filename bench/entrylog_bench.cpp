// Usage: bench_entrylog [--benchmark_filter=...]
//
// load_entries over a 20,000-entry log (with a few thousand operation records and a
// uses log beside it): cold (memo dropped), warm (unchanged log) and after one appended
// line. BM_PythonFold runs bench/entrylog_python.py on the very same file and reports
// its best fold time, so the cold ratio is read off one run. Goals: warm and appended
// under 2 ms; cold at least 5 times faster than Python.
//
// BM_LoadedWithLedger holds the log and a 50,000-event ledger loaded, and reports the
// growth of the resident set and of the heap beside the files' size, Python holding the
// same, and an estimate of what compact typed records would hold (every string's bytes
// in an arena, 16 bytes a value, 4 a key). Goal: 60 MB.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench_ledger_gen.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "stores/entrylog.hpp"

namespace {

using ostrel::Json;
namespace el = ostrel::entrylog;
namespace fsx = ostrel::fsx;

constexpr int kEntries = 20000;

std::string bench_dir() {
  std::string dir = ostrel::env::get_or("TMPDIR", "/tmp");
  if (dir.empty()) dir = "/tmp";
  return dir + "/ostrel-entrylog-bench";
}

// Entries shaped as ingestion stores them, then pins, salience changes, flags,
// invalidations and feedback spread over them, and uses in the uses log.
std::string make_log() {
  const std::string dir = bench_dir();
  const std::string path = el::jsonl_path(dir);
  fsx::make_dirs(dir);
  std::mt19937 rng(7);
  const char* words[] = {"build",  "uses",   "pnpm",        "the",
                         "server", "config", "t\xC3\xA9st", "\xE4\xB8\xAD\xE6\x96\x87",
                         "never",  "run",    "\"quoted\"",  "migrations"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % std::size(words)];
    }
    return s;
  };
  std::string data;
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%012x", static_cast<unsigned>(i * 2654435761u));
    ids.push_back(id);
    const std::string t =
        "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00+00:00";
    Json e = Json::object();
    e["id"] = id;
    e["type"] = i % 3 ? "semantic" : "procedural";
    e["text"] = sentence(18);
    e["tags"] = Json::array({"build", "ci"});
    e["created_at"] = t;
    e["valid_from"] = t;
    e["valid_to"] = nullptr;
    e["supersedes"] = nullptr;
    e["salience"] = 0.6;
    e["pinned"] = false;
    e["provenance"] = Json{{"source", "auto-local"},
                           {"speaker", "user"},
                           {"channel", "ws1"},
                           {"domain", "dev"},
                           {"model", "extractor-q4"}};
    e["subject"] = sentence(3);
    e["files"] = Json::array({"src/app/main.py", "docs/notes.md"});
    e["file_state"] = Json{{"src/app/main.py", "a1b2c3d4e5f6"}, {"docs/notes.md", "0f9e8d7c6b5a"}};
    data += ostrel::json::dumps(e) + "\n";
  }
  for (int i = 0; i < 4000; ++i) {
    const std::string& id = ids[rng() % ids.size()];
    Json r;
    switch (i % 5) {
      case 0:
        r = Json{{"pin", id}, {"value", true}};
        break;
      case 1:
        r = Json{{"set_salience", id}, {"value", 0.4}};
        break;
      case 2:
        r = Json{{"id", id}, {"flag", "code_changed"}, {"value", true}};
        break;
      case 3:
        r = Json{{"invalidate", id}, {"valid_to", "2026-10-01T00:00:00+00:00"}};
        break;
      default:
        r = Json{{"feedback", id}, {"verdict", "helpful"}};
        break;
    }
    r["at"] = "2026-10-01T00:00:00+00:00";
    data += ostrel::json::dumps(r) + "\n";
  }
  fsx::write_file_atomic(path, data);
  std::string uses;
  for (int i = 0; i < 2000; ++i)
    uses += ostrel::json::dumps(Json{{"use", Json::array({ids[rng() % ids.size()]})},
                                     {"at", "2026-11-01T00:00:00+00:00"}}) +
            "\n";
  fsx::write_file_atomic(el::uses_path(dir), uses);
  return path;
}

const std::string& log_path() {
  static const std::string path = make_log();
  return path;
}

void BM_LoadCold(benchmark::State& state) {
  const std::string& path = log_path();
  for (auto _ : state) {
    state.PauseTiming();
    el::clear_memo();
    state.ResumeTiming();
    benchmark::DoNotOptimize(el::load_entries(path)->size());
  }
}
BENCHMARK(BM_LoadCold)->Unit(benchmark::kMillisecond);

void BM_LoadWarm(benchmark::State& state) {
  const std::string& path = log_path();
  el::load_entries(path);
  for (auto _ : state) benchmark::DoNotOptimize(el::load_entries(path)->size());
}
BENCHMARK(BM_LoadWarm)->Unit(benchmark::kMicrosecond);

// The few fields ranking reads of every entry: the whole tree (arg 0) against the
// members alone (arg 1).
void BM_RankFieldsOfEveryEntry(benchmark::State& state) {
  const el::Entries all = el::load_entries(log_path());
  static constexpr std::string_view kKeys[] = {"salience",   "type",  "pinned", "valid_from",
                                               "created_at", "files", "text"};
  for (auto _ : state) {
    size_t n = 0;
    for (const el::EntryPtr& e : *all) {
      n += state.range(0) == 0 ? e->to_json().size() : e->members(kKeys).size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RankFieldsOfEveryEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One entry line appended, then loaded (the append itself is not timed).
void BM_LoadAfterAppend(benchmark::State& state) {
  const std::string path = bench_dir() + "/append/memory.jsonl";
  fsx::make_dirs(bench_dir() + "/append");
  fsx::write_file_atomic(path, fsx::read_file(log_path()).value_or(""));
  el::load_entries(path);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json e = el::new_entry("appended fact " + std::to_string(i++), "semantic");
    el::append_entry(path, e);
    state.ResumeTiming();
    benchmark::DoNotOptimize(el::load_entries(path)->size());
  }
}
BENCHMARK(BM_LoadAfterAppend)->Unit(benchmark::kMicrosecond);

// One use appended to the uses log, then loaded.
void BM_LoadAfterUse(benchmark::State& state) {
  const std::string& path = log_path();
  el::load_entries(path);
  const std::string id = el::load_entries(path)->front()->id();
  for (auto _ : state) {
    state.PauseTiming();
    el::append_use(path, id);
    state.ResumeTiming();
    benchmark::DoNotOptimize(el::load_entries(path)->size());
  }
}
BENCHMARK(BM_LoadAfterUse)->Unit(benchmark::kMicrosecond);

// Resident memory that the loaded log holds (memo and snapshot), in MB, as the counter
// "rss_MB": the growth of the resident set, with free memory of every malloc arena given
// back before each reading (workers parse in arenas of their own).
double resident_mb() {
  ::malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

void BM_LoadedHeap(benchmark::State& state) {
  const std::string& path = log_path();
  for (auto _ : state) {
    el::clear_memo();
    const double before = resident_mb();
    el::Entries held = el::load_entries(path);
    state.counters["rss_MB"] = resident_mb() - before;
    state.counters["entries"] = static_cast<double>(held->size());
  }
}
BENCHMARK(BM_LoadedHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

double heap_mb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// Bytes a compact record would hold for v: strings in an arena, a 16-byte slot per
// value, a 4-byte key number per member (keys interned once).
size_t compact_bytes(const Json& v) {
  size_t n = 16;
  if (v.is_string()) n += v.get_ref<const std::string&>().size();
  if (v.is_array()) {
    for (const Json& x : v) n += compact_bytes(x);
  }
  if (v.is_object()) {
    for (const auto& [k, x] : v.get_ref<const Json::object_t&>()) n += 4 + compact_bytes(x);
  }
  return n;
}

void BM_LoadedWithLedger(benchmark::State& state) {
  const std::string& path = log_path();
  const std::string ledger = bench_dir() + "/ledger.jsonl";
  std::mt19937 rng(11);
  ostrel::bench::write_ledger(ledger, rng, {.events = 50000});
  const double files_mb =
      static_cast<double>(fsx::file_ident(path)->size + fsx::file_ident(ledger)->size +
                          fsx::file_ident(el::uses_path(bench_dir()))->size) /
      (1024.0 * 1024.0);
  for (auto _ : state) {
    el::clear_memo();
    ostrel::eventbook::clear_ledger_memo();
    const double rss0 = resident_mb(), heap0 = heap_mb();
    el::Entries entries = el::load_entries(path);
    const double rss1 = resident_mb(), heap1 = heap_mb();
    auto view = ostrel::eventbook::parsed_ledger(ledger);
    state.counters["rss_MB"] = resident_mb() - rss0;
    state.counters["heap_MB"] = heap_mb() - heap0;
    state.counters["ledger_rss_MB"] = resident_mb() - rss1;
    state.counters["ledger_heap_MB"] = heap_mb() - heap1;
    size_t compact = 0;
    for (const auto& e : *entries) compact += compact_bytes(e->to_json());
    for (const ostrel::eventbook::Record* r : view->all) compact += compact_bytes(r->to_json());
    state.counters["compact_est_MB"] = static_cast<double>(compact) / (1024.0 * 1024.0);
    state.counters["entries"] = static_cast<double>(entries->size());
    state.counters["events"] = static_cast<double>(view->all.size());
  }
  state.counters["files_MB"] = files_mb;
  try {
    auto r = ostrel::proc::run({"python3", std::string(OSTREL_BENCH_DIR) + "/entrylog_python.py",
                                path, "--memory", ledger},
                               300);
    auto parts = ostrel::text::split(r.out);
    if (r.exit_code == 0 && parts.size() >= 2 && parts[0] == "rss_mb")
      state.counters["python_rss_MB"] = std::strtod(parts[1].c_str(), nullptr);
  } catch (const std::exception&) {
    // No python3: the C++ figures stand alone.
  }
  fsx::remove_file(ledger);
}
BENCHMARK(BM_LoadedWithLedger)->Iterations(1)->Unit(benchmark::kMillisecond);

// Python folding the same file: its own best of three, reported as the iteration time.
void BM_PythonFold(benchmark::State& state) {
  const std::string script = std::string(OSTREL_BENCH_DIR) + "/entrylog_python.py";
  for (auto _ : state) {
    ostrel::proc::Result r;
    try {
      r = ostrel::proc::run({"python3", script, log_path()}, 300);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    auto parts = ostrel::text::split(r.out);
    if (r.exit_code != 0 || parts.size() < 2 || parts[0] != "fold_ms") {
      state.SkipWithError("python3 fold failed");
      return;
    }
    state.SetIterationTime(std::strtod(parts[1].c_str(), nullptr) / 1000.0);
    state.counters["entries"] = std::strtod(parts.size() > 3 ? parts[3].c_str() : "0", nullptr);
  }
}
BENCHMARK(BM_PythonFold)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
