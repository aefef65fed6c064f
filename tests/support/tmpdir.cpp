#include "support/tmpdir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/env.hpp"

namespace ostrel::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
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
  if (!out) throw std::runtime_error("write failed: " + path);
}

const std::string& scratch_data_root() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    env::set("OSTREL_DATA_DIR", d->path());
    return d;
  }();
  return dir->path();
}

}  // namespace ostrel::testing
