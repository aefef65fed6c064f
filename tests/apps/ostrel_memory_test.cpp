// The command line program, run as a user runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex/recorder.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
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
      {{"sync", "--agent=claude"}, 2},  // reads no Claude Code session
      {{"--version"}, 0},
      {{"wire", "--agent"}, 2},
      {{"wire", "--help"}, 0},
      {{"unwire", "--agent=codex", "x"}, 2},
      {{"flag", "get", "../x", "capture"}, 2},
      {{"flag", "get", "codex"}, 2},
      {{"flag", "set", "codex", "capture"}, 2},
      {{"flag", "frob", "codex", "capture"}, 2},
      // Only the words the switches' readers act on: a typo would leave capture on.
      {{"flag", "set", "codex", "capture", "of"}, 2},
      {{"flag", "set", "codex", "capture", "maybe"}, 2},
      {{"flag", "set", "claude", "context", "huge"}, 2},
      {{"flag", "set", "codex", "wired", "1"}, 2},      // wire's own
      {{"flag", "set", "claude", "inject", "off"}, 2},  // read by nothing
      {{"flag", "set", "codex", "captur", "off"}, 2},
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

TEST(OstrelMemoryCli, VersionAndAHelpOfTheUsersCommands) {
  proc::Result r = run_cli({"--version"});
  EXPECT_TRUE(Regex(R"(^ostrel-memory \d+\.\d+\.\d+\n$)").test(r.out)) << r.out;
  r = run_cli({"--help"});
  EXPECT_TRUE(text::contains(r.out, "  wire ")) << r.out;
  EXPECT_FALSE(text::contains(r.out, "__memory-server")) << r.out;
  EXPECT_EQ(run_cli({"__memory-server", "--help"}).exit_code, 0);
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
  // wrapper: a command that runs the program as its last arguments (prlimit, say).
  proc::Result run(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> extra = {},
                   std::vector<std::string> wrapper = {}) const {
    args.insert(args.begin(), testing::built_program("ostrel-memory"));
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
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
  // The hooks read Claude Code's capture switch without folding case.
  EXPECT_EQ(m.run({"flag", "set", "claude", "capture", " OFF "}).exit_code, 0);
  EXPECT_EQ(testing::read_all(m.data.file("memory-extraction-mode")), "off");
  EXPECT_EQ(m.run({"flag", "get", "codex", "inject", "--default", "on"}).out, "on\n");

  ASSERT_EQ(m.run({"unwire", "--agent=codex"}).exit_code, 0);
  EXPECT_EQ(testing::read_all(config), "model = \"o3\"\n");

  // A stray marker is reported, not a crash, and the file is kept.
  testing::write_all(config, "# >>> ostrel-memory (managed \u2014 do not edit inside) >>>\n");
  r = m.run({"wire", "--agent=codex"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unpaired"), std::string::npos) << r.err;
}

// Under a file-size limit (RLIMIT_FSIZE) a write past it fails as on a full disk: the
// command says so and exits 1, and the file it would have replaced is as it was.
TEST(OstrelMemoryCli, AFileSizeLimitFailsACommandsWriteAsAFullDiskDoes) {
  Machine m;
  fsx::make_dirs(m.home.file(".codex"));
  const std::string config = m.home.file(".codex/config.toml");
  testing::write_all(config, "model = \"o3\"\n");
  const std::vector<std::string> limit = {"prlimit", "--fsize=2", "--"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"wire", "--agent=codex"},
        std::vector<std::string>{"flag", "set", "codex", "capture", "off"}}) {
    const proc::Result r = m.run(args, {}, limit);
    EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.err;
    EXPECT_TRUE(text::contains(r.err, "File too large")) << args[0] << ": " << r.err;
  }
  EXPECT_EQ(testing::read_all(config), "model = \"o3\"\n");
  EXPECT_EQ(m.run({"flag", "get", "codex", "capture", "--default", "on"}).out, "on\n");
}

TEST(OstrelMemoryCli, WireClaudeSaysWhatToAddByHand) {
  Machine m;
  proc::Result r = m.run({"wire", "--agent=claude"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string build = pathx::dirname(testing::built_program("ostrel-memory"));
  EXPECT_TRUE(
      text::contains(r.out, "\n  claude mcp add ostrel-memory -- " + build + "/recall_mcp\n"))
      << r.out;
  // The settings text is JSON as Claude Code reads it, naming the hooks beside this program.
  const size_t brace = r.out.find("\n{");
  ASSERT_NE(brace, std::string::npos) << r.out;
  std::optional<Json> settings = json::loads(r.out.substr(brace + 1));
  ASSERT_TRUE(settings) << r.out;
  EXPECT_EQ((*settings)["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"],
            build + "/promptcue");
  EXPECT_EQ((*settings)["hooks"]["Stop"][0]["hooks"][0]["command"], build + "/tapline");
  EXPECT_EQ((*settings)["hooks"]["SessionEnd"][0]["hooks"][0]["command"], build + "/tapline");
  EXPECT_EQ(m.run({"flag", "get", "claude", "wired"}).out, "1\n");
  EXPECT_FALSE(pathx::exists(m.home.file(".claude"))) << "Claude Code's files are the user's";
  r = m.run({"unwire", "--agent=claude"});
  EXPECT_TRUE(text::contains(r.out, "claude mcp remove ostrel-memory")) << r.out;
}

TEST(OstrelMemoryCli, WireAndUnwireLeaveARepositoryAsTheyFoundIt) {
  Machine m;
  ASSERT_EQ(proc::run({"git", "init", "-q", m.project.path()}, 30).exit_code, 0);
  hostlinks::testing::Recorder server(m.sockdir.file("memory.sock"),
                                      R"({"block": "Run the parser tests first."})");
  ASSERT_EQ(m.run({"wire", "--agent=codex"}).exit_code, 0);
  ASSERT_TRUE(pathx::exists(m.project.file("AGENTS.md")));
  proc::Result r = m.run({"unwire", "--agent=codex"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = proc::run({"git", "-C", m.project.path(), "status", "--porcelain", "--ignored"}, 30);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(pathx::exists(m.home.file(".codex/config.toml")));
}

TEST(OstrelMemoryCli, SetupThatCannotFetchSaysWhereEachFileGoes) {
  Machine m;
  const std::string models = m.data.file("models");
  // A proxy that nobody serves: the hub is out of reach on any machine, at once.
  const std::string nowhere = "http://127.0.0.1:9";
  proc::Result r = m.run({"setup"}, {{"OSTREL_MEMORY_MODELS", models},
                                     {"HTTPS_PROXY", nowhere},
                                     {"https_proxy", nowhere},
                                     {"NO_PROXY", ""},
                                     {"no_proxy", ""},
                                     {"OSTREL_READER_GGUF", ""},
                                     {"OSTREL_MODELS_ROOT", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(text::contains(r.err, "3 model file(s) missing")) << r.err;
  for (const char* key : {"embed", "reranker", "extractor"}) {
    EXPECT_TRUE(text::contains(r.err, "\n  " + models + "/" + key + "/model.gguf  (from https://"))
        << key << "\n"
        << r.err;
  }
  EXPECT_TRUE(text::contains(r.err, "put a GGUF model file at " + models + "/reader/model.gguf"))
      << r.err;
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
