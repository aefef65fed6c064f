// What the real Codex writes under the user's and the assistant's role itself
// (tests/fixtures/hosts/records, made by scripts/host-fixtures/codex-own-texts): a TUI
// session with a decision, a `!` command, a turn interrupted with Esc, /init, /compact
// and a question; a review of an uncommitted change, whose own thread has a rollout
// beside its parent's. Captured live (the notify command as Codex runs it, against an
// endpoint that records each request) and in a backfill (a real memory server with the
// stand-in models): every typed prompt and every answer once, the host's texts never.
// And a turn that a pass cut while it ran: its answer goes once the turn has ended.
#include <fcntl.h>

#include <string>
#include <vector>

#include "codex/recorder.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "hooks/hook_harness.hpp"

namespace ostrel::hostlinks::host_texts {
namespace {

using hooks::testing::call;
using hooks::testing::LiveServer;
using hostlinks::testing::Recorder;
using std::string;

const string kTui = "rollout-codex-own-tui.jsonl";
const string kReview = "rollout-codex-review.jsonl";
const string kReviewThread = "rollout-codex-review-thread.jsonl";

const std::vector<string> kTyped = {"We deploy to port 8443, never 8080. Keep that in mind.",
                                    "Please stall on the deploy script check.",
                                    "Which port do we deploy to?"};
const string kCommand = "!echo the build host is orion-7";
const std::vector<string> kAnswers = {
    "Noted: deploys go to port 8443, never 8080.",
    "AGENTS.md would say: scripts live at the top level; run them with python3.",
    "We deploy to port 8443, never 8080.",
    "Review: calc.py now prints the product where the caller expects the sum; the change breaks "
    "the report totals."};
// Words of the host's own texts: the command's result, the interrupt's note, the /init
// prompt, the compaction's summary, the review's wrapper and prompt, the context.
const char* const kHostWords[] = {"<user_shell_command>",
                                  "Exit code",
                                  "Duration:",
                                  "<turn_aborted>",
                                  "interrupted the previous turn",
                                  "Generate a file named AGENTS.md",
                                  "Summary for the next turn",
                                  "<user_action>",
                                  "User initiated a review task",
                                  "Review the current code changes",
                                  "<environment_context>"};

void expect_only_their_words(const std::vector<string>& sent, const string& when) {
  const string all = text::join(sent, "\n");
  for (const char* host : kHostWords) {
    EXPECT_FALSE(text::contains(all, host)) << when << ": " << host << "\n" << all;
  }
  for (const string& words : kTyped) {
    EXPECT_EQ(text::count(all, words), 1u) << when << ": " << words << "\n" << all;
    EXPECT_EQ(text::count(all, "user: " + words), 1u) << when << ": " << words;
  }
  // The command goes as typed; its output, the same words, does not.
  EXPECT_EQ(text::count(all, "the build host is orion-7"), 1u) << when << "\n" << all;
  EXPECT_EQ(text::count(all, "user: " + kCommand), 1u) << when;
  for (const string& words : kAnswers) {
    EXPECT_EQ(text::count(all, "assistant: " + words), 1u) << when << ": " << words << "\n" << all;
  }
  // The review is in three records of the host: it goes once, as the answer.
  EXPECT_EQ(text::count(all, kAnswers.back()), 1u) << when;
}

class HostTextsTest : public ::testing::Test {
 protected:
  HostTextsTest() {
    fsx::make_dirs(root_);
    fsx::make_dirs(sessions_);
  }

  // The fixture's text with the run's directories made this test's.
  string fixture(const string& name) const {
    const string raw = ostrel::testing::read_all(
        ostrel::testing::fixture_path(pathx::join("hosts/records", name)));
    return text::replace(text::replace(raw, "@BASE@/proj", root_), "@BASE@/home", home_);
  }
  string rollout(const string& name) const { return pathx::join(sessions_, name); }
  void install(const string& name) const {
    ostrel::testing::write_all(rollout(name), fixture(name));
  }

