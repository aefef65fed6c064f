/*
 * Writes prefixed diagnostic lines to standard error. diagf formats its arguments and passes the
 * text to diag. diag_once keeps a mutex-guarded list of keys so that a repeated fault is written
 * only once. diag_forget drops keys by substring so those faults are written again. An atomic flag
 * mirrors whether the list holds any key, which lets diag_forget return without taking the lock.
 */
#include "core/diag.hpp"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel {

void diag(std::string_view line) {
  try {
    std::string msg;
    // The 16 spare bytes fit the 15-byte prefix plus the newline, so the appends never reallocate.
    msg.reserve(line.size() + 16);
    msg.append("ostrel-memory: ").append(line).push_back('\n');
    // One write keeps the line whole when several processes share the stream.
    size_t off = 0;
    while (off < msg.size()) {
      ssize_t n = ::write(2, msg.data() + off, msg.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any other write error drops the rest of the line silently.
        return;
      }
      off += static_cast<size_t>(n);
    }
  } catch (...) {
    // Diagnostics must never turn into failures of their own.
  }
}

void diagf(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  // The return value is the full formatted length without the NUL: a 600-character line overflows
  // the 512-byte buffer and takes the second pass with a 601-byte string.
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    diag(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf consumed ap, so it must be started again before formatting a second time.
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  // Cuts off the terminating NUL that vsnprintf wrote into the last byte.
  big.resize(static_cast<size_t>(n));
  diag(big);
}

namespace {

std::mutex g_once_mu;
std::vector<std::string> g_once_keys;  // Guarded by g_once_mu; few: one per fault met
std::atomic<bool> g_once_any{false};   // g_once_keys is not empty

}  // namespace

bool diag_once(std::string_view key, std::string_view line) {
  try {
    {
      std::lock_guard<std::mutex> lock(g_once_mu);
      if (std::find(g_once_keys.begin(), g_once_keys.end(), key) != g_once_keys.end()) return false;
      g_once_keys.emplace_back(key);
      g_once_any.store(true, std::memory_order_relaxed);
    }
    // Written after the lock is released, so a slow write never blocks other callers' key checks.
    diag(line);
    return true;
  } catch (...) {
    return false;
  }
}

void diag_forget(std::string_view part) {
  if (!g_once_any.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_once_mu);
  // Matches by substring: a part naming a file removes every key that contains that file name.
  std::erase_if(g_once_keys,
                [&](const std::string& k) { return k.find(part) != std::string::npos; });
  g_once_any.store(!g_once_keys.empty(), std::memory_order_relaxed);
}

}  // namespace ostrel
