// Codex session ingestion against rollout files in a temporary home and a real
// endpoint that records what it is sent; the briefing against a real memory server.
#include <fcntl.h>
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
#include "codex/hostlinks_internal.hpp"
#include "codex/recorder.hpp"
#include "codex/rollout_records.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/ingest_windows.hpp"
#include "platform/ipc.hpp"

namespace ostrel::hostlinks {
namespace {

using ostrel::testing::fixture_path;
using ostrel::testing::read_all;
using ostrel::testing::write_all;
using testing::agent_says;
using testing::Recorder;
using testing::tool_call;
using testing::user_says;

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

  // Appends to path (created when missing) a block at a time: megabytes of filler would
  // cost the test more as one string than the pass costs.
  class Appender {
   public:
    explicit Appender(const std::string& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
      EXPECT_TRUE(fd_.valid()) << path;
    }
    Appender& put(std::string_view s) {
      fsx::write_all(fd_.get(), s, path_);
      return *this;
    }
    Appender& fill(size_t n, char c) {
      const std::string block(std::min(n, size_t{1} << 20), c);
      for (; n > 0; n -= std::min(n, block.size())) put(std::string_view(block).substr(0, n));
      return *this;
    }

   private:
    std::string path_;
    fsx::UniqueFd fd_;
  };
  // A rollout file of the session at cwd: its session_meta line, padded with pad bytes
  // of its own, and body.
  std::string session(const std::string& name, const std::string& cwd, const std::string& body,
                      size_t pad = 0) {
    const std::string dir = home_.file(".codex/sessions/2026/12/02");
    fsx::make_dirs(dir);
    const std::string path = dir + "/" + name;
    fsx::remove_file(path);
    Appender(path)
        .put("{\"type\": \"session_meta\", \"payload\": {\"cwd\": " + json::dumps(cwd) +
             ", \"base_instructions\": \"")
        .fill(pad, 'i')
        .put("\"}}\n" + body);
    return path;
  }
  static int64_t size_of(const std::string& path) { return fsx::file_ident(path).value().size; }
  static std::vector<std::string> transcripts(const std::vector<Json>& reqs) {
    std::vector<std::string> out;
    for (const Json& r : reqs) out.push_back(r["transcript"].get<std::string>());
    return out;
  }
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

// A turn that renders past what one extraction reads goes in parts, oldest first, each
// read whole by the server's windows, every line once; the next turn goes alone.
TEST_F(IngestTest, ALongTurnGoesInPartsThatOneExtractionEachReadsWhole) {
  Recorder rec(sock());
  std::vector<std::string> want = {"user: We deploy to port 8443, never 8080."};
  std::string body = user_says("We deploy to port 8443, never 8080.");
  for (int i = 0; i < 3000; ++i) {
    const std::string args = "{\"cmd\": \"cat svc/" + std::to_string(i) + ".conf\"}";
    body += tool_call(args);
    want.push_back("tool exec_command: " + args);
  }
  body += agent_says("Every service listens on 8443.");
  want.push_back("assistant: Every service listens on 8443.");
  const std::string path = session("rollout-long.jsonl", project_.path(), body);

  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  const std::vector<std::string> sent = transcripts(rec.settled());
  ASSERT_GE(sent.size(), 3u);
  std::vector<std::string> lines;
  for (const std::string& t : sent) {
    EXPECT_LE(text::cp_len(t), kPartChars);
    // Nothing of the part is dropped or repeated by the server's cut.
    EXPECT_EQ(text::join(ingest::cut_windows(t), ""), t);
    for (std::string& l : text::split(t, "\n")) lines.push_back(std::move(l));
  }
  EXPECT_EQ(lines, want);
  EXPECT_EQ(cursors()[path], size_of(path));

  Appender(path).put(user_says("ok") + agent_says("Done."));
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_EQ(transcripts(rec.settled()).back(), "user: ok\nassistant: Done.");
}

// Parts hold whole lines up to the bound; a line longer than a part goes in pieces cut
// at code points, and the cursor passes a record only with the part holding its end.
TEST(CodexParts, CutAtLineEndsAndResumeAtTheFirstRecordNotWhollySent) {
  const std::string x(30000, 'x'), y(30000, 'y');
  std::string wide;  // 120,000 code points of two bytes each
  for (int i = 0; i < 120000; ++i) wide += "\u00e9";
  const std::string wide50 = wide.substr(0, 100000);
  struct Case {
    const char* name;
    std::vector<PartLine> lines;
    std::vector<Part> want;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"short lines share a part", {{"a", 0}, {"b", 10}}, {{"a\nb", 400}}},
      {"exactly the bound",
       {{std::string(25000, 'a'), 0}, {std::string(24999, 'b'), 10}},
       {{std::string(25000, 'a') + "\n" + std::string(24999, 'b'), 400}}},
      {"one past the bound",
       {{std::string(25000, 'a'), 0}, {std::string(25000, 'b'), 10}},
       {{std::string(25000, 'a'), 10}, {std::string(25000, 'b'), 400}}},
      {"a line too long for a part",
       {{x, 0}, {wide, 100}, {"c", 300}},
       {{x, 100}, {wide50, 100}, {wide50, 100}, {wide.substr(200000) + "\nc", 400}}},
  };
  for (const Case& c : cases) {
    const std::vector<Part> got = cut_parts(c.lines, 400);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].transcript, c.want[i].transcript) << c.name << " part " << i;
      EXPECT_EQ(got[i].resume, c.want[i].resume) << c.name << " part " << i;
    }
  }
}

