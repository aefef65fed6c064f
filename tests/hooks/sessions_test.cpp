// Whole sessions of today's hosts (tests/fixtures/hosts/sessions, made by
// scripts/host-fixtures/sessions) replayed against a real memory server.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hooks/session_replay.hpp"

namespace ostrel::hooks::testing {
namespace {

// The story's words: the user's four prompts and the host's answers.
const string kDecision = "We deploy to port 8443, never 8080.";
const string kWrite = "Write deploy.py that checks the port and run it with python3.";
const string kFix = "Fix deploy.py so the check passes and run it again.";
const string kFailed = "deploy.py exits 1: its port check fails because PORT is 8080.";
const string kFixed = "Fixed deploy.py: PORT is now 8443 and python3 deploy.py passes.";

class HostSessionTest : public SessionReplay {
 protected:
  void SetUp() override {
    load("hosts/sessions/claude-2.1.328.jsonl", "hosts/sessions/claude-2.1.328-hooks.jsonl");
  }
  void replay_back_to_back(bool every_end);
};

// At Stop the transcript ends with the command's call: its result and the closing answer
// come after the hook. The send holds them all the same.
TEST_F(HostSessionTest, ATurnWrittenAfterItsStopHookIsCapturedWhole) {
  const HookRun& stop = nth("Stop", 1);
  grow_to(stop.lines);
  std::string at_stop;
  for (size_t i = 0; i < stop.lines; ++i) at_stop += lines_[i];
  ASSERT_TRUE(text::contains(at_stop, "python3 deploy.py"));
  ASSERT_FALSE(text::contains(at_stop, kFailed));
  const proc::Result r = run(stop);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  grow_to(stop.later_lines);
  ASSERT_TRUE(captures_done());

  ASSERT_TRUE(ostrel::testing::wait_until([&] { return !live_records().empty(); }, 60));
  EXPECT_EQ(events(), (std::vector<string>{"file_create Write ./deploy.py true",
                                           "command Bash python3 deploy.py false"}));
  const std::vector<string> seen = windows();
  ASSERT_FALSE(seen.empty());
  bool answer = false;
  for (const string& w : seen) {
    answer = answer || text::contains(w, "assistant: " + kFailed);
    for (const char* meta : kMetadata) EXPECT_FALSE(text::contains(w, meta)) << meta << "\n" << w;
  }
  EXPECT_TRUE(answer) << json::dumps(Json(seen));
  // Covered is what was read: the turn's end, not a byte the host wrote after it.
  const int64_t end = json::get_int(live_records().back(), "live_end");
  EXPECT_LE(end, bytes_of(stop.later_lines));
  EXPECT_GE(end, bytes_of(stop.lines) + 1);
}

// The session turn after turn with no pause: each turn's edits and commands are in the
// ledger when the next prompt comes, and every turn is stored once. The headless host
// ends a session with every turn; an interactive one only at the end (every_end false).
void HostSessionTest::replay_back_to_back(bool every_end) {
  const HookRun& last_prompt = nth("UserPromptSubmit", 3);
  const HookRun& last_end = hooks_.back();
  ASSERT_EQ(last_end.event, "SessionEnd");
  string block;
  for (const HookRun& h : hooks_) {
    if (!every_end && h.event == "SessionEnd" && &h != &last_end) continue;
    grow_to(h.lines);
    // The user types the next prompt once the server has taken in what was sent.
    if (h.event == "UserPromptSubmit") {
      ASSERT_TRUE(sends_taken_in());
    }
    if (&h == &last_prompt) {
      ASSERT_TRUE(ostrel::testing::wait_until([&] { return events().size() == 5; }, 60))
          << json::dumps(Json(events()));
    }
    const proc::Result r = run(h);
    EXPECT_EQ(r.exit_code, 0) << h.event;
    if (&h == &last_prompt) block = r.out;
    grow_to(h.later_lines);
    ASSERT_TRUE(captures_done());
  }
  EXPECT_TRUE(text::contains(block, "8443, never 8080")) << "[" << block << "]";
  EXPECT_TRUE(text::contains(block, "now contains: PORT = 8443")) << block;
  EXPECT_TRUE(text::contains(block, "went fail→pass")) << block;
  EXPECT_EQ(events(), (std::vector<string>{
                          "file_create Write ./deploy.py true",
                          "command Bash python3 deploy.py false",
                          "file_view Read ./deploy.py true",
                          "file_edit Edit ./deploy.py true",
                          "command Bash python3 deploy.py true",
                      }));

  // The session's end sent the last turn: the whole transcript is read.
  const int64_t total = bytes_of(lines_.size());
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        const std::vector<Json> recs = live_records();
        return !recs.empty() && json::get_int(recs.back(), "live_end") == total;
      },
      60));
  std::set<int64_t> line_ends;
  for (size_t n = 1; n <= lines_.size(); ++n) line_ends.insert(bytes_of(n));
  for (const Json& rec : live_records())
    EXPECT_TRUE(line_ends.count(json::get_int(rec, "live_end"))) << rec;

  const std::vector<string> stored = memories();
  std::map<string, int> seen;
  for (const string& t : stored) ++seen[t];
  for (const auto& [t, n] : seen) EXPECT_EQ(n, 1) << t;
  for (const string& words : {kWrite, kFix, kFixed, string("exits 1")}) {
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [&](const string& t) { return text::contains(t, words); }),
              1)
        << words << "\n"
        << json::dumps(Json(stored));
  }
}

