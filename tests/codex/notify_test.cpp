// The notify command as Codex runs it after each turn: `ostrel-memory codex-notify` in
// the project, over rollout files shaped as today's host writes them, against a real
// memory server with the stand-in models, or an endpoint that records every request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codex/hostlinks_internal.hpp"
#include "codex/recorder.hpp"
#include "codex/rollout_records.hpp"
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
using hostlinks::testing::Recorder;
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
  Recorder rec(sock);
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

// The transcripts of the extract requests (the briefing asks too).
std::vector<string> transcripts(const std::vector<Json>& reqs) {
  std::vector<string> out;
  for (const Json& r : reqs) {
    if (json::get_str(r, "op") == "extract") out.push_back(json::get_str(r, "transcript"));
  }
  return out;
}

// Each transcript's size and first line, for messages: parts of megabytes would
// drown them.
string heads(const std::vector<string>& ts) {
  string out;
  for (const string& t : ts) {
    out += std::to_string(t.size()) + " " + t.substr(0, std::min(t.find('\n'), size_t{24})) + "\n";
  }
  return out;
}

// What a new socket may hold unread before its sender waits.
size_t send_buffer() {
  return std::stoul(ostrel::testing::read_all("/proc/sys/net/core/wmem_default"));
}

// A pass killed between two parts of a long turn: the next pass sends none of the parts
// it sent again, and the rest once, in order.
TEST_F(NotifyTest, APassKilledBetweenPartsSendsNoPartTwice) {
  const string path = rollout("rollout-long.jsonl");
  const string asked = "Every service file under svc/ must listen on 8443.";
  // Tool lines of 400 code points outside the BMP, twelve bytes each on the wire: a part
  // is more than a socket holds unread, so the part after the kill point cannot have
  // gone whole before the kill.
  string wide;
  for (int i = 0; i < 400; ++i) wide += "\U0001F600";
  std::vector<PartLine> lines = {{"user: " + asked, 0}};
  string body = hostlinks::testing::user_says(asked);
  for (int i = 0; i < 400; ++i) {
    const string args = std::to_string(i) + " " + wide;
    body += hostlinks::testing::tool_call(args);
    lines.push_back({"tool exec_command: " + string(text::cp_head(args, 400)), 0});
  }
  body += hostlinks::testing::agent_says("All of them do.");
  lines.push_back({"assistant: All of them do.", 0});
  ostrel::testing::write_all(path, body);
  std::vector<string> parts;
  for (const Part& p : cut_parts(lines, 0)) parts.push_back(p.transcript);
  constexpr size_t kBefore = 2;  // parts that reach the server before the kill
  ASSERT_GT(parts.size(), kBefore + 1);
  ASSERT_GT(json::dumps(Json(parts[kBefore]), json::Ascii::kEscape).size(), 2 * send_buffer());

  const string sock = tmp_.file("memory.sock");
  std::atomic<pid_t> first_pid{0};
  Recorder rec(sock, "", [&](size_t n) {
    if (n != kBefore + 1) return true;
    // The pass connected for the next part, so it is past putting the cursor of the
    // parts before in place; it cannot finish this part while nobody reads it.
    EXPECT_TRUE(ostrel::testing::wait_until([&] { return first_pid.load() != 0; }, 30));
    ::kill(first_pid.load(), SIGKILL);
    return false;
  });
  const Env at_recorder = {{"OSTREL_MEMORY_SOCK", sock}};
  proc::Options o = notify_options(at_recorder);
  o.err = proc::Stream::kNull;
  proc::Child first = proc::Child::spawn(notify_argv(), o);
  first_pid = first.pid();
  // Killed, or, where the kill came later than the pass's own send time-out, ended with
  // that part unsent: either way the part after the kill point was never committed.
  ASSERT_TRUE(first.wait(60).has_value());

  notify(at_recorder);
  const std::vector<string> sent = transcripts(rec.settled());
  EXPECT_TRUE(sent == parts) << "sent:\n" << heads(sent) << "want:\n" << heads(parts);
  EXPECT_EQ(cursors().value(path, int64_t{0}), fsx::file_ident(path).value().size);
  // The file staged for the part that never went is swept by the next pass.
  std::vector<string> left;
  for (const auto& e : std::filesystem::directory_iterator(data_)) {
    left.push_back(e.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<string>{"codex-capture-cursors.json", "codex-capture-cursors.lock"}));
}

