// The capture hook's pieces, cursor file and goal search, on real files under a
// private data root.
#include "hooks/tapline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Used as the "at" time of cursor records; the commit test expects kNow + 0.9 to come back as the
// whole number kNow.
constexpr double kNow = 1'700'000'000;

// Each test points the realms data root at a private "data" directory under its own temporary dir,
// so commit_cursor and load_cursors touch only that test's files.
class TaplineTest : public ::testing::Test {
 protected:
  TaplineTest() { realms::testing::override_root(tmp_.file("data")); }
  // Clears the override so a later test never inherits this test's root.
  ~TaplineTest() override { realms::testing::override_root(std::nullopt); }

  // commit_cursor is never given a path in these tests; it writes this file because the overridden
  // data root leads there.
  string cursors_path() const { return tmp_.file("data/capture-cursors.json"); }
  // A transcript whose byte i is 'a' + i % 26, so any slice names its own offsets.
  string transcript(int64_t size) const {
    // Example: transcript(30) writes "abc…xyzabcd", so byte 27 is 'b' and a slice shows which
    // offsets it came from.
    string s(static_cast<size_t>(size), 'a');
    for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    write_all(tpath_, s);
    return s;
  }
  // Writes a cursor file holding the single record rec for tpath_, creating the data directory
  // first so the file has a parent.
  void store(const Json& rec) const {
    fsx::make_dirs(tmp_.file("data"));
    write_all(cursors_path(), json::dumps(Json{{tpath_, rec}}));
  }

  ostrel::testing::TempDir tmp_;
  // Initialised from tmp_, so tmp_ must stay declared first; declaration order decides which
  // member is built first.
  string tpath_ = tmp_.file("t.jsonl");
};

// cursor_of yields a Cursor only when "size" is a positive integer; "events" falls back to the
// size when absent, as the first case expects 10000 for both.
TEST_F(TaplineTest, ACursorIsAWholePositiveSize) {
  struct Case {
    const char* name;
    Json rec;
    std::optional<int64_t> size;
    int64_t events = 0;
  } cases[] = {
      {"a record", {{"size", 10000}, {"at", kNow}}, 10000, 10000},
      {"events ahead of the extraction",
       {{"size", 10000}, {"at", kNow}, {"events", 12000}},
       10000,
       12000},
      {"size 0 is no record", {{"size", 0}, {"at", kNow}}, std::nullopt},
      {"size as text is no record", {{"size", "4000"}, {"at", kNow}}, std::nullopt},
      {"fractional size is no record", {{"size", 4000.5}, {"at", kNow}}, std::nullopt},
      {"record not an object", "junk", std::nullopt},
  };
  // Presence is compared before the fields, and cases with no cursor are skipped so *c.size is
  // never read empty.
  for (const Case& c : cases) {
    const std::optional<Cursor> got = cursor_of(Json{{tpath_, c.rec}}, tpath_);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->size, *c.size) << c.name;
    EXPECT_EQ(got->events, c.events) << c.name;
  }
  // An "at" that is not a number reads as 0 instead of rejecting the record.
  EXPECT_EQ(cursor_of(Json{{tpath_, {{"size", 1}, {"at", "x"}}}}, tpath_)->at, 0);
}

// Records of the host's kinds, as pieces() sees them.
string record(const char* type, const Json& content) {
  // One host-shaped line: top-level "type" plus "message.content", the fields pieces() and slim()
  // look at.
  return json::dumps(Json{{"type", type}, {"message", {{"content", content}}}});
}
string call(const string& id) {
  // An assistant tool_use with an id; answer(id) below is the tool_result naming that same id, so
  // pieces() can keep the pair together.
  return record("assistant", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Read"}}}));
}
string answer(const string& id) {
  return record("user", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}}}));
}

