// Diagnostics: one line on standard error, prefixed "ostrel-memory: ", flushed at once.
#pragma once

#include <string_view>

namespace ostrel {

// Writes "ostrel-memory: " + line + "\n" with one write(2). Never throws.
void diag(std::string_view line);
// printf-style formatting of the line (no trailing newline needed).
void diagf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ostrel
