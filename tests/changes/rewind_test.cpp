/*
 * Tests the replay of recorded file edits. reconstruct_file_state rebuilds one path's text from
 * its edit events, with an optional time limit and a cap on edit count. file_edits returns
 * pointers to a path's edit records, sorted by time. file_history gives one summary per edit. The
 * fixture ledger is replayed both as a raw event list and through the ledger query, and both must
 * yield the same text.
 */
#include "changes/rewind.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "changes/ledger_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::rewind {
namespace {

// Builds one event for ./a.txt. A null time, old or new text leaves that key out entirely, so
// cases can tell a missing field from an empty string; edit("1", nullptr, "a") gives
// {"ev":"file_edit","path":"./a.txt","at":"1","new":"a"}.
Json edit(const char* at, const Json& old_text, const Json& new_text,
          const char* kind = "file_edit", const char* path = "./a.txt") {
  Json e = {{"ev", kind}, {"path", path}};
  if (at != nullptr) e["at"] = at;
  if (!old_text.is_null()) e["old"] = old_text;
  if (!new_text.is_null()) e["new"] = new_text;
  return e;
}

TEST(Rewind, ReplaysTheFixtureLedgerToKnownContents) {
  std::vector<Json> events = testing::load_changes_fixture("edits.jsonl");
  std::string final_text = testing::read_all(testing::fixture_path("changes/app.py.final"));
  std::string at_1005 = testing::read_all(testing::fixture_path("changes/app.py.at-1005"));

  // With no limit, and with a limit after the last edit, the replay ends at the final text.
  EXPECT_EQ(reconstruct_file_state(events, "./src/app.py"), final_text);
  EXPECT_EQ(reconstruct_file_state(events, "./src/app.py", "2024-05-01T10:20:00+00:00"),
            final_text);
  // Edits are put in time order although the ledger holds 10:10 before 10:05; the
  // edit stored under "src/app.py" belongs to another path.
  EXPECT_EQ(reconstruct_file_state(events, "./src/app.py", "2024-05-01T10:09:59+00:00"), at_1005);
  EXPECT_EQ(reconstruct_file_state(events, "./src/util.py"), std::string("X = 1\n"));
  // Paths are matched exactly: without the leading "./" no edit matches, so there is no text at
  // all.
  EXPECT_EQ(reconstruct_file_state(events, "src/util.py"), std::nullopt);
  // A limit before the first edit leaves nothing to replay, which gives nullopt rather than an
  // empty string.
  EXPECT_EQ(reconstruct_file_state(events, "./src/app.py", "2024-05-01T09:00:00+00:00"),
            std::nullopt);

  std::vector<Json> history = file_history(events, "./src/app.py");
  ASSERT_EQ(history.size(), 4u);
  // The first edit has no old text, so nothing counts as removed and added is the full length of
  // the new text.
  EXPECT_EQ(json::dumps(history[0]),
            R"({"at": "2024-05-01T10:00:00+00:00", "symbol": null, "added": 48, "removed": 0})");
  // Lengths count characters: "é" is one.
  EXPECT_EQ(
      json::dumps(history[1]),
      R"({"at": "2024-05-01T10:05:00+00:00", "symbol": "def main():", "added": 31, "removed": 11})");
  // Entries come in time order, so the 10:10 edit is third although the ledger stores it before
  // 10:05.
  EXPECT_EQ(history[2]["at"], "2024-05-01T10:10:00+00:00");
}

TEST(Rewind, ReplaysFromTheLedgerEventList) {
  testing::TempDir dir;
  // The ledger keeps one record per tool call: give each edit of a turn its own.
  std::string ledger;
  int n = 0;
  for (Json e : testing::load_changes_fixture("edits.jsonl")) {
    // The running counter turns a tid such as "t" into "t-0", "t-1" and so on, so no two records
    // share one.
    e["tid"] = e["tid"].get<std::string>() + "-" + std::to_string(n++);
    ledger += json::dumps(e) + "\n";
  }
  testing::write_all(dir.file("ledger.jsonl"), ledger);
  eventbook::QueryArgs args;
  // The limit is set well above the fixture's size, and scaffold records are kept, so the query
  // returns every edit.
  args.limit = 20000;
  args.drop_scaffold = false;
  eventbook::QueryResult q = eventbook::query(dir.path(), args);
  ASSERT_FALSE(q.events.empty());
  std::string final_text = testing::read_all(testing::fixture_path("changes/app.py.final"));
  std::string at_1005 = testing::read_all(testing::fixture_path("changes/app.py.at-1005"));

  EXPECT_EQ(reconstruct_file_state(q.events, "./src/app.py"), final_text);
  EXPECT_EQ(reconstruct_file_state(q.events, "./src/app.py", "2024-05-01T10:09:59+00:00"), at_1005);
  std::vector<const Json*> edits = file_edits(q.events, "./src/app.py");
  ASSERT_EQ(edits.size(), 4u);
  EXPECT_EQ(edits[0], q.events[0]);  // the records themselves, no copies
  EXPECT_EQ(file_history(q.events, "./src/app.py").size(), 4u);
}

TEST(Rewind, ReplayRules) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    const char* at_iso;
    std::optional<std::string> want;
  } cases[] = {
      {"no edits", {}, "", std::nullopt},
      {"only later edits", {edit("2024-02-01", nullptr, "x")}, "2024-01-01", std::nullopt},
      {"a lone edit gives its new text", {edit("1", "never seen", "new")}, "", "new"},
      {"only the first occurrence changes",
       {edit("1", nullptr, "aXa"), edit("2", "a", "b")},
       "",
       "bXa"},
      {"a delta that does not apply spoils the whole replay",
       {edit("1", nullptr, "abc"), edit("2", "zzz", "y"), edit("3", nullptr, "fresh")},
       "",
       std::nullopt},
      {"old without new deletes",
       {edit("1", nullptr, "keep-cut-keep"), edit("2", "cut-", nullptr)},
       "",
       "keep-keep"},
      {"a creation restarts the text",
       {edit("1", nullptr, "first"), edit("2", "first", "second"),
        edit("3", "ignored", "again", "file_create"), edit("4", "again", "done")},
       "",
       "done"},
      {"an edit without old text replaces the text",
       {edit("1", nullptr, "one"), edit("2", "", "two")},
       "",
       "two"},
      {"an edit at the limit time is included",
       {edit("2024-01-01T00:00:00", nullptr, "a"), edit("2024-01-01T00:00:01", "a", "b")},
       "2024-01-01T00:00:00",
       "a"},
      {"an edit without a time comes first and is never dropped",
       {edit("2024-01-01", "a", "b"), edit(nullptr, nullptr, "a")},
       "",
       "b"},
      {"the time limit drops only later edits",
       {edit(nullptr, nullptr, "a"), edit("2024-01-01", "a", "b")},
       "2000-01-01",
       "a"},
      {"other kinds are no edits",
       {Json{{"ev", "file_read"}, {"path", "./a.txt"}, {"new", "r"}}},
       "",
       std::nullopt},
  };
  // Each case replays ./a.txt, and the case name tags any failure.
  for (const Case& c : cases) {
    EXPECT_EQ(reconstruct_file_state(c.events, "./a.txt", c.at_iso), c.want) << c.name;
  }
}

