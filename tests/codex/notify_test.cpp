// The notify command as Codex runs it after each turn: `ostrel-memory codex-notify` in
// the project, over rollout files shaped as today's host writes them, against a real
// memory server with the stand-in models, or an endpoint that records every request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codex/recorder.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/ingest_windows.hpp"
#include "hooks/hook_harness.hpp"

namespace ostrel::hostlinks {
namespace {

using hooks::testing::call;
using hooks::testing::kHookVars;
using hooks::testing::LiveServer;
using std::string;

// One headless `codex exec` turn of the real host (tests/fixtures/hosts/long): the user's
// decision, 250 commands, and an answer that restates it.
const string kFixture = "hosts/long/rollout-codex-long-turn.jsonl";
const string kFixtureDir = "/tmp/ostrel-host-long/proj";
const string kDecision =
    "We deploy to port 8443, never 8080. Check every service file under svc/ and tell me if any "
    "uses another port.";
const string kAnswer =
    "Checked all 250 service files under svc/: every one listens on 8443 and none uses 8080. We "
    "deploy to port 8443, never 8080.";
constexpr size_t kCommands = 250;

// The fixture's lines, each with its "\n", with the run's directory made root.
std::vector<string> host_turn(const string& root) {
  const string raw = ostrel::testing::read_all(ostrel::testing::fixture_path(kFixture));
  std::vector<string> out;
  for (const string& line : text::splitlines(text::replace(raw, kFixtureDir, root))) {
    out.push_back(line + "\n");
  }
  return out;
}

// A later, short turn of the same session: the host's records of the user's prompt and
// of the answer, with other words.
string next_turn(const string& root, const string& asked, const string& answered) {
  string out;
  for (const string& line : host_turn(root)) {
    if (text::contains(line, kDecision) || text::contains(line, kAnswer)) {
      out += text::replace(text::replace(line, kDecision, asked), kAnswer, answered);
    }
  }
  return out;
}

void append_to(const string& path, const string& more) {
  const fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  fsx::write_all(fd.get(), more, path);
}

class NotifyTest : public ::testing::Test {
 protected:
  using Env = hooks::testing::Env;

  NotifyTest() {
    fsx::make_dirs(root_);
    fsx::make_dirs(sessions_);
  }

  string rollout(const string& name) const { return pathx::join(sessions_, name); }
  // One notify as the host runs it: in the project, with the notification as argument.
  proc::Options notify_options(const Env& extra = {}) const {
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kPipe;
    o.cwd = root_;
    o.env_unset = kHookVars;
    o.env_set = {{"OSTREL_DATA_DIR", data_}, {"HOME", home_}};
    for (const auto& kv : extra) o.env_set.push_back(kv);
    return o;
  }
  std::vector<string> notify_argv() const {
    return {ostrel::testing::built_program("ostrel-memory"), "codex-notify",
            R"({"type": "agent-turn-complete"})"};
  }
  void notify(const Env& extra = {}) const {
    const proc::Result r = proc::run(notify_argv(), 60, notify_options(extra));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  Json cursors() const {
    const string path = pathx::join(data_, "codex-capture-cursors.json");
    if (!pathx::exists(path)) return Json::object();
    return json::loads(ostrel::testing::read_all(path)).value_or(Json::object());
  }

  ostrel::testing::TempDir tmp_;
  const string data_ = tmp_.file("data");
  const string home_ = tmp_.file("home");
  const string root_ = tmp_.file("proj");
  const string sessions_ = pathx::join({home_, ".codex", "sessions", "2026", "12", "16"});
};

size_t windows_holding(const std::vector<string>& windows, const string& words) {
  size_t n = 0;
  for (const string& w : windows) n += text::count(w, words);
  return n;
}

// A turn of the real host with 250 commands renders past what one extraction reads:
// the user's decision, every command and the answer each reach the extractor once and
// the facts in them are stored; the next, short turn goes alone.
TEST_F(NotifyTest, ALongTurnReachesTheExtractorWholeAndTheNextTurnAlone) {
  const string stub_log = tmp_.file("stub.log");
  LiveServer server(data_, {{"HOME", home_}, {"OSTREL_STUB_LOG", stub_log}});
  ASSERT_TRUE(server.warm());
  const string path = rollout("rollout-2026-12-16T08-02-53-" + string(36, '0') + ".jsonl");
  string turn;
  for (const string& line : host_turn(root_)) turn += line;
  ostrel::testing::write_all(path, turn);
  ASSERT_EQ(text::count(turn, "\"type\":\"function_call\""), kCommands);
  notify();

  auto stored_with = [&](const string& words) {
    const Json reply = call(server.sock(), Json{{"op", "list"}, {"ws", "codex"}, {"root", root_}});
    for (const Json& e : reply.value("entries", Json::array())) {
      if (text::contains(json::get_str(e, "text"), words)) return true;
    }
    return false;
  };
  std::vector<string> windows;
  // The extraction runs after the notify returned, on the server's workers.
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        windows = ostrel::testing::extraction_windows(stub_log);
        return windows_holding(windows, "tool exec_command: ") >= kCommands &&
               stored_with("deploys to port 8443") && stored_with("every one listens on 8443");
      },
      120))
      << windows.size() << " windows, " << windows_holding(windows, "tool exec_command: ")
      << " commands";
  EXPECT_GT(windows.size(), ingest::EXTRACT_MAX_WINDOWS);
  EXPECT_EQ(windows_holding(windows, "user: " + kDecision), 1u);
  EXPECT_EQ(windows_holding(windows, "assistant: " + kAnswer), 1u);
  EXPECT_EQ(windows_holding(windows, "tool exec_command: "), kCommands);

