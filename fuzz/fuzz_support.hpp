// Helpers shared by the fuzz targets: a scratch directory for the life of the process,
// raw file writes, and the check that turns a broken property into a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/tmpdir.hpp"

namespace ostrel::fuzz {

// One directory per fuzzing process, removed when it exits.
inline const testing::TempDir& scratch() {
  static testing::TempDir dir;
  return dir;
}

// A fresh, empty subdirectory of scratch(): no file of an earlier input is left in it.
std::string fresh_dir(std::string_view name);

// Appends data as given, torn lines included (the store's own writers never do).
void append_bytes(const std::string& path, std::string_view data);

// Appends text to path in three pieces, cut at cut1 and cut2 (clamped to the text), and
// calls after_piece() after each of the first two: a reader sees the file grow, torn
// lines included.
void grow_in_pieces(const std::string& path, std::string_view text, size_t cut1, size_t cut2,
                    const std::function<void()>& after_piece);

// Same values to the bit (NaN included), for rows that both exist.
template <class T>
bool same_bits(std::optional<std::span<const T>> a, std::optional<std::span<const T>> b) {
  return a && b && a->size() == b->size() &&
         (a->empty() || std::memcmp(a->data(), b->data(), a->size() * sizeof(T)) == 0);
}

// Reports a broken property and aborts, which libFuzzer records as a crash with the
// input that caused it.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

}  // namespace ostrel::fuzz
