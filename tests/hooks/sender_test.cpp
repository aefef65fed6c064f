// The turn-end sender against a memory server stand-in that records every request and
// answers `sessions` from the spans it was sent: where a cursor starts, what happens
// when it cannot be kept, and senders of many sessions at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "hook_harness.hpp"
#include "hooks/tapline.hpp"
#include "platform/ipc.hpp"
#include "platform/memclient.hpp"
#include "realms/realms.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::hooks::testing {
namespace {

using std::string;

// A memory server stand-in: keeps every request; answers `sessions` with, for each
// transcript, where the spans extracted from it end, after a delay of its own.
class Recorder {
 public:
  // cap: the most it reads of a request; a longer one is refused, its connection closed
  // with the rest unread, as the memory server does.
  explicit Recorder(const string& path, double sessions_delay = 0, size_t cap = size_t{1} << 26)
      : srv_(ipc::listen(path)), srv_path_(path), delay_(sessions_delay), cap_(cap) {
    thread_ = std::thread([this] {
      try {
        while (std::optional<ipc::Connection> c = ipc::accept(srv_)) {
          std::lock_guard lock(mu_);
          ++accepted_;
          workers_.emplace_back([this, conn = std::move(*c)]() mutable {
            serve(conn);
            std::lock_guard done(mu_);
            ++served_;
          });
        }
      } catch (const std::exception&) {
        // Closing the listener ends the loop.
      }
    });
  }
  ~Recorder() {
    srv_.close();
    thread_.join();
    for (std::thread& t : workers_) t.join();
  }

  std::vector<Json> requests(const string& op) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const Json& r : requests_)
      if (json::get_str(r, "op") == op) out.push_back(r);
    return out;
  }
  // Waits until every request sent so far is recorded: connections are accepted in the
  // order they came, so once a last one of ours is, all before it were too.
  void drain() {
    {
      std::lock_guard lock(mu_);
      pinged_ = false;
    }
    ipc::Connection c = ipc::connect(srv_path_, 10);
    c.sendall("{\"op\": \"ping\"}\n");
    ASSERT_TRUE(ostrel::testing::wait_until(
        [&] {
          std::lock_guard lock(mu_);
          return served_ == accepted_ && pinged_;
        },
        30));
  }
  // The longest request taken, its line end included, and how many were refused.
  size_t longest() const {
    std::lock_guard lock(mu_);
    return longest_;
  }
  int refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // How many extract requests hold the text.
  int extracted(const string& needle) const {
    int n = 0;
    for (const Json& r : requests("extract"))
      n += text::contains(json::get_str(r, "transcript"), needle) ? 1 : 0;
    return n;
  }
  // Coverage of another file: the server's own recognition of a replaced transcript.
  void forget(const string& path) {
    std::lock_guard lock(mu_);
    covered_.erase(path);
  }

 private:
  void serve(ipc::Connection& c) {
    try {
      const string line = c.recv_line(cap_);
      if (line.find('\n') == string::npos && line.size() >= cap_) {
        std::lock_guard lock(mu_);
        ++refused_;
        return;
      }
      const std::optional<Json> req = json::loads(line);
      if (!req) return;
      if (json::get_str(*req, "op") == "ping") {
        std::lock_guard lock(mu_);
        pinged_ = true;
        return;
      }
      if (json::get_str(*req, "op") == "sessions") {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay_));
        Json sessions = Json::object();
        {
          std::lock_guard lock(mu_);
          for (const auto& [path, end] : covered_) {
            sessions[catchup_id(path)] = {{"path", path}, {"covered_to", end}};
          }
        }
        c.sendall(json::dumps(Json{{"sessions", sessions}}) + "\n");
        return;
      }
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      longest_ = std::max(longest_, line.size());
      if (json::get_str(*req, "op") == "extract") {
        int64_t& end = covered_[json::get_str(*req, "transcript_path")];
        end = std::max(end, json::get_int(*req, "transcript_end"));
      }
    } catch (const std::exception&) {
      // A client that went away.
    }
  }
  static string catchup_id(const string& path) {
    const string base = pathx::basename(path);
    return base.substr(0, base.rfind('.'));
  }

  ipc::Listener srv_;
  string srv_path_;
  double delay_;
  size_t cap_;
  size_t longest_ = 0;
  int refused_ = 0;
  int accepted_ = 0;
  int served_ = 0;
  bool pinged_ = false;
  mutable std::mutex mu_;
  std::vector<Json> requests_;
  std::map<string, int64_t> covered_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