// With 500 chained edits ("0" to "1" up to "498" to "499") the replay succeeds; a 501st edit
// exceeds the default cap.
TEST(Rewind, ReplaysAtMostMaxEdits) {
  std::vector<Json> events = {edit("0000", nullptr, "0")};
  for (int i = 1; i < 500; ++i) {
    char at[8];
    // Zero-padded four-digit times make string order match numeric order.
    std::snprintf(at, sizeof at, "%04d", i);
    events.push_back(edit(at, std::to_string(i - 1), std::to_string(i)));
  }
  EXPECT_EQ(reconstruct_file_state(events, "./a.txt"), std::string("499"));
  events.push_back(edit("9999", "499", "500"));
  // Going over the cap fails the whole replay instead of stopping at the 500th edit.
  EXPECT_EQ(reconstruct_file_state(events, "./a.txt"), std::nullopt);
  // The fifth argument raises the cap, so all 501 edits apply.
  EXPECT_EQ(reconstruct_file_state(events, "./a.txt", "", 501), std::string("500"));
}

TEST(Rewind, FileEditsReturnsTheEventsThemselves) {
  std::vector<Json> events = {edit("2", "a", "b"), edit("1", nullptr, "a"),
                              edit("1", nullptr, "a2", "file_create", "./b.txt")};
  // The file_create for ./b.txt is left out, and the two ./a.txt edits come back by time, not by
  // position in the vector.
  std::vector<const Json*> got = file_edits(events, "./a.txt");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], &events[1]);
  EXPECT_EQ(got[1], &events[0]);

  std::vector<Json> history =
      file_history(std::vector<Json>{edit(nullptr, nullptr, "abc")}, "./a.txt");
  ASSERT_EQ(history.size(), 1u);
  // A missing time shows as null, and added counts the three characters of "abc".
  EXPECT_EQ(json::dumps(history[0]), R"({"at": null, "symbol": null, "added": 3, "removed": 0})");
  // No events gives an empty history.
  EXPECT_TRUE(file_history(std::vector<Json>{}, "./a.txt").empty());
}

}  // namespace
}  // namespace ostrel::rewind
