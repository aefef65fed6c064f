// The command line program, run as a user runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex/recorder.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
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
      {{"sync"}, 2},
      {{"sync", "--agent=vim"}, 2},
      {{"sync", "--agent=codex", "extra"}, 2},
      {{"wire", "--agent"}, 2},
      {{"wire", "--help"}, 0},
      {{"unwire", "--agent=codex", "x"}, 2},
      {{"flag", "get", "../x", "capture"}, 2},
      {{"flag", "get", "codex"}, 2},
      {{"flag", "set", "codex", "capture"}, 2},
      {{"flag", "frob", "codex", "capture"}, 2},
      {{"codex-notify", "{}", "{}"}, 2},
      {{"codex-notify", "--help"}, 0},
      {{"mcp", "extra"}, 2},
      {{"setup", "now"}, 2},
      {{"setup", "--help"}, 0},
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

// A user's machine in temporary directories: home, data root, project, endpoint.
struct Machine {
  testing::TempDir home, data, project, sockdir;
  proc::Result run(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> extra = {}) const {
    args.insert(args.begin(), testing::built_program("ostrel-memory"));
    proc::Options opts;
    opts.err = proc::Stream::kPipe;
    opts.cwd = project.path();
    opts.env_set = {{"HOME", home.path()},
                    {"OSTREL_DATA_DIR", data.path()},
                    {"OSTREL_MEMORY_SOCK", sockdir.file("memory.sock")}};
    for (auto& kv : extra) opts.env_set.push_back(kv);
    opts.env_unset = {"OSTREL_REALMS", "CLAUDE_PROJECT_DIR", "OSTREL_MEMORY_MODELS"};
    return proc::run(args, 30, opts);
  }
};

TEST(OstrelMemoryCli, RepeatedCodexNotifySendsEachTurnOnce) {
  Machine m;
  hostlinks::testing::Recorder rec(m.sockdir.file("memory.sock"));
  const std::string dir = m.home.file(".codex/sessions/2026/12/01");
  fsx::make_dirs(dir);
  Json meta = {{"type", "session_meta"}, {"payload", {{"cwd", m.project.path()}}}};
  testing::write_all(dir + "/rollout-x.jsonl",
                     json::dumps(meta) + "\n" +
                         testing::read_all(testing::fixture_path("codex/rollout-body.jsonl")));
  for (int i = 0; i < 3; ++i) {
    proc::Result r = m.run({"codex-notify", R"({"type": "agent-turn-complete"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  proc::Result r = m.run({"sync", "--agent=codex"});
  EXPECT_EQ(r.out, "codex: 0 session file(s) sent for extraction\n") << r.err;
  int extracts = 0;
  for (const Json& req : rec.requests(1)) extracts += req["op"] == "extract";
  EXPECT_EQ(extracts, 1);
}

TEST(OstrelMemoryCli, WireFlagAndUnwireOnAHome) {
  Machine m;
  fsx::make_dirs(m.home.file(".codex"));
  const std::string config = m.home.file(".codex/config.toml");
  testing::write_all(config, "model = \"o3\"\n");
  proc::Result r = m.run({"wire", "--agent=codex"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(text::splitlines(r.out).size(), 3u) << r.out;
  const std::string wired = testing::read_all(config);
  EXPECT_NE(wired.find("mcp_servers.ostrel-memory.command = \"" +
                       testing::built_program("ostrel-memory") + "\""),
            std::string::npos)
      << wired;
  EXPECT_NE(wired.find("mcp_servers.ostrel-memory.args = [\"mcp\"]"), std::string::npos);

  r = m.run({"flag", "get", "codex", "wired"});
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(m.run({"flag", "set", "codex", "capture", "Off"}).exit_code, 0);
  EXPECT_EQ(m.run({"flag", "get", "codex", "capture"}).out, "off\n");
  EXPECT_EQ(m.run({"flag", "get", "codex", "inject", "--default", "on"}).out, "on\n");

  ASSERT_EQ(m.run({"unwire", "--agent=codex"}).exit_code, 0);
  EXPECT_EQ(testing::read_all(config), "model = \"o3\"\n");

  // A stray marker is reported, not a crash, and the file is kept.
  testing::write_all(config, "# >>> ostrel-memory (managed \u2014 do not edit inside) >>>\n");
  r = m.run({"wire", "--agent=codex"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unpaired"), std::string::npos) << r.err;
}

TEST(OstrelMemoryCli, SetupWithTheModelsInPlaceFetchesNothing) {
  Machine m;
  for (const char* key : {"embed", "reranker", "extractor"}) {
    fsx::make_dirs(m.data.file(std::string("models/") + key));
    testing::write_all(m.data.file(std::string("models/") + key + "/model.gguf"),
                       std::string(1'000'001, 'x'));
  }
  proc::Result r = m.run({"setup"}, {{"OSTREL_MEMORY_MODELS", m.data.file("models")}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "embed: " + m.data.file("models/embed/model.gguf") +
                       "\nreranker: " + m.data.file("models/reranker/model.gguf") +
                       "\nextractor: " + m.data.file("models/extractor/model.gguf") + "\n");
}

}  // namespace
}  // namespace ostrel
