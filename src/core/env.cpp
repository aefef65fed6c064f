/*
 * Wraps the process environment behind one function-local mutex so that get, set, unset and
 * snapshot never overlap, and works out the home directory. get copies the value out under the
 * lock, so a later setenv cannot change what a caller holds. get_or, is_set and home build on get.
 * home prefers a non-empty HOME and falls back to the password-database entry for the real uid.
 */
#include "core/env.hpp"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <vector>

extern char** environ;

namespace ostrel::env {
namespace {

// getenv/setenv are not safe against each other across threads; every access in the
// code base goes through this one lock.
std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::string> get(const char* name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string get_or(const char* name, const std::string& fallback) {
  auto v = get(name);
  return v ? *v : fallback;
}

bool is_set(const char* name) {
  auto v = get(name);
  // A variable set to "" counts as not set.
  return v && !v->empty();
}

void set(const char* name, const std::string& value) {
  std::lock_guard<std::mutex> lock(env_mutex());
  ::setenv(name, value.c_str(), 1);
}

void unset(const char* name) {
  std::lock_guard<std::mutex> lock(env_mutex());
  ::unsetenv(name);
}

std::vector<std::string> snapshot() {
  std::lock_guard<std::mutex> lock(env_mutex());
  std::vector<std::string> out;
  // The loop stops on a null environ as well as on its null terminator.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, so 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // On ERANGE the buffer doubles, for example from 16384 to 32768 bytes. Once it reaches 1 MiB,
    // a further ERANGE falls through to the next check and returns "".
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_dir) return "";
    return result->pw_dir;
  }
}

std::string home() {
  auto h = get("HOME");
  if (h && !h->empty()) return *h;
  return passwd_home();
}

}  // namespace ostrel::env