string user(const string& text) {
  return json::dumps(Json{{"type", "user"}, {"message", {{"content", text}}}}) + "\n";
}
string said(const string& text) {
  return json::dumps(
             Json{{"type", "assistant"},
                  {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}) +
         "\n";
}
// Turn i: the user's fact and the answer, each text naming i.
string turn(int i) {
  return user("remember fact-" + std::to_string(i) + " please") +
         said("noted answer-" + std::to_string(i));
}
string turns(int from, int to) {
  string s;
  for (int i = from; i < to; ++i) s += turn(i);
  return s;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsx::make_dirs(data_);
    ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
    fsx::make_dirs(pathx::dirname(sock()));
    ASSERT_EQ(::chmod(pathx::dirname(sock()).c_str(), 0700), 0);
    realms::testing::override_root(data_);
    env::set("OSTREL_MEMORY_SOCK", sock());
  }
  void TearDown() override {
    env::unset("OSTREL_MEMORY_SOCK");
    realms::testing::override_root(std::nullopt);
  }

  // Beside the data root, which a test may make one the store rules refuse.
  string sock() const { return tmp_.file("srv/memory.sock"); }
  int send(const string& tpath, tapline::Pace pace = tapline::Pace::kFinal) const {
    const auto size = static_cast<int64_t>(ostrel::testing::read_all(tpath).size());
    return tapline::send_turn(root_, tpath, tapline::TurnEnd{size, true}, pace);
  }
  std::optional<tapline::Cursor> cursor(const string& tpath) const {
    return tapline::cursor_of(tapline::load_cursors(pathx::join(data_, "capture-cursors.json")),
                              tpath);
  }
  // Every turn in [from, to) reached extraction exactly once.
  static void each_once(const Recorder& rec, int from, int to) {
    for (int i = from; i < to; ++i) {
      EXPECT_EQ(rec.extracted("fact-" + std::to_string(i) + " "), 1) << "fact " << i;
      EXPECT_EQ(rec.extracted("answer-" + std::to_string(i) + "\""), 1) << "answer " << i;
    }
  }

  ostrel::testing::TempDir tmp_;
  string data_ = tmp_.file("data");
  string root_ = tmp_.file("project");
};

// A cursor of an older version may stand anywhere inside a line, however long.
TEST_F(SenderTest, ACursorInsideALongLineSendsThatLineWhole) {
  Recorder rec(sock());
  const string tpath = tmp_.file("long.jsonl");
  const string first = user("fact-0 " + string(9000, 'x'));
  ostrel::testing::write_all(tpath, first + said("answer-0"));
  fsx::write_file_atomic(pathx::join(data_, "capture-cursors.json"),
                         json::dumps(Json{{tpath, {{"size", 5000}, {"at", 0}}}}));
  ASSERT_EQ(send(tpath), 1);
  rec.drain();
  const std::vector<Json> sent = rec.requests("extract");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["transcript_from"], 0);
  EXPECT_EQ(json::get_str(sent[0], "transcript"), first + said("answer-0"));
}

// A transcript replaced by another file, shorter or rewritten in place to any length,
// is a new transcript: its own turns go from its start, those of the old file never
// count for it.
TEST_F(SenderTest, AReplacedOrRewrittenTranscriptIsSentFromItsStart) {
  struct Case {
    const char* name;
    string now;  // the file after the first send of turns 0-7
    int from, to;
  } cases[] = {
      {"replaced by a shorter file", turns(100, 103), 100, 103},
      {"cut in place, then grown as long again", turns(0, 4) + turns(200, 204), 200, 204},
      {"cut in place, then grown longer", turns(0, 4) + turns(300, 310), 300, 310},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec(sock());
    const string tpath = tmp_.file(string(c.name).substr(0, 8) + ".jsonl");
    ostrel::testing::write_all(tpath, turns(0, 8));
    ASSERT_GT(send(tpath), 0);
    rec.drain();
    ostrel::testing::write_all(tpath, c.now);
    rec.forget(tpath);
    ASSERT_GT(send(tpath), 0);
    rec.drain();
    for (int i = c.from; i < c.to; ++i)
      EXPECT_EQ(rec.extracted("fact-" + std::to_string(i) + " "), 1);
    EXPECT_EQ(cursor(tpath)->size, static_cast<int64_t>(c.now.size()));
  }
}

