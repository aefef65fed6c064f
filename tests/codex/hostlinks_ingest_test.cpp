// Codex session ingestion against rollout files in a temporary home and a real
// endpoint that records what it is sent; the briefing against a real memory server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codex/bridge_harness.hpp"
#include "codex/hostlinks.hpp"
#include "codex/recorder.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/ipc.hpp"

namespace ostrel::hostlinks {
namespace {

using ostrel::testing::fixture_path;
using ostrel::testing::read_all;
using ostrel::testing::write_all;
using testing::Recorder;

class IngestTest : public testing::BridgeTest {
 protected:
  // A rollout file of the session at cwd, holding the fixture's turns.
  std::string rollout(const std::string& name, const std::string& cwd) {
    const std::string dir = home_.file(".codex/sessions/2026/12/01");
    fsx::make_dirs(dir);
    const std::string path = dir + "/" + name;
    Json meta = {{"type", "session_meta"}, {"payload", {{"id", "s1"}, {"cwd", cwd}}}};
    write_all(path, json::dumps(meta) + "\n" + read_all(fixture_path("codex/rollout-body.jsonl")));
    return path;
  }
  Json cursors() { return json::loads(read_all(codex_cursors_path())).value_or(Json()); }
};

TEST_F(IngestTest, NewTurnsAreSentOnceAndOnlyOnce) {
  Recorder rec(sock());
  const std::string path = rollout("rollout-a.jsonl", project_.path());
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_EQ(codex_delta_ingest(project_.path()), 0);
  std::vector<Json> reqs = rec.requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "ws", "root", "transcript", "goal"}));
  EXPECT_EQ(r["op"], "extract");
  EXPECT_EQ(r["ws"], "codex");
  EXPECT_EQ(r["root"], project_.path());

  std::vector<std::string> lines = text::split(r["transcript"].get<std::string>(), "\n");
  ASSERT_EQ(lines.size(), 6u) << r["transcript"];
  EXPECT_TRUE(lines[0].starts_with("user: Make the parser")) << lines[0];
  EXPECT_EQ(lines[1], "assistant: I will look at parser.py first.");
  EXPECT_EQ(lines[2], "user: not rendered");  // a user message under its response item
  EXPECT_EQ(text::cp_len(lines[3]), std::string("tool shell: ").size() + 400);
  EXPECT_EQ(lines[4], "tool local_shell_call: ");
  EXPECT_EQ(lines[5], "user: Then run the tests.");
  // The user's words travel once, in the transcript.
  EXPECT_EQ(r["goal"], "");
  EXPECT_EQ(cursors()[path], static_cast<int64_t>(read_all(path).size()));

  // Only what was added since goes next time.
  std::string more = json::dumps(
      Json{{"type", "event_msg"},
           {"payload",
            {{"type", "user_message"}, {"message", text::repeat("Now fix the lexer. ", 12)}}}});
  write_all(path, read_all(path) + more + "\n");
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  reqs = rec.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1]["transcript"].get<std::string>().starts_with("user: Now fix the lexer."));
  EXPECT_EQ(text::count(reqs[1]["transcript"].get<std::string>(), "\n"), 0u);
}

// One headless turn of today's host (tests/fixtures/hosts): the user's words come only
// as a response item and a completed item, beside the host's environment context and
// instruction file, which holds our own managed block.
TEST_F(IngestTest, ARealHostTurnIsSentWithTheUsersWordsOnceAndNothingInjected) {
  Recorder rec(sock());
  const std::string dir = home_.file(".codex/sessions/2026/12/15");
  fsx::make_dirs(dir);
  const std::string raw = read_all(fixture_path("hosts/rollout-codex-0.169.0.jsonl"));
  ASSERT_TRUE(text::contains(raw, "ostrel-memory:begin"));
  ASSERT_FALSE(text::contains(raw, "\"user_message\""));
  write_all(dir + "/rollout-2026-12-15T18-00-00-01a27adc-0000-0000-0000-000000000000.jsonl",
            text::replace(raw, "/tmp/ostrel-host-fixture/proj", project_.path()));
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  const std::vector<Json> reqs = rec.requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  const std::string said =
      "Add a calc.py that prints 2+3 and run it. We always use python3 for scripts here.";
  EXPECT_EQ(reqs[0]["goal"], "");
  std::vector<std::string> kinds;
  for (const std::string& line : text::split(reqs[0]["transcript"].get<std::string>(), "\n")) {
    kinds.push_back(line.substr(0, line.find(':')));
    for (const char* injected : {"environment_context", "AGENTS.md", "ostrel-memory", "[m:"}) {
      EXPECT_FALSE(text::contains(line, injected)) << line;
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "tool exec_command", "tool exec_command",
                                             "assistant"}));
  EXPECT_TRUE(reqs[0]["transcript"].get<std::string>().starts_with("user: " + said));
}

