// Whole sessions of today's hosts (fixtures made by scripts/host-fixtures) replayed
// against a real memory server: the transcript grows as the host wrote it, and each
// hook runs when the host ran it, with its payload. Claude Code writes a turn's last
// records after its Stop hook has run; the hooks log gives the transcript's whole lines
// when each hook started and a second later.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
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

using std::string;

struct HookRun {
  string event;
  size_t lines = 0;        // whole lines of the transcript when the hook started
  size_t later_lines = 0;  // and a second after
  Json payload;
};

// The lines of a fixture, each with its "\n", with the run's paths made this test's.
inline std::vector<string> fixture_lines(const string& name, const string& root,
                                         const string& home) {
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
inline std::vector<string> texts(const Json& reply) {
  std::vector<string> out;
  if (!reply.contains("entries")) return out;
  for (const Json& e : reply["entries"]) out.push_back(json::get_str(e, "text"));
  return out;
}

// Record metadata of the host that must never reach the extractor.
inline const char* const kMetadata[] = {"sessionId",     "\"uuid\"",  "parentUuid", "toolUseResult",
                                        "\"timestamp\"", "\"usage\"", "gitBranch",  "\"type\""};

class SessionReplay : public ::testing::Test {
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
  // Loads a session: its transcript and the hooks the host ran, under this test's paths.
  void load(const string& transcript, const string& hook_log) {
    const string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = tmp_->file("ws-" + name);
    fsx::make_dirs(root_);
    lines_ = fixture_lines(transcript, root_, home());
    for (const string& line : fixture_lines(hook_log, root_, home())) {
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
  // Waits until no capture process of this data root runs.
  static bool captures_done() { return testing::captures_done(data()); }
  // Runs each of our hooks as the host ran it, the transcript grown as it was then; the
  // user types the next prompt once the server has taken in what was sent.
  void replay_hooks() {
    for (const HookRun& h : hooks_) {
      if (h.event != "UserPromptSubmit" && h.event != "Stop" && h.event != "SessionEnd") continue;
      grow_to(h.lines);
      if (h.event == "UserPromptSubmit") {
        ASSERT_TRUE(sends_taken_in());
      }
      const proc::Result r = run(h);
      EXPECT_EQ(r.exit_code, 0) << h.event << ": " << r.err;
      grow_to(h.later_lines);
      ASSERT_TRUE(captures_done());
    }
    ASSERT_TRUE(sends_taken_in());
  }
  // Backfills the whole transcript and waits, at most 60 s, until the job is over: its
  // memories are stored (the report is asked only then: it forgets the coverage of a
  // workspace that holds none) and no job runs or waits.
  void backfill_whole() {
    grow_to(lines_.size());
    const Json job = call(server_->sock(),
                          Json{{"op", "backfill"}, {"ws", ""}, {"root", root_}, {"path", tpath_}});
    ASSERT_EQ(job["ok"], true) << job;
    ASSERT_TRUE(ostrel::testing::wait_until(
        [&] {
          if (memories().empty()) return false;
          const Json st =
              call(server_->sock(), Json{{"op", "sessions"}, {"ws", ""}, {"root", root_}})["job"];
          return st["running"].is_null() && st["queue"].empty();
        },
        60));
  }
  // Whether a window held the user's words within 60 s.
  bool sent_as_user(const string& words) const {
    return ostrel::testing::wait_until(
        [&] {
          for (const string& w : windows()) {
            if (text::contains(w, "user: " + words)) return true;
          }
          return false;
        },
        60);
  }
  // Whether the loaded transcript holds each of words: the fixture shows its case.
  bool fixture_holds(const std::vector<string>& words) const {
    string all;
    for (const string& line : lines_) all += line;
    for (const string& w : words) {
      if (!text::contains(all, w)) {
        ADD_FAILURE() << "fixture: " << w;
        return false;
      }
    }
    return true;
  }
  // What the extractor was asked in this test: no window holds any of `never`, and each
  // of `typed` is in exactly one as the user's words.
  void expect_users_words_once(const string& when, const std::vector<string>& never,
                               const std::vector<string>& typed) const {
    const std::vector<string> seen = windows();
    ASSERT_FALSE(seen.empty()) << when;
    for (const string& w : seen) {
      for (const string& host : never) {
        EXPECT_FALSE(text::contains(w, host)) << when << ": " << host << "\n" << w;
      }
    }
    for (const string& words : typed) {
      size_t n = 0;
      for (const string& w : seen) n += text::count(w, "user: " + words);
      EXPECT_EQ(n, 1u) << when << ": " << words << "\n" << json::dumps(Json(seen));
    }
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
    return ostrel::testing::extraction_windows(stub_log(), from);
  }
  static size_t log_lines() { return ostrel::testing::read_log(stub_log()).size(); }
  std::vector<string> memories() const {
    return texts(call(server_->sock(), Json{{"op", "list"}, {"ws", ""}, {"root", root_}}));
  }
  // The transcript's cursor ("size" of its record in the cursor file); 0 without one.
  int64_t cursor() const {
    const string cf = pathx::join(data(), "capture-cursors.json");
    if (!pathx::exists(cf)) return 0;
    const Json c = json::loads(ostrel::testing::read_all(cf)).value_or(Json::object());
    return c.contains(tpath_) ? json::get_int(c[tpath_], "size") : 0;
  }
  // Ledger outcome by call id ("null" while it has none).
  std::map<string, string> outcomes() const {
    std::map<string, string> out;
    for (const Json& e : jsonl(pathx::join(channel(), "ledger.jsonl")))
      out[json::get_str(e, "tid")] = json::dumps(e.value("ok", Json(nullptr)));
    return out;
  }
  // The n-th hook of the session for event (from 0).
  const HookRun& nth(const string& event, int n) const {
    for (const HookRun& h : hooks_) {
      if (h.event == event && n-- == 0) return h;
    }
    throw std::out_of_range("no such hook");
  }

  static inline ostrel::testing::TempDir* tmp_ = nullptr;
  static inline LiveServer* server_ = nullptr;
  string root_;
  string tpath_;
  std::vector<string> lines_;
  std::vector<HookRun> hooks_;
  size_t written_ = 0;
  size_t log_from_ = 0;  // the stand-in's log before this test
};

}  // namespace ostrel::hooks::testing