// A line longer than the 64 MB read cut can never be parsed: it is consumed unread once,
// and the turns around it are sent. A first line that long cannot tell the session's
// directory; its turns are taken for this project's rather than lost.
TEST_F(IngestTest, ALineLongerThanTheReadCutIsPassedOnceAndTheTurnsAroundItGo) {
  const size_t over = (size_t{64} << 20) + 4096;
  const std::string want = "user: Cache the index.\nassistant: Cached.";
  struct Case {
    const char* name;
    size_t first_line;   // padding of the session_meta line
    size_t tool_output;  // of a tool's output between the two lines
  } const cases[] = {{"first line", over, 0}, {"a line of the body", 0, over}};
  for (const Case& c : cases) {
    Recorder rec(sock());
    const std::string path =
        session("rollout-huge.jsonl", project_.path(), user_says("Cache the index."), c.first_line);
    if (c.tool_output > 0) {
      Appender(path)
          .put(
              "{\"type\": \"response_item\", \"payload\": {\"type\": \"function_call_output\", "
              "\"output\": \"")
          .fill(c.tool_output, 'o')
          .put("\"}}\n");
    }
    Appender(path).put(agent_says("Cached."));
    EXPECT_EQ(codex_delta_ingest(project_.path()), 1) << c.name;
    EXPECT_EQ(transcripts(rec.settled()), std::vector<std::string>{want}) << c.name;
    EXPECT_EQ(cursors()[path], size_of(path)) << c.name;
    EXPECT_EQ(codex_delta_ingest(project_.path()), 0) << c.name;
    Appender(path).put(user_says("Now rebuild it."));
    EXPECT_EQ(codex_delta_ingest(project_.path()), 1) << c.name;
    EXPECT_EQ(transcripts(rec.settled()), (std::vector<std::string>{want, "user: Now rebuild it."}))
        << c.name;
  }
}

// A first line of several megabytes is read to its end, wherever that falls, and still
// tells whose session the file is.
TEST_F(IngestTest, AFirstLineOfMegabytesStillTellsTheSessionsDirectory) {
  Recorder rec(sock());
  const size_t pad = size_t{6} << 20;
  const std::string other =
      session("rollout-other.jsonl", "/elsewhere", user_says("Not ours."), pad);
  const std::string mine = session("rollout-mine.jsonl", project_.path(), user_says("Ours."), pad);
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_EQ(transcripts(rec.settled()), std::vector<std::string>{"user: Ours."});
  EXPECT_EQ(cursors()[other], size_of(other));
  EXPECT_EQ(cursors()[mine], size_of(mine));
}

// A rollout found shorter than its cursor was replaced: all of it is read again.
TEST_F(IngestTest, ARolloutShorterThanItsCursorIsReadFromItsStart) {
  Recorder rec(sock());
  const std::string path = session("rollout-a.jsonl", project_.path(),
                                   user_says("Use the staging bucket for uploads.") +
                                       agent_says(text::repeat("Uploads go to staging. ", 10)));
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  session("rollout-a.jsonl", project_.path(), user_says("Tag releases."));
  ASSERT_LT(size_of(path), cursors()[path].get<int64_t>());
  EXPECT_EQ(codex_delta_ingest(project_.path()), 1);
  EXPECT_EQ(transcripts(rec.settled()).back(), "user: Tag releases.");
  EXPECT_EQ(cursors()[path], size_of(path));
}

}  // namespace
}  // namespace ostrel::hostlinks
