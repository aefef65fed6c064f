/*
 * Implements the test helpers. TempDir makes a unique directory with mkdtemp under $TMPDIR or /tmp
 * and removes it recursively on destruction. The path helpers join build-time directory macros
 * with a relative name, and the whole-file helpers throw std::runtime_error on failure.
 * scratch_data_root creates one process-wide TempDir on first call, sets OSTREL_DATA_DIR to it and
 * registers its removal at exit.
 */
#include "support/tmpdir.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/env.hpp"

namespace ostrel::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp rewrites the XXXXXX in place, so it needs the
  // writable buffer that tmpl.data() gives.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind silently.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string fixture_path(std::string_view rel) {
  return std::string(OSTREL_FIXTURES_DIR) + "/" + std::string(rel);
}

std::string built_program(std::string_view name) {
  return std::string(OSTREL_BINARY_DIR) + "/" + std::string(name);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Checking the stream again after the write catches a failed write, not only a failed open.
  if (!out) throw std::runtime_error("write failed: " + path);
}

namespace {
// Never destroyed (threads may still use it while the process ends): removed at exit by
// the process that made it, not by a forked child that exits.
TempDir* scratch = nullptr;
pid_t scratch_owner = 0;
}  // namespace

const std::string& scratch_data_root() {
  // The initializer of a function-local static runs once, even with concurrent first calls, so
  // every call returns the same directory.
  static const bool made = [] {
    scratch = new TempDir();
    scratch_owner = ::getpid();
    env::set("OSTREL_DATA_DIR", scratch->path());
    std::atexit([] {
      // A forked child inherits this handler; the pid check stops a child's exit from deleting the
      // parent's directory.
      if (::getpid() != scratch_owner) return;
      std::error_code ec;
      std::filesystem::remove_all(scratch->path(), ec);
    });
    return true;
  }();
  (void)made;
  return scratch->path();
}

}  // namespace ostrel::testing
