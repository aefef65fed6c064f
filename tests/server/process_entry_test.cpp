/*
 * Tests `process_entry`, the server's start-up step that picks the endpoint, reads the tuning
 * settings and hands the endpoint and models directory to a serve callback. The callback is a
 * lambda that records what it was given, so no real server starts. The signal tests re-run this
 * test binary as a child: its serve callback starts a stub model server, writes that server's pid
 * to a file and sleeps. The parent then sends SIGTERM or SIGINT and expects a clean exit with the
 * stub gone.
 */
#include "server/process_entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "engine/constants.hpp"
#include "models/stub_harness.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::recalld {
namespace {

using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// ---- Process entry ------------------------------------------------------------------------

TEST(ProcessEntry, EndpointFromEnvironmentThenArgument) {
  // A known models directory lets each serving case check the second value passed to serve. The
  // two unset variables keep a stray tuning value from failing start with status 1.
  ScopedEnv env{{"OSTREL_MEMORY_MODELS", "/models"}};
  env.unset("OSTREL_LLM_BIN");
  env.unset("OSTREL_EXTRACT_PARALLEL");
  struct Case {
    const char* sock;  // OSTREL_MEMORY_SOCK; nullptr: unset
    const char* arg;   // nullptr: no argument
    const char* endpoint;
    int status;
  };
  // A non-empty OSTREL_MEMORY_SOCK wins over the argument. An empty one counts as unset, so the
  // argument is used. With neither, start fails with status 2 and serve is never called.
  const Case cases[] = {
      {"", "/arg.sock", "/arg.sock", 0},
      {"/env.sock", "/arg.sock", "/env.sock", 0},
      {nullptr, "/arg.sock", "/arg.sock", 0},
      {nullptr, nullptr, nullptr, 2},
      {"", nullptr, nullptr, 2},
  };
  for (const Case& c : cases) {
    if (c.sock) {
      env.set("OSTREL_MEMORY_SOCK", c.sock);
    } else {
      env.unset("OSTREL_MEMORY_SOCK");
    }
    const char* argv[] = {"recalld", c.arg, nullptr};
    std::optional<std::string> served;
    std::string models;
    // argc is 2 only when an argument exists; argv is null-terminated either way.
    const int status =
        process_entry(c.arg ? 2 : 1, argv, [&](const std::string& ep, const std::string& m) {
          served = ep;
          models = m;
        });
    EXPECT_EQ(status, c.status);
    if (c.endpoint) {
      EXPECT_EQ(served, c.endpoint);
      EXPECT_EQ(models, "/models");
    } else {
      EXPECT_FALSE(served) << "no engine is built without an endpoint";
    }
  }
}

TEST(ProcessEntry, BadTuningValueStopsStartWithStatusOne) {
  ScopedEnv env{{"OSTREL_EXTRACT_PARALLEL", "many"}, {"OSTREL_MEMORY_SOCK", "/x.sock"}};
  bool served = false;
  const char* argv[] = {"recalld", nullptr};
  EXPECT_EQ(process_entry(1, argv, [&](const std::string&, const std::string&) { served = true; }),
            1);
  EXPECT_FALSE(served);
  // Reloads the settings once the bad value is gone, so later tests in this process do not start
  // from the failed load.
  env.unset("OSTREL_EXTRACT_PARALLEL");
  engine::load_engine_settings();
}

// ---- Shutdown signals -----------------------------------------------------------------------

// Run as a child process by the test below: a memory-server process whose "server"
// starts one model server and then waits to be signalled.
TEST(ShutdownSignals, ChildProcess) {
  const auto dir = env::get("OSTREL_TEST_SIGNAL_DIR");
  // Only the parent test sets this directory, so a normal run skips this test.
  if (!dir) GTEST_SKIP() << "runs only as the child of SignalEndsTheProcessAndItsModelServers";
  const char* argv[] = {"recalld", "/unused.sock", nullptr};
  process_entry(2, argv, [&](const std::string&, const std::string&) {
    auto stub = ostrel::testing::start_stub();
    // Exit codes 3 and 4 differ from the 0 the parent expects, so either failure shows in its
    // check.
    if (!stub) std::_Exit(3);
    ostrel::testing::write_all(*dir + "/stub.pid", std::to_string(stub->proc->pid()));
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  std::_Exit(4);  // serve never returns here
}

TEST(ShutdownSignals, SignalEndsTheProcessAndItsModelServers) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir tmp;
    proc::Options opts;
    opts.out = proc::Stream::kNull;
    opts.env_set = {{"OSTREL_TEST_SIGNAL_DIR", tmp.path()}};
    opts.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_LLM_BIN", "OSTREL_EXTRACT_PARALLEL"};
    // Runs this binary again, filtered to the child test alone.
    proc::Child child = proc::Child::spawn(
        {pathx::realpath("/proc/self/exe"), "--gtest_filter=ShutdownSignals.ChildProcess"}, opts);
    const std::string pid_file = tmp.file("stub.pid");
    ASSERT_TRUE(ostrel::testing::wait_until([&] { return pathx::isfile(pid_file); }, 60));
    // The file can appear before its pid is written, so wait for content too.
    ASSERT_TRUE(ostrel::testing::wait_until(
        [&] { return !ostrel::testing::read_all(pid_file).empty(); }, 10));
    const pid_t stub = std::stoi(ostrel::testing::read_all(pid_file));
    child.signal(sig);
    EXPECT_EQ(child.wait(30), 0) << "signal " << sig;
    // Signal 0 only probes for the process; kill fails once the stub is gone.
    EXPECT_TRUE(ostrel::testing::wait_until([&] { return ::kill(stub, 0) != 0; }, 10))
        << "the model server outlived the shutdown";
  }
}

}  // namespace
}  // namespace ostrel::recalld