TEST_F(HostSessionTest, TurnsBackToBackOfHeadlessRunsAreEachStoredOnce) {
  replay_back_to_back(true);
}

TEST_F(HostSessionTest, TurnsBackToBackOfAnInteractiveSessionAreEachStoredOnce) {
  replay_back_to_back(false);
}

// A live turn reaches the extractor as the words a backfill of the same lines reads.
TEST_F(HostSessionTest, ALiveTurnAndItsBackfillGiveTheSameWindows) {
  const HookRun& stop = nth("Stop", 1);
  grow_to(stop.later_lines);
  HookRun end = nth("SessionEnd", 1);
  ASSERT_EQ(run(end).exit_code, 0);
  ASSERT_TRUE(captures_done());
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return !live_records().empty(); }, 60));
  const std::vector<string> live = windows();
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(live.front().starts_with("user: " + kDecision)) << live.front();
  for (const string& w : live) {
    for (const char* meta : kMetadata) EXPECT_FALSE(text::contains(w, meta)) << meta << "\n" << w;
  }

  // The same file backfilled into another workspace, which has no live coverage of it.
  const string other = tmp_->file("ws-backfilled");
  fsx::make_dirs(other);
  const size_t mark = log_lines();
  const Json job = call(
      server_->sock(),
      Json{{"op", "backfill"}, {"ws", ""}, {"root", other}, {"path", tpath_}, {"force", true}});
  ASSERT_EQ(job["ok"], true) << job;
  const string sessions = catchup::sessions_ledger_path(entrylog::scope_dir("", other, "channel"));
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        for (const Json& r : jsonl(sessions)) {
          if (json::get_str(r, "src") == "backfill" &&
              json::get_int(r, "covered_bytes") == bytes_of(stop.later_lines))
            return true;
        }
        return false;
      },
      60));
  EXPECT_EQ(windows(mark), live);
}

// A Codex session whose turns are short: each turn's notify pass sends it, and every
// one of the user's prompts is stored once.
TEST_F(HostSessionTest, EveryCodexTurnsUserWordsAreStoredOnce) {
  const std::vector<string> rollout =
      fixture_lines("hosts/sessions/rollout-codex-0.169.0.jsonl", root_, home());
  const string dir = pathx::join({home(), ".codex", "sessions", "2026", "12", "16"});
  fsx::make_dirs(dir);
  const string path = pathx::join(dir, "rollout-2026-12-16T00-00-00-" + string(36, '0') + ".jsonl");
  string so_far;
  int turns = 0;
  for (const string& line : rollout) {
    so_far += line;
    if (!text::contains(line, "\"task_complete\"")) continue;
    ++turns;
    ostrel::testing::write_all(path, so_far);
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kPipe;
    o.cwd = root_;
    o.env_unset = kHookVars;
    o.env_set = {{"OSTREL_DATA_DIR", data()}, {"HOME", home()}};
    const proc::Result r =
        proc::run({ostrel::testing::built_program("ostrel-memory"), "codex-notify"}, 60, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ASSERT_EQ(turns, 4);
  const std::vector<string> prompts = {kDecision, kWrite, kFix, "Which port do we deploy to?"};
  std::vector<string> stored;
  auto count = [&](const string& words) {
    return std::count_if(stored.begin(), stored.end(),
                         [&](const string& t) { return text::contains(t, words); });
  };
  std::vector<string> sent;
  auto read_sent = [&] {
    sent.clear();
    for (const string& w : windows()) {
      for (const string& p : prompts) {
        if (text::contains(w, "user: " + p)) sent.push_back(p);
      }
    }
    return std::ranges::all_of(
        prompts, [&](const string& p) { return std::ranges::find(sent, p) != sent.end(); });
  };
  // Each notify's extraction runs after it returned, on a worker of its own: wait until
  // every prompt reached the model and both stored turns are in.
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        stored =
            texts(call(server_->sock(), Json{{"op", "list"}, {"ws", "codex"}, {"root", root_}}));
        return read_sent() && count(kWrite) > 0 && count(kFix) > 0;
      },
      60))
      << json::dumps(Json(stored)) << json::dumps(Json(sent));
  for (const string& words : {kWrite, kFix}) EXPECT_EQ(count(words), 1) << words;
  std::sort(sent.begin(), sent.end());
  std::vector<string> want = prompts;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want) << "each prompt reaches extraction once";
}

}  // namespace
}  // namespace ostrel::hooks::testing