// Where the cursor file takes no write, every turn end starts where the server's
// coverage ends: nothing is sent twice.
TEST_F(SenderTest, ARefusedDataRootSendsEachTurnOnce) {
  ASSERT_EQ(::chmod(data_.c_str(), 0777), 0);  // others may write: no store
  Recorder rec(sock());
  const string tpath = tmp_.file("refused.jsonl");
  string all;
  for (int t = 0; t < 3; ++t) {
    all += turns(4 * t, 4 * t + 4);
    ostrel::testing::write_all(tpath, all);
    ASSERT_GT(send(tpath, tapline::Pace::kSpaced), 0) << "turn end " << t;
    rec.drain();
  }
  each_once(rec, 0, 12);
  EXPECT_FALSE(pathx::exists(pathx::join(data_, "capture-cursors.json")));
}

// A full disk, as the hook program meets it: no file can grow.
TEST_F(SenderTest, AFullDiskSendsEachTurnOnce) {
  Recorder rec(sock());
  const string tpath = tmp_.file("full.jsonl");
  string all;
  for (int t = 0; t < 3; ++t) {
    all += turns(4 * t, 4 * t + 4);
    ostrel::testing::write_all(tpath, all);
    proc::Options o;
    o.input = json::dumps(
        Json{{"cwd", root_}, {"transcript_path", tpath}, {"hook_event_name", "SessionEnd"}});
    o.env_unset = kHookVars;
    o.env_set = {{"OSTREL_DATA_DIR", data_}, {"OSTREL_MEMORY_SOCK", sock()}};
    // An ignored SIGXFSZ stays ignored across exec: writes then fail with EFBIG.
    const proc::Result r =
        proc::run({"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=0 -- \"$0\"",
                   ostrel::testing::built_program("tapline")},
                  30, o);
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_TRUE(captures_done(data_));
    rec.drain();
  }
  each_once(rec, 0, 12);
}

// A connection that fails on the way is tried again: the server comes up late.
TEST_F(SenderTest, AServerThatComesUpLateGetsEveryPiece) {
  const string tpath = tmp_.file("late.jsonl");
  ostrel::testing::write_all(tpath, turns(0, 6));
  fsx::write_file_atomic(pathx::join(data_, "capture-cursors.json"),
                         json::dumps(Json{{tpath, {{"size", 1}, {"at", 0}}}}));
  // An entry at the endpoint, nobody listening: every connect is refused.
  ostrel::testing::write_all(sock(), "");
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = send(tpath); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::remove(sock().c_str());
  std::optional<Recorder> rec;
  rec.emplace(sock());
  sender.join();
  rec->drain();
  EXPECT_EQ(sent, 1);
  each_once(*rec, 0, 6);
}

// Many sessions end together while the server is slow to say what it covered; two
// senders of some transcripts run at once too. Each text goes once; every cursor ends at
// its file's end.
TEST_F(SenderTest, SessionsEndingTogetherSendEachTextOnce) {
  Recorder rec(sock(), 0.5);
  constexpr int kSessions = 24;
  std::vector<string> paths;
  for (int s = 0; s < kSessions; ++s) {
    paths.push_back(tmp_.file("s" + std::to_string(s) + ".jsonl"));
    ostrel::testing::write_all(paths.back(), turns(100 * s, 100 * s + 6));
  }
  std::vector<proc::Child> hooks;
  for (int s = 0; s < kSessions; ++s) {
    for (const char* event : {"SessionEnd", "Stop"}) {
      if (string(event) == "Stop" && s % 2 != 0) continue;
      proc::Options o;
      o.out = proc::Stream::kNull;
      o.input = json::dumps(
          Json{{"cwd", root_}, {"transcript_path", paths[s]}, {"hook_event_name", event}});
      o.env_unset = kHookVars;
      o.env_set = {{"OSTREL_DATA_DIR", data_}, {"OSTREL_MEMORY_SOCK", sock()}};
      hooks.push_back(proc::Child::spawn({ostrel::testing::built_program("tapline")}, o));
    }
  }
  for (proc::Child& h : hooks) EXPECT_EQ(h.wait(30), 0);
  ASSERT_TRUE(captures_done(data_));
  rec.drain();
  for (int s = 0; s < kSessions; ++s) {
    each_once(rec, 100 * s, 100 * s + 6);
    EXPECT_EQ(cursor(paths[s])->size,
              static_cast<int64_t>(ostrel::testing::read_all(paths[s]).size()));
  }
}