// pieces(raw, 1000, budget) treats raw as starting at file offset 1000. Host-only records (the
// prompt_snapshot attachment) are covered by a piece's byte span but left out of its text, a line
// cut at the start is dropped, and an unfinished last line is left for later.
TEST(TaplinePieces, EveryWholeLineTravelsOnceWithinTheBudget) {
  const string user = record("user", "add calc.py");
  const string said = record("assistant", Json::array());
  const string snapshot =
      R"({"type":"attachment","attachment":{"type":"prompt_snapshot","text":"\"user\""}})";
  // An end of -1 means the last piece ends at the end of raw; otherwise it stops before the
  // partial line, e.g. user.size() + 1 for "a line still being written".
  struct Case {
    const char* name;
    string raw;
    int64_t budget;
    std::vector<string> sent;  // each piece's text
    int64_t end;               // where the last piece ends
  } cases[] = {
      {"host records travel in the span, unsent",
       user + "\n" + snapshot + "\n" + said + "\n",
       TAIL_CAP,
       {user + "\n" + said + "\n"},
       -1},
      {"a line cut at the start", user.substr(3) + "\n" + said + "\n", TAIL_CAP, {said + "\n"}, -1},
      {"a line still being written",
       user + "\n" + said.substr(0, 20),
       TAIL_CAP,
       {user + "\n"},
       static_cast<int64_t>(user.size() + 1)},
      {"a whole last line without its end",
       user + "\n" + said,
       TAIL_CAP,
       {user + "\n" + said + "\n"},
       -1},
      {"oldest first, each within the budget",
       user + "\n" + said + "\n" + user + "\n",
       static_cast<int64_t>(user.size() + said.size() + 2),
       {user + "\n" + said + "\n", user + "\n"},
       -1},
      {"a record larger than a piece goes alone",
       said + "\n" + user + "\n" + said + "\n",
       static_cast<int64_t>(said.size() + 1),
       {said + "\n", user + "\n", said + "\n"},
       -1},
      {"a call stays with its result",
       user + "\n" + call("a") + "\n" + answer("a") + "\n",
       static_cast<int64_t>(call("a").size() + answer("a").size() + 2),
       {user + "\n", call("a") + "\n" + answer("a") + "\n"},
       -1},
      {"parallel calls stay with their results",
       call("a") + "\n" + call("b") + "\n" + answer("a") + "\n" + answer("b") + "\n" + user + "\n",
       static_cast<int64_t>(2 * call("a").size() + 2 * answer("a").size() + 4),
       {call("a") + "\n" + call("b") + "\n" + answer("a") + "\n" + answer("b") + "\n", user + "\n"},
       -1},
      {"exactly the budget is one piece",
       user + "\n" + said + "\n",
       static_cast<int64_t>(user.size() + said.size() + 2),
       {user + "\n" + said + "\n"},
       -1},
      {"one byte over the budget is two",
       user + "\n" + said + "\n",
       static_cast<int64_t>(user.size() + said.size() + 1),
       {user + "\n", said + "\n"},
       -1},
      {"the host's records between pieces travel with the later one",
       user + "\n" + snapshot + "\n" + said + "\n" + snapshot + "\n",
       static_cast<int64_t>(user.size() + 1),
       {user + "\n", said + "\n"},
       -1},
      {"nothing but the host's records", snapshot + "\n", TAIL_CAP, {""}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The base of 1000 makes from/to absolute offsets, which the checks below compare against 1000
    // + lengths.
    const std::vector<Piece> got = pieces(c.raw, 1000, c.budget);
    std::vector<string> texts;
    for (const Piece& p : got) texts.push_back(p.text);
    EXPECT_EQ(texts, c.sent);
    if (got.empty()) continue;
    // The pieces tile the stretch: what one ends the next begins, so coverage is exact.
    EXPECT_EQ(got.front().from, 1000);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].from, got[i - 1].to);
    // A piece but the last ends just past its own last record: the bytes it names are
    // exactly those its text came from.
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      // Worked case, "one byte over the budget": piece 0 has to = 1000 + user.size() + 1, so
      // before is user + "\n", start is 0, and the last record found is user, whose slimmed form
      // plus "\n" must end piece 0's text.
      const std::string_view before =
          std::string_view(c.raw).substr(0, static_cast<size_t>(got[i].to - 1000));
      // rfind returns npos when there is no earlier newline; npos + 1 wraps to 0, the start of
      // raw.
      const size_t start = before.substr(0, before.size() - 1).rfind('\n') + 1;
      EXPECT_TRUE(
          got[i].text.ends_with(slim(before.substr(start, before.size() - 1 - start)) + "\n"))
          << "piece " << i;
    }
    // A whole last line without its newline still counts in full: the text gains a "\n" but to
    // stops at raw.size().
    EXPECT_EQ(got.back().to, 1000 + (c.end < 0 ? static_cast<int64_t>(c.raw.size()) : c.end));
  }
}

