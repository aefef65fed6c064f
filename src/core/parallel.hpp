// Work split over a few threads: [0, n) cut into `parts` ranges, the first run by the
// caller, the others by threads of their own (by the caller too when no thread can be
// had). Returns when every range is done; the first exception a range threw is thrown
// again then.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::parallel {

template <class Run>
void split(size_t n, size_t parts, Run&& run) {
  parts = std::clamp<size_t>(parts, 1, std::max<size_t>(n, 1));
  std::exception_ptr failed;
  std::mutex failed_mu;
  auto guarded = [&](size_t from, size_t to) {
    try {
      run(from, to);
    } catch (...) {
      std::lock_guard<std::mutex> l(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < parts; ++t) {
    try {
      helpers.emplace_back(guarded, n * t / parts, n * (t + 1) / parts);
    } catch (const std::system_error&) {
      guarded(n * t / parts, n * (t + 1) / parts);  // no thread to be had: this one does it
    }
  }
  guarded(0, n / parts);
  for (std::thread& h : helpers) h.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace ostrel::parallel