// Records far heavier than the server reads of a request: a prompt with a pasted
// screenshot, one with a pasted log, a Write of a whole file with the host's copy beside
// its result, a prompt of countless small parts. Every request stays within the server's
// bound and none carries the image's data; what extraction and the ledger read of each
// goes (of the countless parts, the first that fit).
TEST_F(SenderTest, NoRequestExceedsWhatTheServerReads) {
  Recorder rec(sock(), 0, memclient::kRequestCap);
  const string tpath = tmp_.file("heavy.jsonl");
  const string image(5'000'000, 'Q');
  const string log = "log line of the build, nothing to see here\n";
  string pasted;
  while (pasted.size() < 5'000'000) pasted += log;
  const string file(5'000'000, 'w');
  const Json shot = {
      {"type", "user"},
      {"message",
       {{"content",
         Json::array(
             {{{"type", "image"},
               {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", image}}}},
              {{"type", "text"}, {"text", "fact-1 is on this screenshot"}}})}}}};
  const Json paste = {
      {"type", "user"},
      {"message", {{"content", "fact-2 why does this fail?\n" + pasted + "tail-2"}}}};
  const Json write = {
      {"type", "assistant"},
      {"message",
       {{"content", Json::array({{{"type", "tool_use"},
                                  {"id", "toolu_write"},
                                  {"name", "Write"},
                                  {"input", {{"file_path", "/p/all.md"}, {"content", file}}}}})}}}};
  const Json result = {
      {"type", "user"},
      {"message",
       {{"content",
         Json::array(
             {{{"type", "tool_result"}, {"tool_use_id", "toolu_write"}, {"content", "ok"}}})}}},
      {"toolUseResult", {{"type", "create"}, {"content", file}}}};
  Json listed = {
      {"type", "user"},
      {"message", {{"content", Json::array({{{"type", "text"}, {"text", "fact-5 in"}}})}}}};
  for (int i = 0; i < 120'000; ++i) {
    listed["message"]["content"].push_back(
        {{"type", "text"}, {"text", "entry " + std::to_string(i) + ";"}});
  }
  ostrel::testing::write_all(
      tpath, turn(0) + json::dumps(shot) + "\n" + said("answer-1") + json::dumps(paste) + "\n" +
                 said("answer-2") + json::dumps(write) + "\n" + json::dumps(result) + "\n" +
                 said("answer-3") + json::dumps(listed) + "\n" + said("answer-5") + turn(6));
  send(tpath);
  rec.drain();
  EXPECT_EQ(rec.refused(), 0);
  EXPECT_LE(rec.longest(), memclient::kRequestCap);
  each_once(rec, 0, 1);
  each_once(rec, 6, 7);
  for (const char* words : {"fact-1 ", "fact-2 ", "answer-1\"", "answer-2\"", "answer-3\"",
                            "fact-5 ", "answer-5\"", "\"entry 1000;\""})
    EXPECT_EQ(rec.extracted(words), 1) << words;
  EXPECT_EQ(rec.extracted("\"entry 119999;\""), 0) << "more parts than fit went";
  EXPECT_EQ(rec.extracted(string(64, 'Q')), 0) << "an image's data went";
  EXPECT_EQ(rec.extracted("tail-2"), 1) << "the paste's end";
  EXPECT_EQ(rec.extracted("toolu_write"), 1) << "the Write call";
  EXPECT_EQ(cursor(tpath)->size, static_cast<int64_t>(ostrel::testing::read_all(tpath).size()));
}

// A record of countless small parts has no string long enough to cut: it goes with the
// first parts that fit within RECORD_CAP, each as sent (a tool result without its output,
// an image without its data), and the rest of the record as it was.
TEST(SenderCut, ARecordOfCountlessSmallPartsKeepsTheFirstThatFit) {
  struct Case {
    const char* name;
    std::function<Json(int)> part;  // as the host writes it
    std::function<Json(int)> sent;  // as it goes
  } cases[] = {
      {"text parts",
       [](int i) {
         return Json{{"type", "text"}, {"text", "item " + std::to_string(i)}};
       },
       [](int i) {
         return Json{{"type", "text"}, {"text", "item " + std::to_string(i)}};
       }},
      {"tool results",
       [](int i) {
         return Json{{"tool_use_id", "toolu_" + std::to_string(i)},
                     {"type", "tool_result"},
                     {"content", "output of call " + std::to_string(i)}};
       },
       [](int i) {
         return Json{{"tool_use_id", "toolu_" + std::to_string(i)}, {"type", "tool_result"}};
       }},
      {"images",
       [](int i) {
         return Json{{"type", "image"},
                     {"source",
                      {{"type", "base64"},
                       {"media_type", "image/png"},
                       {"data", "iVBORw0KGgo" + std::to_string(i)}}}};
       },
       [](int) {
         return Json{{"type", "image"},
                     {"source", {{"type", "base64"}, {"media_type", "image/png"}}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kParts = 40'000;
    Json record = {{"parentUuid", nullptr},
                   {"type", "user"},
                   {"message", {{"role", "user"}, {"content", Json::array()}}},
                   {"uuid", "00000000-0000-4000-8000-000000000001"}};
    for (int i = 0; i < kParts; ++i) record["message"]["content"].push_back(c.part(i));
    const string line = json::dumps(record);
    ASSERT_GT(static_cast<int64_t>(line.size()), tapline::RECORD_CAP);
    const string sent = tapline::slim(line);
    ASSERT_LE(static_cast<int64_t>(sent.size()), tapline::RECORD_CAP);
    Json got = json::loads(sent).value();
    EXPECT_EQ(json::dumps(got), sent) << "not written as the host's records are";
    const Json parts = got["message"]["content"];
    ASSERT_GT(parts.size(), 0u);
    ASSERT_LT(parts.size(), static_cast<size_t>(kParts));
    for (size_t i = 0; i < parts.size(); ++i)
      ASSERT_EQ(parts[i], c.sent(static_cast<int>(i))) << "part " << i;
    // The next part would not have fit.
    got["message"]["content"].push_back(c.sent(static_cast<int>(parts.size())));
    EXPECT_GT(static_cast<int64_t>(json::dumps(got).size()), tapline::RECORD_CAP);
    got["message"]["content"] = record["message"]["content"];
    EXPECT_EQ(got, record) << "the rest of the record changed";
  }
}

// A piece whose connection the server takes but whose request it refuses stops nothing:
// it is given up, its bytes left to the server's coverage as a gap, and what follows goes.
TEST_F(SenderTest, ARefusedPieceIsGivenUpAndWhatFollowsIsSent) {
  Recorder rec(sock(), 0, 100'000);
  const string tpath = tmp_.file("refused.jsonl");
  ostrel::testing::write_all(tpath, turn(0) + user("fact-1 " + string(900'000, 'x')) + turns(2, 4));
  send(tpath);
  rec.drain();
  EXPECT_GE(rec.refused(), 1);
  EXPECT_EQ(rec.extracted("fact-1 "), 0);
  each_once(rec, 2, 4);
  EXPECT_EQ(rec.extracted("fact-0 "), 1);
  EXPECT_EQ(cursor(tpath)->size, static_cast<int64_t>(ostrel::testing::read_all(tpath).size()));
}

// At a session's end the host's last record may lack its line end: it is sent whole, and
// once the line end comes it is taken as that record's end, not as a record to send again.
TEST_F(SenderTest, ALastRecordSentBeforeItsLineEndIsNotSentAgain) {
  Recorder rec(sock());
  const string tpath = tmp_.file("unended.jsonl");
  const string first = turn(0) + user("fact-1 asked") + said("answer-1");
  // The session's end as the host runs the hook, each waited for.
  auto session_end = [&] {
    proc::Options o;
    o.input = json::dumps(
        Json{{"cwd", root_}, {"transcript_path", tpath}, {"hook_event_name", "SessionEnd"}});
    o.env_unset = kHookVars;
    o.env_set = {{"OSTREL_DATA_DIR", data_}, {"OSTREL_MEMORY_SOCK", sock()}};
    ASSERT_EQ(proc::run({ostrel::testing::built_program("tapline")}, 30, o).exit_code, 0);
    ASSERT_TRUE(captures_done(data_));
    rec.drain();
  };
  ostrel::testing::write_all(tpath, first.substr(0, first.size() - 1));
  ASSERT_NO_FATAL_FAILURE(session_end());
  ASSERT_EQ(rec.extracted("answer-1\""), 1);
  ostrel::testing::write_all(tpath, first + turn(2));
  ASSERT_NO_FATAL_FAILURE(session_end());
  each_once(rec, 0, 3);
}

}  // namespace
}  // namespace ostrel::hooks::testing
