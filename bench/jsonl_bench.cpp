// Usage: bench_jsonl [--benchmark_filter=...]; then python3 bench/jsonl_python.py to time Python on
// the same file.
//
// Writes a 20 MB JSON-lines file of ledger-like records with json::dumps (one
// append per batch of lines, as the stores do) and reads it back line by line with
// json::loads. The file is left at $TMPDIR/ostrel-jsonl-bench.jsonl (or /tmp) so that
// bench/jsonl_python.py can parse the very same bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace {

using ostrel::Json;
namespace json = ostrel::json;
namespace fsx = ostrel::fsx;

constexpr size_t kTargetBytes = 20u << 20;

std::string bench_path() {
  std::string dir = ostrel::env::get_or("TMPDIR", "/tmp");
  if (dir.empty()) dir = "/tmp";
  return dir + "/ostrel-jsonl-bench.jsonl";
}

// Records shaped like ledger events: short keys, a timestamp, a tool name, a path, a
// command, and edit bodies that look like source code (indented lines, string
// literals with quotes, the odd tab, backslash and non-ASCII word).
std::vector<Json> make_records(size_t target_bytes) {
  std::mt19937 rng(42);
  const char* tools[] = {"Edit", "Bash", "Read", "Write", "Grep"};
  const char* tokens[] = {"return",
                          "self._cache",
                          "value",
                          "=",
                          "if",
                          "not",
                          "key",
                          "in",
                          "items:",
                          "def",
                          "load(path,",
                          "default=None):",
                          "+",
                          "1",
                          "for",
                          "(x",
                          "x)",
                          "result.append(line)",
                          "raise",
                          "ValueError(\"bad\")",
                          "'caf\xC3\xA9'",
                          "\"\\n\"",
                          "\"\xE4\xB8\xAD\xE6\x96\x87\"",
                          "len(s)",
                          "#",
                          "and"};
  auto body = [&](size_t lines) {
    std::string s;
    for (size_t l = 0; l < lines; ++l) {
      s.append(4 * (rng() % 3), ' ');
      if (rng() % 25 == 0) s += '\t';
      size_t n = 3 + rng() % 7;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) s += ' ';
        s += tokens[rng() % std::size(tokens)];
      }
      s += '\n';
    }
    return s;
  };
  std::vector<Json> out;
  size_t bytes = 0;
  for (int i = 0; bytes < target_bytes; ++i) {
    Json r = Json::object();
    const bool edit = rng() % 2 == 0;
    r["ev"] = edit ? "edit" : "cmd";
    r["at"] = "2026-12-12T13:" + std::to_string(10 + i % 50) + ":05.123456+00:00";
    r["tool"] = tools[rng() % std::size(tools)];
    r["ok"] = rng() % 10 != 0;
    r["tid"] = i;
    r["path"] =
        "src/module_" + std::to_string(rng() % 200) + "/file_" + std::to_string(i % 97) + ".py";
    r["cmd"] =
        edit
            ? Json(nullptr)
            : Json("pytest -q tests/test_" + std::to_string(i % 31) + ".py -k 'case and not slow'");
    r["old"] = body(1 + rng() % 6);
    r["new"] = body(1 + rng() % 6);
    bytes += json::dumps(r).size() + 1;
    out.push_back(std::move(r));
  }
  return out;
}

const std::vector<Json>& records() {
  static const std::vector<Json> recs = make_records(kTargetBytes);
  return recs;
}

// Writes the file once so the read benchmarks find it whatever the filter.
const std::string& bench_file() {
  static const std::string path = [] {
    std::string p = bench_path();
    fsx::remove_file(p);
    std::string data;
    for (const auto& r : records()) {
      json::dump_to(&data, r);
      data.push_back('\n');
    }
    fsx::append_lines(p, data);
    std::fprintf(stderr, "jsonl bench file: %s (%zu bytes, %zu records)\n", p.c_str(), data.size(),
                 records().size());
    return p;
  }();
  return path;
}

void BM_DumpsAndAppend(benchmark::State& state) {
  const auto& recs = records();
  const std::string path = bench_path() + ".write";
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fsx::remove_file(path);
    state.ResumeTiming();
    std::string batch;
    size_t written = 0;
    for (const auto& r : recs) {
      json::dump_to(&batch, r);
      batch.push_back('\n');
      if (batch.size() >= (64u << 10)) {
        fsx::append_lines(path, batch);
        written += batch.size();
        batch.clear();
      }
    }
    if (!batch.empty()) fsx::append_lines(path, batch);
    written += batch.size();
    bytes += written;
  }
  fsx::remove_file(path);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DumpsAndAppend)->Unit(benchmark::kMillisecond);

// The ledger read path: read the file, split records, loads each line.
void BM_ReadAndLoads(benchmark::State& state) {
  const std::string& path = bench_file();
  size_t bytes = 0;
  for (auto _ : state) {
    fsx::LineChunk chunk = fsx::read_lines(path);
    size_t n = 0;
    for (const auto& line : chunk.lines) {
      auto v = json::loads(line);
      n += v.has_value();
    }
    benchmark::DoNotOptimize(n);
    bytes += static_cast<size_t>(chunk.end_offset);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadAndLoads)->Unit(benchmark::kMillisecond);

// Parses every line, already in memory, with parse (returns whether it parsed).
template <typename Parse>
void parse_lines(benchmark::State& state, Parse parse) {
  const std::string data = fsx::read_file(bench_file()).value_or("");
  const auto lines = ostrel::text::split_records(data);
  for (auto _ : state) {
    size_t n = 0;
    for (auto line : lines) n += parse(line);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(data.size() * state.iterations()));
}

// loads alone.
void BM_Loads(benchmark::State& state) {
  parse_lines(state, [](std::string_view line) { return json::loads(line).has_value(); });
}
BENCHMARK(BM_Loads)->Unit(benchmark::kMillisecond);

// loads_line: containers sized to their contents.
void BM_LoadsLine(benchmark::State& state) {
  parse_lines(state, [](std::string_view line) { return json::loads_line(line).has_value(); });
}
BENCHMARK(BM_LoadsLine)->Unit(benchmark::kMillisecond);

// nlohmann's own parser into the same ordered type, for comparison.
void BM_NlohmannParse(benchmark::State& state) {
  parse_lines(state, [](std::string_view line) {
    return !Json::parse(line, nullptr, /*allow_exceptions=*/false).is_discarded();
  });
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
