// Test support: the environment variables of the namespace functions, cleared for a
// test and restored after it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/env.hpp"

namespace ostrel::realms {

using Env = std::map<std::string, std::optional<std::string>>;

// Every variable these operations read, cleared for the test and restored after it.
const char* const kVars[] = {
    "OSTREL_DATA_DIR",     "XDG_DATA_HOME",      "APPDATA",           "HOME",
    "USERPROFILE",         "HOMEDRIVE",          "HOMEPATH",          "CLAUDE_PROJECT_DIR",
    "OSTREL_REALMS",       "OSTREL_MEMORY_SOCK", "OSTREL_EXT_SID",    "OSTREL_DEBUG_LOGS",
    "OSTREL_WORKSPACE_ID", "OSTREL_AGENT_ID",    "OSTREL_SUBPROCESS", "OSTREL_ELDERPANEL_ADVISOR",
    "TERM_PROGRAM",
};

class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* v : kVars) {
      saved_[v] = env::get(v);
      env::unset(v);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        env::set(name.c_str(), *value);
      } else {
        env::unset(name.c_str());
      }
    }
  }
  void apply(const Env& vars) {
    for (const auto& [name, value] : vars) {
      if (value) {
        env::set(name.c_str(), *value);
      } else {
        env::unset(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ostrel::realms
