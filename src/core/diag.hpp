// Diagnostics: one line on standard error, prefixed "ostrel-memory: ", flushed at once.
#pragma once

#include <string_view>

namespace ostrel {

// Writes "ostrel-memory: " + line + "\n" with one write(2). Never throws.
void diag(std::string_view line);
// printf-style formatting of the line (no trailing newline needed).
void diagf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A fault met again and again is told once: writes line unless a line of the same key
// was written and its key not forgotten since. Returns whether it wrote. Never throws.
bool diag_once(std::string_view key, std::string_view line);
// Forgets every key that contains part, so that a fault which has passed (a write to
// the file it names succeeded) is told again when it comes back. Cheap while no key is
// held. Never throws.
void diag_forget(std::string_view part);

}  // namespace ostrel
