// Whole sessions of today's hosts (tests/fixtures/hosts/sessions, made by
// scripts/host-fixtures/sessions) replayed against a real memory server: the transcript
// grows as the host wrote it, and each hook runs when the host ran it, with its payload.
// Claude Code writes a turn's last records after its Stop hook has run; the hooks log
// gives the transcript's whole lines when each hook started and a second later.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "hooks/hook_harness.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::hooks::testing {
namespace {

using std::string;

// The story's words: the user's four prompts and the host's answers.
const string kDecision = "We deploy to port 8443, never 8080.";
const string kWrite = "Write deploy.py that checks the port and run it with python3.";
const string kFix = "Fix deploy.py so the check passes and run it again.";
const string kFailed = "deploy.py exits 1: its port check fails because PORT is 8080.";
const string kFixed = "Fixed deploy.py: PORT is now 8443 and python3 deploy.py passes.";

struct HookRun {
  string event;
  size_t lines = 0;        // whole lines of the transcript when the hook started
  size_t later_lines = 0;  // and a second after
  Json payload;
};

// The lines of a fixture, each with its "\n", with the run's paths made this test's.
std::vector<string> fixture_lines(const string& name, const string& root, const string& home) {
  string raw = ostrel::testing::read_all(ostrel::testing::fixture_path(name));
  raw = text::replace(text::replace(raw, "@BASE@/proj", root), "@BASE@/home", home);
  std::vector<string> out;
  for (size_t at = 0; at < raw.size();) {
    const size_t end = raw.find('\n', at);
    out.push_back(raw.substr(at, end == string::npos ? string::npos : end + 1 - at));
    at = end == string::npos ? raw.size() : end + 1;
  }
  return out;
}

// The texts of a list reply's entries.
std::vector<string> texts(const Json& reply) {
  std::vector<string> out;
  if (!reply.contains("entries")) return out;
  for (const Json& e : reply["entries"]) out.push_back(json::get_str(e, "text"));
  return out;
}

// Record metadata of the host that must never reach the extractor.
const char* const kMetadata[] = {"sessionId",     "\"uuid\"",  "parentUuid", "toolUseResult",
                                 "\"timestamp\"", "\"usage\"", "gitBranch",  "\"type\""};

class HostSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new ostrel::testing::TempDir();
    fsx::make_dirs(home());
    server_ = new LiveServer(data(), {{"HOME", home()}, {"OSTREL_STUB_LOG", stub_log()}});
    ASSERT_TRUE(server_->warm());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
  }
  void SetUp() override {
    const string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = tmp_->file("ws-" + name);
    fsx::make_dirs(root_);
    lines_ = fixture_lines("hosts/sessions/claude-2.1.328.jsonl", root_, home());
    for (const string& line :
         fixture_lines("hosts/sessions/claude-2.1.328-hooks.jsonl", root_, home())) {
      const Json rec = json::loads(line).value();
      hooks_.push_back({json::get_str(rec, "event"),
                        static_cast<size_t>(json::get_int(rec, "lines")),
                        static_cast<size_t>(json::get_int(rec, "later_lines")), rec["payload"]});
    }
    const string dir = pathx::join({home(), ".claude", "projects", name});
    fsx::make_dirs(dir);
    tpath_ = pathx::join(dir, json::get_str(hooks_.at(0).payload, "session_id") + ".jsonl");
    log_from_ = log_lines();
  }

  static string data() { return tmp_->file("data"); }
  static string home() { return tmp_->file("home"); }
  static string stub_log() { return tmp_->file("stub.log"); }

  // The transcript grows to its first n lines, each write appended as the host does.
  void grow_to(size_t n) {
    string more;
    for (; written_ < n && written_ < lines_.size(); ++written_) more += lines_[written_];
    if (more.empty()) return;
    const int fd = ::open(tpath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    fsx::write_all(fd, more, tpath_);
    ::close(fd);
  }
  int64_t bytes_of(size_t n) const {
    int64_t size = 0;
    for (size_t i = 0; i < n && i < lines_.size(); ++i)
      size += static_cast<int64_t>(lines_[i].size());
    return size;
  }
  // Runs the hook the host ran for h, with this test's transcript and workspace.
  proc::Result run(const HookRun& h) const {
    Json payload = h.payload;
    payload["transcript_path"] = tpath_;
    payload["cwd"] = root_;
    const string program = h.event == "UserPromptSubmit" ? "promptcue" : "tapline";
    return run_hook(program, json::dumps(payload), data(), {{"HOME", home()}});
  }
  // Waits until no capture process of this data root runs (they end within their own
  // 15 s wait and a send).
  static bool captures_done() {
    const string program = pathx::realpath(ostrel::testing::built_program("tapline"));
    const string mark = "OSTREL_DATA_DIR=" + data();
    return ostrel::testing::wait_until(
        [&] {
          DIR* d = ::opendir("/proc");
          if (!d) return true;
          bool running = false;
          while (const dirent* e = ::readdir(d)) {
            const string pid = e->d_name;
            if (pid.find_first_not_of("0123456789") != string::npos) continue;
            if (pathx::realpath("/proc/" + pid + "/exe") != program) continue;
            try {
              const string env = ostrel::testing::read_all("/proc/" + pid + "/environ");
              for (std::string_view v : text::split(env, string(1, '\0')))
                running = running || v == mark;
            } catch (const std::exception&) {
              // The process ended meanwhile.
            }
          }
          ::closedir(d);
          return !running;
        },
        60);
  }
  string channel() const { return entrylog::scope_dir("", root_, "channel"); }
  std::vector<Json> jsonl(const string& path) const {
    std::vector<Json> out;
    if (!pathx::exists(path)) return out;
    for (const string& line : text::splitlines(ostrel::testing::read_all(path))) {
      if (auto v = json::loads(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  // "ev tool path-or-cmd ok" of each ledger event.
  std::vector<string> events() const {
    std::vector<string> out;
    for (const Json& e : jsonl(pathx::join(channel(), "ledger.jsonl"))) {
      out.push_back(json::get_str(e, "ev") + " " + json::get_str(e, "tool") + " " +
                    json::get_str(e, "path") + json::get_str(e, "cmd") + " " +
                    json::dumps(e.value("ok", Json(nullptr))));
    }
    return out;
  }
  // Waits until the server has recorded as covered the last extraction sent: the
  // transcript's cursor is the last live record's end.
  bool sends_taken_in() const {
    return ostrel::testing::wait_until(
        [&] {
          const string cf = pathx::join(data(), "capture-cursors.json");
          if (!pathx::exists(cf)) return true;
          const Json cursors = json::loads(ostrel::testing::read_all(cf)).value_or(Json::object());
          if (!cursors.contains(tpath_)) return true;
          const std::vector<Json> recs = live_records();
          return !recs.empty() &&
                 json::get_int(recs.back(), "live_end") == json::get_int(cursors[tpath_], "size");
        },
        60);
  }
  std::vector<Json> live_records() const {
    std::vector<Json> out;
    for (const Json& r : jsonl(catchup::sessions_ledger_path(channel()))) {
      if (json::get_str(r, "src") == "live") out.push_back(r);
    }
    return out;
  }
  // The extraction windows the stand-in was asked for, from its log line `from` on.
  std::vector<string> windows() const { return windows(log_from_); }
  static std::vector<string> windows(size_t from) {
    std::vector<string> out;
    const std::vector<string> log =
        text::splitlines(pathx::exists(stub_log()) ? ostrel::testing::read_all(stub_log()) : "");
    for (size_t i = from; i < log.size(); ++i) {
      const Json rec = json::loads(log[i]).value_or(Json::object());
      const Json body = json::loads(json::get_str(rec, "body")).value_or(Json::object());
      if (!body.contains("messages")) continue;
      for (const Json& m : body["messages"]) {
        const string content = json::get_str(m, "content");
        const size_t at = content.find("\n\nTRANSCRIPT:\n");
        if (at == string::npos || text::contains(content, "MEMORIES:\n")) continue;
        out.push_back(content.substr(at + 14));
      }
    }
    return out;
  }
  static size_t log_lines() {
    return pathx::exists(stub_log())
               ? text::splitlines(ostrel::testing::read_all(stub_log())).size()
               : 0;
  }
  std::vector<string> memories() const {
    return texts(call(server_->sock(), Json{{"op", "list"}, {"ws", ""}, {"root", root_}}));
  }
  void replay_back_to_back(bool every_end);
  // The n-th hook of the session for event (from 0).
  const HookRun& nth(const string& event, int n) const {
    for (const HookRun& h : hooks_) {
      if (h.event == event && n-- == 0) return h;
    }
    throw std::out_of_range("no such hook");
  }

  static ostrel::testing::TempDir* tmp_;
  static LiveServer* server_;
  string root_;
  string tpath_;
  std::vector<string> lines_;
  std::vector<HookRun> hooks_;
  size_t written_ = 0;
  size_t log_from_ = 0;  // the stand-in's log before this test
};

ostrel::testing::TempDir* HostSessionTest::tmp_ = nullptr;
LiveServer* HostSessionTest::server_ = nullptr;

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
