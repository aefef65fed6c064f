// The capture hook's cursor arithmetic, cursor file and goal search, on real files
// under a private data root.
#include "hooks/tapline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "realms/realms.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::tapline {
namespace {

using ostrel::testing::read_all;
using ostrel::testing::write_all;
using std::string;

constexpr double kNow = 1'700'000'000;

class TaplineTest : public ::testing::Test {
 protected:
  TaplineTest() { realms::testing::override_root(tmp_.file("data")); }
  ~TaplineTest() override { realms::testing::override_root(std::nullopt); }

  string cursors_path() const { return tmp_.file("data/capture-cursors.json"); }
  // A transcript whose byte i is 'a' + i % 26, so any slice names its own offsets.
  string transcript(int64_t size) const {
    string s(static_cast<size_t>(size), 'a');
    for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    write_all(tpath_, s);
    return s;
  }
  void store(const Json& rec) const {
    fsx::make_dirs(tmp_.file("data"));
    write_all(cursors_path(), json::dumps(Json{{tpath_, rec}}));
  }

  ostrel::testing::TempDir tmp_;
  string tpath_ = tmp_.file("t.jsonl");
};

TEST_F(TaplineTest, TailStartsWhereTheCursorAndTheCapAllow) {
  struct Case {
    const char* name;
    int64_t size;
    Json rec;       // null: no record
    int64_t start;  // -1: nothing to send
    bool due = true;
  } cases[] = {
      {"first send, small", 5000, nullptr, 0},
      {"first send, only the last 60000 bytes", 250000, nullptr, 190000},
      {"grown, repeats 2000 bytes", 15000, {{"size", 10000}, {"at", kNow - 100}}, 8000},
      {"overlap never below zero", 5000, {{"size", 1500}, {"at", kNow - 100}}, 0},
      {"unchanged", 5000, {{"size", 5000}, {"at", kNow - 1000}}, -1},
      {"grown within 90 s: events only", 15000, {{"size", 10000}, {"at", kNow - 30}}, 8000, false},
      {"grown past the cap", 210000, {{"size", 10000}, {"at", kNow - 100}}, 150000},
      {"shrunk: at once, no interval test", 5000, {{"size", 9000}, {"at", kNow}}, 0},
      {"size 0 is no record", 5000, {{"size", 0}, {"at", kNow}}, 0},
      {"size as text is no record", 5000, {{"size", "4000"}, {"at", kNow}}, 0},
      {"fractional size is no record", 5000, {{"size", 4000.5}, {"at", kNow}}, 0},
      {"record not an object", 5000, "junk", 0},
      {"at not a number counts as never", 15000, {{"size", 10000}, {"at", "x"}}, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const string all = transcript(c.size);
    std::remove(cursors_path().c_str());
    if (!c.rec.is_null()) store(c.rec);
    const string before = pathx::exists(cursors_path()) ? read_all(cursors_path()) : "";
    const std::optional<Span> span = unsent(tpath_, kNow, 60000);
    if (c.start < 0) {
      EXPECT_FALSE(span);
    } else {
      ASSERT_TRUE(span);
      EXPECT_EQ(span->start, c.start);
      EXPECT_EQ(span->size, static_cast<int64_t>(all.size()));
      EXPECT_EQ(span->due, c.due);
      // The session's end sends at once.
      EXPECT_TRUE(unsent(tpath_, kNow, 60000, Pace::kFinal)->due);
    }
    // Reading never moves a cursor.
    EXPECT_EQ(pathx::exists(cursors_path()) ? read_all(cursors_path()) : "", before);
  }
}

TEST_F(TaplineTest, NothingToSendWithoutAReadableTranscript) {
  EXPECT_FALSE(tail("", kNow).size);
  EXPECT_FALSE(tail(tmp_.file("missing.jsonl"), kNow).size);
  EXPECT_FALSE(pathx::exists(cursors_path()));
}

// A turn of today's host is mostly its own records: what is sent is the conversation.
TEST(TaplineConversation, OnlyWholeConversationRecordsWithinTheBudget) {
  const string user = R"({"type":"user","message":{"content":"add calc.py"}})";
  const string said = R"({"type": "assistant", "message": {"content": []}})";
  const string snapshot =
      R"({"type":"attachment","attachment":{"type":"prompt_snapshot","text":"\"user\""}})";
  const string request = R"({"type":"api-request-blob","message":{"role":"user"}})";
  struct Case {
    const char* name;
    string raw;
    int64_t budget;
    string sent;
  } cases[] = {
      {"host records left out", user + "\n" + snapshot + "\n" + request + "\r\n" + said + "\n",
       TAIL_CAP, user + "\n" + said + "\n"},
      {"a line cut at the start", user.substr(3) + "\n" + said + "\n", TAIL_CAP, said + "\n"},
      {"a line still being written", user + "\n" + said.substr(0, 20), TAIL_CAP, user + "\n"},
      {"a whole last line without its end", user + "\n" + said, TAIL_CAP,
       user + "\n" + said + "\n"},
      {"the newest that fit", user + "\n" + said + "\n", static_cast<int64_t>(said.size() + 1),
       said + "\n"},
      {"a record longer than the budget by itself", said + "\n" + user + "\n",
       static_cast<int64_t>(said.size()), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(conversation(c.raw, c.budget), c.sent) << c.name;
}

TEST_F(TaplineTest, TailSendsTheConversationOfTheNewPartAndSaysWhereItStarts) {
  const string user = json::dumps(Json{{"type", "user"}, {"message", {{"content", "go"}}}});
  const string big = json::dumps(Json{{"type", "attachment"}, {"text", string(70000, 'x')}});
  write_all(tpath_, user + "\n" + big + "\n");
  const Tail t = tail(tpath_, kNow);
  // The host's own 70 kB record no longer pushes the user's words out of the send.
  EXPECT_EQ(t.text, user + "\n");
  EXPECT_EQ(t.size, static_cast<int64_t>(user.size() + big.size() + 2));
  EXPECT_EQ(t.from, 0);
  write_all(tpath_, big + "\n");
  EXPECT_FALSE(tail(tpath_, kNow).size);
}

TEST_F(TaplineTest, CommitKeepsPlacesAndTheSixtyFourNewestSends) {
  Json d = Json::object();
  for (int i = 0; i < 64; ++i)
    d["/t/" + std::to_string(i)] = {{"size", 1}, {"at", i < 2 ? 5 : 10 + i}};
  fsx::make_dirs(tmp_.file("data"));
  save_cursors(cursors_path(), d);
  commit_cursor("/t/10", 7, kNow + 0.9);  // existing path: keeps its place
  commit_cursor("/t/é", 9, kNow);         // the 65th: the oldest send leaves
  const Json back = json::loads(read_all(cursors_path())).value();
  ASSERT_EQ(back.size(), 64u);
  EXPECT_FALSE(back.contains("/t/0"));  // of two equal oldest, the earlier goes
  EXPECT_TRUE(back.contains("/t/1"));
  EXPECT_EQ(back["/t/10"], (Json{{"size", 7}, {"at", static_cast<int64_t>(kNow)}}));
  EXPECT_EQ(back.items().begin().key(), "/t/1");
  // ASCII text, no final newline.
  const string raw = read_all(cursors_path());
  EXPECT_NE(raw.find("\"/t/\\u00e9\": {\"size\": 9, \"at\": 1700000000}"), string::npos) << raw;
  EXPECT_NE(raw.back(), '\n');
}

TEST_F(TaplineTest, BrokenCursorFileCountsAsEmpty) {
  for (const char* content : {"", "not json", "[1, 2]", "\xff\xfe"}) {
    fsx::make_dirs(tmp_.file("data"));
    write_all(cursors_path(), content);
    EXPECT_TRUE(load_cursors(cursors_path()).empty()) << content;
  }
}

TEST(TaplineUserText, OnlyTheUsersOwnWordsCount) {
  const string long_text = string(1000, 'w') + "\n\n" + string(1000, 'v');
  struct Case {
    const char* name;
    Json line;
    string text;
  } cases[] = {
      {"string content",
       {{"type", "user"}, {"message", {{"content", "  fix   the\tbuild "}}}},
       "fix the build"},
      {"first qualifying text part",
       {{"type", "user"},
        {"message",
         {{"content", Json::array({{{"type", "tool_result"}, {"content", "out"}},
                                   {{"type", "text"}, {"text", "<system-reminder>"}},
                                   {{"type", "text"}, {"text", "deploy it"}},
                                   {{"type", "text"}, {"text", "later"}}})}}}},
       "deploy it"},
      {"command", {{"type", "user"}, {"message", {{"content", "/clear"}}}}, ""},
      {"bracketed", {{"type", "user"}, {"message", {{"content", "[Request interrupted]"}}}}, ""},
      {"assistant", {{"type", "assistant"}, {"message", {{"content", "hello"}}}}, ""},
      {"message not an object", {{"type", "user"}, {"message", "hello"}}, ""},
      {"cut to 900 after collapsing",
       {{"type", "user"}, {"message", {{"content", long_text}}}},
       string(900, 'w')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_text_of_line(json::dumps(c.line)), c.text) << c.name;
  }
  EXPECT_EQ(user_text_of_line("{\"type\": \"user\""), "");
  EXPECT_EQ(user_text_of_line("[1]"), "");
}

TEST_F(TaplineTest, GoalIsTheLastUserTextBeforeAChunkThatLacksOne) {
  auto user = [](const string& t) {
    return json::dumps(Json{{"type", "user"}, {"message", {{"content", t}}}}) + "\n";
  };
  const string tool =
      json::dumps(Json{{"type", "assistant"}, {"message", {{"content", "x"}}}}) + "\n";
  const string chunk = tool + tool;
  const string before = user("first goal") + user("second goal") + tool;
  write_all(tpath_, before + chunk);
  const auto from = static_cast<int64_t>(before.size());
  EXPECT_EQ(current_goal(tpath_, chunk, from), "second goal");
  // The part read may hold more than was sent: the search starts where the part starts.
  EXPECT_EQ(current_goal(tpath_, tool, from), "second goal");
  const string with_prompt = user("do this now") + tool;
  write_all(tpath_, user("old goal") + with_prompt);
  EXPECT_EQ(current_goal(tpath_, with_prompt, 20), "");
  write_all(tpath_, chunk);
  EXPECT_EQ(current_goal(tpath_, chunk, 0), "");
}

// The host may write a turn's last records after its turn-end hook has run.
TEST_F(TaplineTest, TheTurnEndsWithTheAnswerThePayloadNames) {
  auto said = [](const Json& content) {
    return json::dumps(Json{{"type", "assistant"}, {"message", {{"content", content}}}}) + "\n";
  };
  const string call = said(Json::array({{{"type", "tool_use"}, {"name", "Bash"}}}));
  const string result =
      json::dumps(Json{{"type", "user"}, {"message", {{"content", "exit 1"}}}}) + "\n";
  const string answer = said(Json::array({{{"type", "text"}, {"text", "  It exits 1. "}}}));
  const string host = json::dumps(Json{{"type", "system"}, {"text", "It exits 1."}}) + "\n";
  write_all(tpath_, call);
  std::thread host_writes([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fsx::append_lines(tpath_, result + answer + host);  // one write, as the host does
  });
  const TurnEnd end = settle(tpath_, 0, "It exits 1.", 30);
  host_writes.join();
  EXPECT_TRUE(end.complete);
  EXPECT_GE(end.end, static_cast<int64_t>((call + result + answer).size()));
  EXPECT_EQ(read_all(tpath_).substr(0, static_cast<size_t>(end.end)).back(), '\n');

  // Before `from`, the same answer is an earlier turn's: the wait ends unseen, at the
  // last whole line.
  const string all = read_all(tpath_);
  write_all(tpath_, all + call + "{\"type\": \"assis");
  const TurnEnd unseen = settle(tpath_, static_cast<int64_t>(all.size()), "It exits 1.", 0.2);
  EXPECT_FALSE(unseen.complete);
  EXPECT_EQ(unseen.end, static_cast<int64_t>((all + call).size()));

  // Without a name the turn ends when the file holds still; a whole last record without
  // its line end is the host's last word.
  write_all(tpath_, call + answer.substr(0, answer.size() - 1));
  const TurnEnd quiet = settle(tpath_, 0, "", 30, 0.1);
  EXPECT_TRUE(quiet.complete);
  EXPECT_EQ(quiet.end, static_cast<int64_t>(call.size() + answer.size() - 1));
}

}  // namespace
}  // namespace ostrel::tapline