  void notify(const string& sock) const {
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kPipe;
    o.cwd = root_;
    o.env_unset = hooks::testing::kHookVars;
    o.env_set = {{"OSTREL_DATA_DIR", data_}, {"HOME", home_}, {"OSTREL_MEMORY_SOCK", sock}};
    const proc::Result r = proc::run({ostrel::testing::built_program("ostrel-memory"),
                                      "codex-notify", R"({"type": "agent-turn-complete"})"},
                                     60, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  int64_t cursor(const string& name) const {
    const string path = pathx::join(data_, "codex-capture-cursors.json");
    const Json doc = json::loads(ostrel::testing::read_all(path)).value_or(Json::object());
    return doc.value(rollout(name), int64_t{-1});
  }

  ostrel::testing::TempDir tmp_;
  const string data_ = tmp_.file("data");
  const string home_ = tmp_.file("home");
  const string root_ = tmp_.file("proj");
  const string sessions_ = pathx::join({home_, ".codex", "sessions", "2026", "12", "17"});
};

// The transcripts of the extract requests among reqs.
std::vector<string> extracts(const std::vector<Json>& reqs) {
  std::vector<string> out;
  for (const Json& r : reqs) {
    if (json::get_str(r, "op") == "extract") out.push_back(json::get_str(r, "transcript"));
  }
  return out;
}

TEST_F(HostTextsTest, LiveCaptureSendsTheirWordsOnceAndNoneOfTheHostsTexts) {
  const string sock = tmp_.file("memory.sock");
  Recorder rec(sock);
  for (const string& name : {kTui, kReview, kReviewThread}) install(name);
  notify(sock);
  expect_only_their_words(extracts(rec.settled()), "live");
  // The review's own thread is read by no pass, however it grows.
  EXPECT_EQ(cursor(kReviewThread), fsx::file_ident(rollout(kReviewThread)).value().size);
}

TEST_F(HostTextsTest, BackfillReadsTheirWordsOnceAndNoneOfTheHostsTexts) {
  const string stub_log = tmp_.file("stub.log");
  LiveServer server(data_, {{"HOME", home_}, {"OSTREL_STUB_LOG", stub_log}});
  ASSERT_TRUE(server.warm());
  for (const string& name : {kTui, kReview, kReviewThread}) {
    install(name);
    const Json job =
        call(server.sock(),
             Json{{"op", "backfill"}, {"ws", "codex"}, {"root", root_}, {"path", rollout(name)}});
    ASSERT_EQ(job["ok"], true) << job;
  }
  // The jobs are over once they left the queue: no window comes after.
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        const Json st =
            call(server.sock(), Json{{"op", "sessions"}, {"ws", "codex"}, {"root", root_}})["job"];
        return st["running"].is_null() && st["queue"].empty();
      },
      120));
  expect_only_their_words(ostrel::testing::extraction_windows(stub_log), "backfill");
}

// A pass that comes while a turn runs (another session's notify) sends its prompt alone.
// The answer, shorter than a pass waits for, waits while its turn can still grow, and
// goes in one request once the rollout holds the turn's end.
TEST_F(HostTextsTest, AnAnswerCutFromItsPromptGoesOnceItsTurnHasEnded) {
  const string sock = tmp_.file("memory.sock");
  Recorder rec(sock);
  const string whole = fixture(kTui);
  const string asked = "\"text\":\"" + kTyped[2] + "\"";
  const string answered = "\"text\":\"" + kAnswers[2] + "\"";
  // The prompt and its completed item are in; the answer is not.
  const size_t prompt = whole.find('\n', whole.rfind(asked)) + 1;
  const size_t answer = whole.find('\n', whole.rfind(answered)) + 1;
  ASSERT_LT(whole.rfind(asked), whole.find(answered, whole.rfind(asked)));
  ASSERT_TRUE(text::contains(whole.substr(answer), "\"type\":\"task_complete\""));
  const string path = rollout(kTui);
  auto grow_to = [&](size_t upto) {
    const auto id = fsx::file_ident(path);
    const size_t had = id ? static_cast<size_t>(id->size) : 0;
    const fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    fsx::write_all(fd.get(), whole.substr(had, upto - had), path);
  };

  grow_to(prompt);
  notify(sock);
  std::vector<string> sent = extracts(rec.settled());
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().ends_with("user: " + kTyped[2])) << sent.back();
  EXPECT_EQ(cursor(kTui), static_cast<int64_t>(prompt));

  grow_to(answer);  // the turn runs on
  notify(sock);
  EXPECT_EQ(extracts(rec.settled()).size(), sent.size());
  EXPECT_EQ(cursor(kTui), static_cast<int64_t>(prompt));

  grow_to(whole.size());  // the turn's end
  notify(sock);
  std::vector<string> after = extracts(rec.settled());
  after.erase(after.begin(), after.begin() + static_cast<long>(sent.size()));
  EXPECT_EQ(after, std::vector<string>{"assistant: " + kAnswers[2]});
  EXPECT_EQ(cursor(kTui), static_cast<int64_t>(whole.size()));
}

}  // namespace
}  // namespace ostrel::hostlinks::host_texts
