// The command line program, run as a user runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proc.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "support/tmpdir.hpp"

namespace ostrel {
namespace {

proc::Result run_cli(std::vector<std::string> args, const std::string& data_root = "/nonexistent") {
  args.insert(args.begin(), testing::built_program("ostrel-memory"));
  proc::Options opts;
  opts.err = proc::Stream::kPipe;
  opts.env_set = {{"OSTREL_DATA_DIR", data_root}};
  opts.env_unset = {"OSTREL_REALMS", "CLAUDE_PROJECT_DIR"};
  return proc::run(args, 30, opts);
}

TEST(OstrelMemoryCli, ArgumentsThatCannotBeTakenExitTwo) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"--help"}, 0},
      {{"frobnicate"}, 2},
      {{"capability", "--help"}, 0},
      {{"capability", "extra"}, 2},
      {{"realms", "path"}, 2},
      {{"realms", "path", "no_such_marker"}, 2},
      {{"realms", "path", "muted", "--cwd"}, 2},
      {{"agent", "explode"}, 2},
      {{"orphans", "--help"}, 0},
  };
  for (const Case& c : cases) {
    proc::Result r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.code) << text::join(c.args, " ") << "\n" << r.err;
    if (c.code == 2) {
      EXPECT_NE(r.err.find("usage: ostrel-memory"), std::string::npos);
    }
  }
}

TEST(OstrelMemoryCli, CapabilityReportHasItsLayout) {
  proc::Result r = run_cli({"capability"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = text::splitlines(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("machine: ")) << lines[0];
  EXPECT_TRUE(Regex(R"(^gate applies on \w+: (True|False)$)").test(lines[1])) << lines[1];
  EXPECT_EQ(lines[2], "");
  Regex model(R"(^  \S.{15} (  |->) \S.{15} \S)");
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_TRUE(model.test(lines[i])) << lines[i];
}

TEST(OstrelMemoryCli, RealmsPathNamesAMarkerFile) {
  testing::TempDir tmp;
  proc::Result r = run_cli({"realms", "path", "muted", "--cwd", "/w/proj"}, tmp.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, tmp.path() + "/-w-proj/ostrel-muted\n");
  r = run_cli({"realms", "path", "memory_unavailable"}, tmp.path());
  EXPECT_EQ(r.out, tmp.path() + "/_global/memory-unavailable\n");
}

}  // namespace
}  // namespace ostrel
