#include "core/diag.hpp"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace ostrel {

void diag(std::string_view line) {
  try {
    std::string msg;
    msg.reserve(line.size() + 16);
    msg.append("ostrel-memory: ").append(line).push_back('\n');
    // One write keeps the line whole when several processes share the stream.
    size_t off = 0;
    while (off < msg.size()) {
      ssize_t n = ::write(2, msg.data() + off, msg.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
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
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    diag(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  diag(big);
}

}  // namespace ostrel