// A small file system of its own mounted at dir for the guard's life, where this
// process may mount one.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const string& dir)
      : dir_(dir),
        mounted_(::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                         "size=64k,mode=0755") == 0) {}
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills it with one file at path: nothing more can be written.
  static void fill(const string& path) {
    const fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    const string block(4096, 'f');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }

 private:
  const string dir_;
  const bool mounted_;
};

// Passes that cannot write the cursor file send no turn twice: each sends only what it
// could record, and once the file can be written again the rest goes once.
TEST_F(NotifyTest, PassesThatCannotWriteTheirCursorsSendNoTurnTwice) {
  const string a = rollout("rollout-a.jsonl"), b = rollout("rollout-b.jsonl");
  const string turn_a = "user: We deploy to port 8443, never 8080.\nassistant: Noted: 8443.";
  const string turn_b = "user: Releases are tagged from main only.\nassistant: Noted: main only.";
  append_to(a, next_turn(root_, "We deploy to port 8443, never 8080.", "Noted: 8443."));
  append_to(b, next_turn(root_, "Releases are tagged from main only.", "Noted: main only."));
  // The cursor file holding a's cursor alone.
  const auto a_only = static_cast<int64_t>(
      json::dumps(Json{{a, fsx::file_ident(a).value().size}}, json::Ascii::kEscape).size());

  enum class Block { kOthersWrite, kSizeLimit, kFullDisk };
  struct Case {
    const char* name;
    Block block;
    int64_t largest;  // kSizeLimit: the largest file the pass may write
    const char* says;
    std::vector<string> kept;  // what goes while the cursor file cannot take b's cursor
  } const cases[] = {
      {"a data root that others can write", Block::kOthersWrite, 0, "other users can write it", {}},
      {"no file can be written", Block::kSizeLimit, 0, "File too large", {}},
      {"only a's cursor fits", Block::kSizeLimit, a_only, "File too large", {turn_a}},
      {"a full file system", Block::kFullDisk, 0, "No space left on device", {}},
  };
  const string sock = tmp_.file("memory.sock");
  const Env at_recorder = {{"OSTREL_MEMORY_SOCK", sock}};
  const string filler = pathx::join(data_, "filler");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    fsx::make_dirs(data_);
    std::optional<SmallTmpfs> fs;
    std::vector<string> argv = notify_argv();
    switch (c.block) {
      case Block::kOthersWrite:
        ASSERT_EQ(::chmod(data_.c_str(), 0777), 0);
        break;
      case Block::kSizeLimit:
        // Over the limit a write fails (EFBIG) rather than killing the pass.
        argv.insert(argv.begin(), {"/bin/sh", "-c",
                                   "trap '' XFSZ; limit=$1; shift; exec prlimit "
                                   "--fsize=\"$limit\" -- \"$@\"",
                                   "sh", std::to_string(c.largest)});
        break;
      case Block::kFullDisk:
        fs.emplace(data_);
        if (!fs->mounted()) {
          GTEST_LOG_(INFO) << "not run: no file system can be mounted here";
          continue;
        }
        SmallTmpfs::fill(filler);
        break;
    }
    Recorder rec(sock);
    for (int pass = 0; pass < 3; ++pass) {
      const proc::Result r = proc::run(argv, 60, notify_options(at_recorder));
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_TRUE(text::contains(r.err, "codex-notify: ")) << r.err;
      EXPECT_TRUE(text::contains(r.err, c.says)) << r.err;
    }
    EXPECT_EQ(transcripts(rec.settled()), c.kept);

    ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
    if (fs) fsx::remove_file(filler);
    notify(at_recorder);
    EXPECT_EQ(transcripts(rec.settled()), (std::vector<string>{turn_a, turn_b}));
    EXPECT_EQ(cursors().value(b, int64_t{0}), fsx::file_ident(b).value().size);
  }
}

}  // namespace
}  // namespace ostrel::hostlinks