// slim drops a tool_result's "content" and the record's "toolUseResult" (5000 bytes each here)
// while keeping tool_use_id and is_error, so the extractor sees whether a call failed without its
// output.
TEST(TaplinePieces, AToolResultGoesWithoutItsOutput) {
  const Json result = {{"type", "user"},
                       {"message",
                        {{"content", Json::array({{{"type", "tool_result"},
                                                   {"tool_use_id", "t1"},
                                                   {"is_error", true},
                                                   {"content", string(5000, 'x')}}})}}},
                       {"toolUseResult", {{"stdout", string(5000, 'x')}}}};
  const Json slimmed = json::loads(slim(json::dumps(result))).value();
  EXPECT_EQ(slimmed, (Json{{"type", "user"},
                           {"message",
                            {{"content", Json::array({{{"type", "tool_result"},
                                                       {"tool_use_id", "t1"},
                                                       {"is_error", true}}})}}}}));
  // Everything else goes byte for byte.
  for (const string& line : {record("user", "the \"tool_result\" word"), call("a"),
                             string(R"({"type":"attachment","tool_result":1})")}) {
    EXPECT_EQ(slim(line), line);
  }
}

TEST_F(TaplineTest, CommitKeepsPlacesTheNewestSendsAndNeverMovesBack) {
  Json d = Json::object();
  // 64 records, the cursor file's limit as this test shows; /t/0 and /t/1 tie as oldest with "at"
  // 5, the rest have 10 + i.
  for (int i = 0; i < 64; ++i)
    d["/t/" + std::to_string(i)] = {{"size", 1}, {"at", i < 2 ? 5 : 10 + i}};
  fsx::make_dirs(tmp_.file("data"));
  save_cursors(cursors_path(), d);
  // Updating an existing path keeps its position among the keys; its fractional "at" is stored as
  // the whole second.
  commit_cursor("/t/10", {7, kNow + 0.9, 9, ""});  // existing path: keeps its place
  // A 65th path evicts one record: the oldest "at", and of equal ones the earlier in the file.
  commit_cursor("/t/é", {9, kNow, 9, ""});         // the 65th: the oldest send leaves
  const Json back = json::loads(read_all(cursors_path())).value();
  ASSERT_EQ(back.size(), 64u);
  EXPECT_FALSE(back.contains("/t/0"));  // of two equal oldest, the earlier goes
  EXPECT_TRUE(back.contains("/t/1"));
  EXPECT_EQ(back["/t/10"], (Json{{"size", 7}, {"at", static_cast<int64_t>(kNow)}, {"events", 9}}));
  // Key order is file order, so /t/1, the second entry before, now comes first.
  EXPECT_EQ(back.items().begin().key(), "/t/1");
  // ASCII text, no final newline.
  const string raw = read_all(cursors_path());
  EXPECT_NE(raw.find("\"/t/\\u00e9\": {\"size\": 9, \"at\": 1700000000, \"events\": 9}"),
            string::npos)
      << raw;
  EXPECT_NE(raw.back(), '\n');

  // A cursor within the transcript never goes back; one past its end (a shorter file
  // replaced it) does.
  transcript(5000);
  commit_cursor(tpath_, {4000, kNow, 4000, ""});
  commit_cursor(tpath_, {3000, kNow, 3000, ""});
  EXPECT_EQ(cursor_of(load_cursors(cursors_path()), tpath_)->size, 4000);
  // Shrinking to 2000 bytes puts the stored 4000 past the end, which is taken as a replaced file,
  // so the move back to 1500 is accepted.
  transcript(2000);
  commit_cursor(tpath_, {1500, kNow, 1500, ""});
  EXPECT_EQ(cursor_of(load_cursors(cursors_path()), tpath_)->size, 1500);
}

// Each content yields no cursors: empty, not JSON, a JSON array, bytes that are not UTF-8, and a
// file over CURSOR_FILE_CAP even though it holds a valid record for tpath_.
TEST_F(TaplineTest, BrokenCursorFileCountsAsEmpty) {
  fsx::make_dirs(tmp_.file("data"));
  const string big =
      json::dumps(Json{{tpath_, {{"size", 1}, {"at", 1}}}, {"pad", string(CURSOR_FILE_CAP, 'x')}});
  for (const string& content :
       {string(), string("not json"), string("[1, 2]"), string("\xff\xfe"), big}) {
    write_all(cursors_path(), content);
    EXPECT_TRUE(load_cursors(cursors_path()).empty()) << content.substr(0, 20);
  }
  // A FIFO is no cursor file, and reading it never waits for a writer.
  std::remove(cursors_path().c_str());
  // Opening a FIFO with no writer would block a plain read; the test would hang instead of failing
  // if load_cursors waited on it.
  ASSERT_EQ(::mkfifo(cursors_path().c_str(), 0600), 0);
  EXPECT_TRUE(load_cursors(cursors_path()).empty());
}

