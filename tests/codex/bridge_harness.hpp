// A scratch world for the bridge: a data root of the process (emptied per test), a
// home directory and a project directory per test, and the working directory moved
// into the project for the test's life.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "models/stub_harness.hpp"
#include "realms/realms.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::hostlinks::testing {

inline const std::string& data_root() { return ostrel::testing::scratch_data_root(); }

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : old_cwd_(pathx::getcwd()) {
    for (const auto& e : std::filesystem::directory_iterator(data_root())) {
      std::filesystem::remove_all(e.path());
    }
    EXPECT_EQ(realms::OSTREL_ROOT(), data_root());
    env_.set("HOME", home_.path());
    // No server unless a test starts one.
    env_.set("OSTREL_MEMORY_SOCK", sockdir_.file("memory.sock"));
    EXPECT_EQ(::chdir(project_.path().c_str()), 0);
  }
  ~BridgeTest() override { (void)::chdir(old_cwd_.c_str()); }

  std::string config() const { return home_.file(".codex/config.toml"); }
  std::string agents_md() const { return project_.file("AGENTS.md"); }
  std::string sock() const { return sockdir_.file("memory.sock"); }

  std::string old_cwd_;
  ostrel::testing::TempDir home_;
  ostrel::testing::TempDir project_;
  ostrel::testing::TempDir sockdir_;
  ostrel::testing::ScopedEnv env_;
};

}  // namespace ostrel::hostlinks::testing
