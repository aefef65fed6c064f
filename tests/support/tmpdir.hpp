// Test helpers: a fresh temporary directory per test, fixture lookup, whole-file I/O.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Absolute path of tests/fixtures/<rel>.
std::string fixture_path(std::string_view rel);
// Absolute path of a program built by this project (for example "ostrel-llm-stub").
std::string built_program(std::string_view name);

// Whole-file helpers; both throw std::runtime_error on failure.
std::string read_all(const std::string& path);
void write_all(const std::string& path, std::string_view data);

// The process's data root, a scratch directory kept for the whole test program. The
// root is fixed at first use, so this must run before anything reads it; no test then
// sees the user's own memories or switch files.
const std::string& scratch_data_root();

}  // namespace ostrel::testing
