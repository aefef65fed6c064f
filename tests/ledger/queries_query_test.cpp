/*
 * Checks query, which filters ledger events by kind, file, start time, outcome and limit. By
 * default it drops scaffold and undone edits, and it reports coverage over the whole ledger. Also
 * checks the path_matches and tail_by_limit helpers. Results are compared by step number through
 * steps_of.
 */
#include <gtest/gtest.h>

#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;
using testutil::steps_of;

struct QueryCase {
  const char* name;
  QueryArgs args;
  std::vector<int64_t> steps;
};

// query.jsonl: 0 command "pytest tests/test_app.py" ok; 1 edit ./src/app.py (symbol
// parse_events) undone by 6; 2 view ./tests/app.py; 3 command "ls src" failed; 4 scaffold
// edit ./lib/util.py (symbol parse_events_fast) on 1 March 11:00; 5 failed test run on 2
// March; 6 the undoing edit; 7 command with outcome still null.
TEST(QueryTest, FiltersOverFixtureLedger) {
  LedgerWorkspace ws("query.jsonl");
  // The lambda turns drop_scaffold off, so scaffold step 4 and the undone pair at steps 1 and 6
  // stay visible.
  auto all = [](QueryArgs a) {
    a.drop_scaffold = false;
    return a;
  };
  // By default steps 1, 4 and 6 drop out. A file filter matches paths by path_matches, commands by
  // substring and symbols only by equality, all ignoring case. "since" compares text, and ok takes
  // only booleans, so step 7 with its null outcome is in neither ok list.
  const std::vector<QueryCase> cases = {
      {"durable by default", {}, {0, 2, 3, 5, 7}},
      {"everything", all({}), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"one kind", all({.kind = "command"}), {0, 3, 7}},
      {"kind list of one", all({.kind = Json::array({"command"})}), {0, 3, 7}},
      {"comma text is one kind", all({.kind = "test_run,command"}), {}},
      {"kind list", all({.kind = Json::array({"test_run", "command"})}), {0, 3, 5, 7}},
      {"empty kind list is off", all({.kind = Json::array()}), {0, 1, 2, 3, 4, 5, 6, 7}},
      // The base name app.py equals a component of ./tests/app.py as well.
      {"file path", all({.file = "src/app.py"}), {1, 2, 6}},
      {"directory part or command substring", all({.file = "src"}), {1, 3, 6}},
      {"fragment in commands only", all({.file = "app"}), {0, 5, 7}},
      {"case ignored", all({.file = "APP.PY"}), {0, 1, 2, 5, 6, 7}},
      {"symbol equality", all({.file = "parse_events"}), {1}},
      {"since a day", all({.since = "2025-03-01"}), {1, 2, 3, 4, 5, 6, 7}},
      {"since cut to 19 characters",
       all({.since = "2025-03-01T10:00:00+00:00"}),
       {2, 3, 4, 5, 6, 7}},
      // "T" sorts after the blank, so every event of that day passes.
      {"since with a blank", all({.since = "2025-03-01 10:00"}), {1, 2, 3, 4, 5, 6, 7}},
      {"failed only", all({.ok = false}), {3, 5}},
      {"ok only", all({.ok = true}), {0, 1, 2, 6}},
      {"ok not a boolean keeps nothing", all({.ok = 1}), {}},
      {"limit keeps the last", all({.limit = 2}), {6, 7}},
      {"limit above count", all({.limit = 10}), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"limit zero keeps all", all({.limit = 0}), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"negative limit drops the first", all({.limit = -2}), {2, 3, 4, 5, 6, 7}},
      {"huge negative limit", all({.limit = INT64_MIN}), {}},
      {"filters combine", all({.kind = "command", .file = "test_app", .ok = true}), {0}},
  };
  for (const QueryCase& c : cases) {
    // Limit keeps the last n and 0 keeps all. A negative value drops that many from the front, so
    // INT64_MIN drops everything.
    QueryResult r = query(ws.mem(), c.args);
    EXPECT_EQ(steps_of(r.events), c.steps) << c.name;
    // Coverage is the same in every case: n and the time span of all eight records, whatever the
    // filters.
    EXPECT_EQ(
        json::dumps(r.coverage),
        R"({"n": 8, "observed_from": "2025-02-28T09:00:00", "observed_to": "2025-03-02T10:00:00"})")
        << c.name;
  }
}

TEST(QueryTest, AbsolutePathUnderRootMatchesTokenForm) {
  LedgerWorkspace ws("query.jsonl");
  // An absolute path under the workspace root matches like its "./" form.
  QueryResult r = query(ws.mem(), {.file = ws.root() + "/lib/util.py", .drop_scaffold = false});
  EXPECT_EQ(steps_of(r.events), (std::vector<int64_t>{4}));
  // The token form as written in the ledger.
  r = query(ws.mem(), {.file = "./lib/util.py", .drop_scaffold = false});
  EXPECT_EQ(steps_of(r.events), (std::vector<int64_t>{4}));
}

TEST(QueryTest, MissingOrEmptyLedger) {
  LedgerWorkspace ws;
  QueryResult r = query(ws.mem(), {.kind = "command", .ok = false});
  EXPECT_TRUE(r.events.empty());
  // Without a ledger, coverage holds only n.
  EXPECT_EQ(json::dumps(r.coverage), R"({"n": 0})");
  testing::write_all(ws.ledger(), "");
  r = query(ws.mem());
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.coverage["n"], 0);
}

TEST(QueryTest, ResultRecordsAreTheCachedOnes) {
  LedgerWorkspace ws("query.jsonl");
  QueryResult a = query(ws.mem(), {.limit = 0});
  QueryResult b = query(ws.mem(), {.kind = "command", .limit = 0});
  ASSERT_FALSE(b.events.empty());
  // EventList holds pointers, so equal fronts mean both queries hand back the same cached record.
  EXPECT_EQ(a.events.front(), b.events.front());
}

TEST(QueryTest, PathMatches) {
  struct Case {
    const char* path;
    const char* frag;
    const char* base;
    bool want;
  };
  // A path matches on equality, on a suffix that starts right after a "/", or when base equals one
  // of its parts. So an empty base matches the empty first part of an absolute path.
  const Case cases[] = {
      {"", "x", "x", false},
      {"./src/app.py", "src/app.py", "app.py", true},
      {"./tests/app.py", "src/app.py", "app.py", true},  // base equals the last part
      {"./src/app.py", "src", "src", true},              // base equals a directory part
      {"./src/app.py", "app", "app", false},             // no part is "app"
      {"./src/app.py", "./src/app.py", "", true},        // equal
      {"./src/app.py", "rc/app.py", "", false},          // suffix only after "/"
      {"/abs/x.py", "", "", true},                       // empty first part
      {"./src/app.py.bak", "app.py", "app.py", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_matches(c.path, c.frag, c.base), c.want) << c.path << " " << c.frag;
}

TEST(QueryTest, TailByLimit) {
  const std::vector<int> five = {1, 2, 3, 4, 5};
  EXPECT_EQ(tail_by_limit(five, 2), (std::vector<int>{4, 5}));
  EXPECT_EQ(tail_by_limit(five, 0), five);
  // -2 drops the first two; -9 asks to drop more than there are, leaving nothing.
  EXPECT_EQ(tail_by_limit(five, -2), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(tail_by_limit(five, -9), (std::vector<int>{}));
  // INT64_MAX keeps everything.
  EXPECT_EQ(tail_by_limit(five, INT64_MAX), five);
}

}  // namespace
}  // namespace ostrel::eventbook