// user_text_of_line collapses whitespace runs to one space, trims, and takes the first text part
// that is not a tool_result or a tag-like reminder.
TEST(TaplineUserText, OnlyTheUsersOwnWordsCount) {
  const string long_text = string(1000, 'w') + "\n\n" + string(1000, 'v');
  // A slash command with arguments becomes "/name args", while a bare command, the /model case,
  // isMeta expansions, bracketed notices and non-user records all give "".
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
      {"a command's arguments",
       {{"type", "user"},
        {"message",
         {{"content",
           "<command-message>note</command-message>\n<command-name>/note</command-name>\n"
           "<command-args>the metrics  host is otter-9</command-args>"}}}},
       "/note the metrics host is otter-9"},
      {"a command without arguments",
       {{"type", "user"},
        {"message",
         {{"content",
           "<command-message>standup</command-message>\n<command-name>/standup</command-name>"}}}},
       ""},
      {"the host's own command",
       {{"type", "user"},
        {"message",
         {{"content",
           "<command-name>/model</command-name>\n  <command-message>model</command-message>\n"
           "  <command-args>sonnet</command-args>"}}}},
       ""},
      {"a command's expansion",
       {{"type", "user"}, {"isMeta", true}, {"message", {{"content", "Keep this note"}}}},
       ""},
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
  // Truncated JSON and a non-object line give "" instead of failing.
  EXPECT_EQ(user_text_of_line("{\"type\": \"user\""), "");
  EXPECT_EQ(user_text_of_line("[1]"), "");
}

// current_goal(path, chunk, from): when the chunk holds no user text, it returns the last user
// text in the file before offset from.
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
  // Here before ends with a tool line, so the search passes it and finds "second goal", not "first
  // goal".
  EXPECT_EQ(current_goal(tpath_, chunk, from), "second goal");
  // The part read may hold more than was sent: the search starts where the part starts.
  EXPECT_EQ(current_goal(tpath_, tool, from), "second goal");
  // This chunk holds the user's own prompt, so no earlier goal is returned even though "old goal"
  // lies before it.
  const string with_prompt = user("do this now") + tool;
  write_all(tpath_, user("old goal") + with_prompt);
  EXPECT_EQ(current_goal(tpath_, with_prompt, 20), "");
  // With nothing before offset 0 there is no goal to find.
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
  // The records land 200 ms after settle has started waiting, as when the host writes them after
  // its Stop hook; the thread captures tpath_ by reference, so it is joined before the file is
  // rewritten.
  std::thread host_writes([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fsx::append_lines(tpath_, result + answer + host);  // one write, as the host does
  });
  // The name "It exits 1." matches the answer's text "  It exits 1. " once trimmed; the later
  // system record holds the same words but is not an assistant text.
  const TurnEnd end = settle(tpath_, 0, "It exits 1.", 30);
  host_writes.join();
  EXPECT_TRUE(end.complete);
  EXPECT_GE(end.end, static_cast<int64_t>((call + result + answer).size()));
  EXPECT_EQ(read_all(tpath_).substr(0, static_cast<size_t>(end.end)).back(), '\n');

  // Before `from`, the same answer is an earlier turn's: the wait ends unseen, at the
  // last whole line.
  const string all = read_all(tpath_);
  write_all(tpath_, all + call + "{\"type\": \"assis");
  // The answer lies before from, so it does not count: after 0.2 s the result is incomplete,
  // ending at the last whole line, before the partial "{\"type\": \"assis".
  const TurnEnd unseen = settle(tpath_, static_cast<int64_t>(all.size()), "It exits 1.", 0.2);
  EXPECT_FALSE(unseen.complete);
  EXPECT_EQ(unseen.end, static_cast<int64_t>((all + call).size()));

  // Without a name the turn ends when the file holds still; a whole last record without
  // its line end is the host's last word.
  write_all(tpath_, call + answer.substr(0, answer.size() - 1));
  // With an empty name the turn ends once the file stays unchanged for 0.1 s; the unterminated
  // last answer line is whole JSON, so end is the full file size.
  const TurnEnd quiet = settle(tpath_, 0, "", 30, 0.1);
  EXPECT_TRUE(quiet.complete);
  EXPECT_EQ(quiet.end, static_cast<int64_t>(call.size() + answer.size() - 1));
}

}  // namespace
}  // namespace ostrel::tapline