  const string asked = "Tests live in tests/ and run with pytest.";
  const string answered = "Noted: the tests stay in tests/ and run with pytest.";
  append_to(path, next_turn(root_, asked, answered));
  notify();
  std::vector<string> later;
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        later = ostrel::testing::extraction_windows(stub_log);
        later.erase(later.begin(), later.begin() + static_cast<long>(windows.size()));
        return windows_holding(later, "user: " + asked) > 0;
      },
      60));
  EXPECT_EQ(later, std::vector<string>{"user: " + asked + "\nassistant: " + answered});
}

// Whether process pid has the file at path open.
bool holds_open(pid_t pid, const string& path) {
  const string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    found = found || (e->d_name[0] != '.' && pathx::realpath(pathx::join(fds, e->d_name)) == path);
  }
  ::closedir(d);
  return found;
}

// Two sessions of one project end their turns at once: both notify passes start while
// a third party holds the cursor lock, and then run one after the other. Every new turn
// is sent once, and no cursor moves back.
TEST_F(NotifyTest, ConcurrentPassesSendEachTurnOnceAndNeverMoveACursorBack) {
  const string sock = tmp_.file("memory.sock");
  hostlinks::testing::Recorder rec(sock);
  const Env at_recorder = {{"OSTREL_MEMORY_SOCK", sock}};
  const string a = rollout("rollout-a.jsonl"), b = rollout("rollout-b.jsonl");
  const std::vector<string> words = {
      "We deploy to port 8443, never 8080.", "Releases are tagged from main only.",
      "Logs go to /var/log/app, kept 30 days.", "The cache lives in Redis 7 on port 6380."};
  append_to(a, next_turn(root_, words[0], "Noted: 8443."));
  append_to(b, next_turn(root_, words[1], "Noted: main only."));
  // Without a session_meta line the files are not filtered by directory.
  notify(at_recorder);
  const Json before = cursors();
  ASSERT_EQ(before.size(), 2u);

  append_to(a, next_turn(root_, words[2], "Noted: /var/log/app."));
  append_to(b, next_turn(root_, words[3], "Noted: Redis 7."));
  const string lock_path = pathx::join(data_, "codex-capture-cursors.lock");
  fsx::UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  proc::Options o = notify_options(at_recorder);
  o.err = proc::Stream::kNull;
  proc::Child first = proc::Child::spawn(notify_argv(), o);
  proc::Child second = proc::Child::spawn(notify_argv(), o);
  const string lock_real = pathx::realpath(lock_path);
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] { return holds_open(first.pid(), lock_real) && holds_open(second.pid(), lock_real); },
      30));
  held.reset();
  EXPECT_EQ(first.wait(60), 0);
  EXPECT_EQ(second.wait(60), 0);

  std::vector<string> sent;
  for (const Json& r : rec.settled()) sent.push_back(json::get_str(r, "transcript"));
  for (const string& w : words) {
    EXPECT_EQ(windows_holding(sent, "user: " + w), 1u) << w;
  }
  const Json after = cursors();
  for (const string& p : {a, b}) {
    EXPECT_GE(after.value(p, int64_t{0}), before.value(p, int64_t{0})) << p;
    EXPECT_EQ(after.value(p, int64_t{0}), fsx::file_ident(p).value().size) << p;
  }
}

}  // namespace
}  // namespace ostrel::hostlinks