TEST_F(IngestTest, ATornLastLineIsReadAgainOnceComplete) {
  Recorder rec(sock());
  const std::string path = rollout("rollout-a.jsonl", project_.path());
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  const std::string whole = json::dumps(
      Json{{"type", "event_msg"},
           {"payload",
            {{"type", "user_message"}, {"message", text::repeat("Keep the cache warm. ", 12)}}}});
  const int64_t before = static_cast<int64_t>(read_all(path).size());
  write_all(path, read_all(path) + whole.substr(0, 40));
  EXPECT_EQ(codex_delta_ingest(project_.path()), 0);
  EXPECT_EQ(cursors()[path], before);
  write_all(path, read_all(path) + whole.substr(40) + "\n");
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_TRUE(rec.requests(2).back()["transcript"].get<std::string>().starts_with(
      "user: Keep the cache warm."));
}

TEST_F(IngestTest, OtherProjectsOnlyMoveTheirCursors) {
  Recorder rec(sock());
  fsx::make_dirs(project_.file("sub"));
  const std::string other = rollout("rollout-other.jsonl", project_.file("sub"));
  EXPECT_EQ(codex_delta_ingest(project_.path()), 0);
  EXPECT_TRUE(rec.requests().empty());
  EXPECT_EQ(cursors()[other], static_cast<int64_t>(read_all(other).size()));
}

// A short turn is never consumed unsent: the user's words go however short they are; a
// short part without them waits for the next turn and goes with it.
TEST_F(IngestTest, ShortTurnsAreCarriedNeverDropped) {
  Recorder rec(sock());
  const std::string dir = home_.file(".codex/sessions/2026/12");
  const std::string path = dir + "/rollout-short.jsonl";  // two levels down
  fsx::make_dirs(dir);
  auto said = [](const char* role, const char* words) {
    return json::dumps(
               Json{{"type", "response_item"},
                    {"payload",
                     {{"type", "message"},
                      {"role", role},
                      {"content", Json::array({{{"type", "output_text"}, {"text", words}}})}}}}) +
           "\n";
  };
  const std::string user =
      "{\"type\": \"event_msg\", \"payload\": {\"type\": \"user_message\", "
      "\"message\": \"We deploy to port 8443.\"}}\n";
  write_all(path, said("assistant", "Noted."));
  EXPECT_EQ(codex_delta_ingest(project_.path()), 0);
  EXPECT_EQ(cursors().value(path, int64_t{-1}), -1);
  write_all(path, read_all(path) + user + said("assistant", "Noted: 8443."));
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_EQ(rec.requests(1).at(0)["transcript"],
            "assistant: Noted.\nuser: We deploy to port 8443.\nassistant: Noted: 8443.");
  EXPECT_EQ(cursors()[path], static_cast<int64_t>(read_all(path).size()));
}

TEST_F(IngestTest, WithoutAServerNothingIsConsumedButCursorsAreSaved) {
  const std::string other = rollout("rollout-0-other.jsonl", "/elsewhere");
  const std::string mine = rollout("rollout-1-mine.jsonl", project_.path());
  EXPECT_EQ(codex_delta_ingest(project_.path()), 0);
  Json c = cursors();
  EXPECT_TRUE(c.contains(other));
  EXPECT_FALSE(c.contains(mine));

  // A server that appears later gets the turns that were kept back.
  Recorder rec(sock());
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_EQ(rec.requests(1).size(), 1u);
}

TEST_F(IngestTest, RolloutsThatAreNoRegularFilesAreLeftAlone) {
  const std::string mine = rollout("rollout-1-mine.jsonl", project_.path());
  const std::string dir = home_.file(".codex/sessions/2026/12/01");
  ASSERT_EQ(::mkfifo((dir + "/rollout-0-fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/rollout-2-zero.jsonl").c_str()), 0);
  Recorder rec(sock());
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_EQ(rec.requests(1).size(), 1u);
  Json c = cursors();
  EXPECT_TRUE(c.contains(mine));
  EXPECT_FALSE(c.contains(dir + "/rollout-0-fifo.jsonl"));
  EXPECT_FALSE(c.contains(dir + "/rollout-2-zero.jsonl"));
}

TEST_F(IngestTest, CaptureOffLeavesTheCursorFileAlone) {
  write_all(codex_cursors_path(), "{\"x\": 1}");
  rollout("rollout-a.jsonl", project_.path());
  set_flag("codex", "capture", "off");
  EXPECT_EQ(codex_delta_ingest(project_.path()), 0);
  EXPECT_EQ(read_all(codex_cursors_path()), "{\"x\": 1}");
  EXPECT_EQ(sync("claude", project_.path()), 0);
}

TEST_F(IngestTest, ACorruptCursorFileCountsAsEmpty) {
  Recorder rec(sock());
  rollout("rollout-a.jsonl", project_.path());
  write_all(codex_cursors_path(), "{not json");
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
}

}  // namespace
}  // namespace ostrel::hostlinks
