// Shared by the benchmarks that state latency or memory goals: per-iteration wall time,
// reported as the 50th and 99th percentile in milliseconds, and the resident set.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::bench {

// Runs fn(iteration index) once per iteration as manual time; adds p50_ms and p99_ms.
// untimed(iteration index) runs before each fn, outside the time.
template <class Fn, class Untimed>
void timed(benchmark::State& state, Fn fn, Untimed untimed) {
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    untimed(i);
    const auto t0 = std::chrono::steady_clock::now();
    fn(i++);
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <class Fn>
void timed(benchmark::State& state, Fn fn) {
  timed(state, fn, [](size_t) {});
}

// This process's resident set (VmRSS) in MB; 0 when it cannot be read.
inline double resident_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1e3;
  }
  return 0;
}

}  // namespace ostrel::bench
