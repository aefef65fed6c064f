// scripts/demo's core (no install, no build) against this build: the README's first
// command must keep working.
#include <gtest/gtest.h>

#include <string>

#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::recalld::testing {
namespace {

TEST(DemoTest, RunsEndToEndAndShowsTheTranscriptsEdit) {
  const std::string repo = pathx::normpath(ostrel::testing::fixture_path("../.."));
  proc::Options o;
  o.err = proc::Stream::kPipe;
  o.cwd = repo;
  o.env_set = {{"BUILD_DIR", ostrel::testing::built_program(".")}};
  const proc::Result r = proc::run({pathx::join(repo, "scripts/demo"), "--no-build"}, 240, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("8443"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- answer ---"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo: done"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ostrel::recalld::testing
