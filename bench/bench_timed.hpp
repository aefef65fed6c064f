// Shared by the benchmarks that state latency goals: per-iteration wall time, reported
// as the 50th and 99th percentile in milliseconds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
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

}  // namespace ostrel::bench
