/*
 * Checks durable_changes, which lists for each touched file its last standing change in step
 * order. It flags failed changes, names the earlier edits an entry supersedes, and leaves out
 * undone changes, scaffold edits and edits without a path. body_chars cuts the shown text and cap
 * bounds the number of entries. Results follow the ledger file as it is rewritten, appended to or
 * emptied.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

const std::string kNetTitle =
    "## Net result (the LAST standing change per file — the record's final state of each touched "
    "file):";

// net.jsonl: ./src/a.py created at 0, edited at 2 and 4 (three-line text); ./src/b.py
// failed edit at 3; ./src/c.py edited at 5 and undone at 6; scaffold edit of ./src/d.py
// at 7; an edit without path at 8; ./src/e.py edit deleting text at 9 (outcome null).
TEST(NetChangesTest, BlocksOverFixtureLedger) {
  LedgerWorkspace ws("net.jsonl");
  struct Case {
    const char* name;
    std::optional<int64_t> body_chars;
    int64_t cap;
    std::string block;
  };
  // Body lines after the first are indented under the arrow. With 8 body characters, "line3c\nl"
  // is cut before indenting. The deletion at step 9 has no body line at all, and cap 1 keeps the
  // earliest entry, at step 3.
  const Case cases[] = {
      {"defaults", 800, 12,
       kNetTitle +
           "\n[step 3] ./src/b.py [FAILED]\n    → y"
           "\n[step 4] ./src/a.py (supersedes earlier edits at steps 0,2)\n    → line3c\n     "
           " line4\n      line5"
           "\n[step 9] ./src/e.py"},
      {"cut before indenting", 8, 12,
       kNetTitle +
           "\n[step 3] ./src/b.py [FAILED]\n    → y"
           "\n[step 4] ./src/a.py (supersedes earlier edits at steps 0,2)\n    → line3c\n      l"
           "\n[step 9] ./src/e.py"},
      {"body 0 keeps the arrow", 0, 12,
       kNetTitle + "\n[step 3] ./src/b.py [FAILED]\n    → "
                   "\n[step 4] ./src/a.py (supersedes earlier edits at steps 0,2)\n    → "
                   "\n[step 9] ./src/e.py"},
      {"cap keeps the earliest standing changes", std::nullopt, 1,
       kNetTitle + "\n[step 3] ./src/b.py [FAILED]\n    → y"},
      {"cap 0", 800, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(durable_changes(ws.mem(), c.body_chars, c.cap), c.block) << c.name;
}

TEST(NetChangesTest, EmptyWithoutChanges) {
  LedgerWorkspace ws;
  EXPECT_EQ(durable_changes(ws.mem()), "");
  // Commands, views and test runs change no file, so the block stays empty.
  ws.write({{{"ev", "command"}, {"cmd", "ls"}},
            {{"ev", "file_view"}, {"path", "./a.py"}},
            {{"ev", "test_run"}, {"cmd", "pytest"}, {"ok", true}}});
  EXPECT_EQ(durable_changes(ws.mem()), "");
}

TEST(NetChangesTest, FollowsTheLedgerAsItChanges) {
  LedgerWorkspace ws;
  ws.write({{{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "1"}, {"new", "2"}}});
  EXPECT_EQ(durable_changes(ws.mem()), kNetTitle + "\n[step 0] ./a.py\n    → 2");
  ws.write({{{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "1"}, {"new", "2"}},
            {{"ev", "file_create"}, {"path", "./b.py"}, {"new", "bee"}, {"ok", false}}});
  EXPECT_EQ(durable_changes(ws.mem()),
            kNetTitle + "\n[step 0] ./a.py\n    → 2\n[step 1] ./b.py [FAILED]\n    → bee");
  // Appended later, an edit that undoes the first one takes both out of the result.
  {
    // Appending rather than calling write() keeps the first two lines as they are, so the new line
    // must bring its own at and tid.
    std::ofstream out(ws.ledger(), std::ios::app);
    out << json::dumps(Json{{"ev", "file_edit"},
                            {"at", "2025-05-01T00:00:02"},
                            {"tid", "g2"},
                            {"path", "./a.py"},
                            {"old", "2"},
                            {"new", "1"}})
        << "\n";
  }
  // Reversing 1→2 with 2→1 cancels both edits, leaving only b.py.
  EXPECT_EQ(durable_changes(ws.mem()), kNetTitle + "\n[step 1] ./b.py [FAILED]\n    → bee");
  // The attempt tree still shows all three edits as open branches, the first marked superseded by
  // the later branch on ./a.py.
  EXPECT_EQ(attempts_digest(ws.mem(), 0),
            "## Attempt tree (each branch: what was tried, and its fate):"
            "\n· steps 0-0 ./a.py -> open — superseded by a later branch on the same file"
            "\n· steps 1-1 ./b.py -> open\n· steps 2-2 ./a.py -> open");
  testing::write_all(ws.ledger(), "");
  EXPECT_EQ(durable_changes(ws.mem()), "");
}

TEST(NetChangesTest, SupersededStepsAndCapOverManyFiles) {
  LedgerWorkspace ws;
  std::vector<Json> recs;
  for (int i = 0; i < 12; ++i)
    recs.push_back({{"ev", "file_edit"},
                    {"ok", true},
                    {"path", "./one.py"},
                    {"old", "a" + std::to_string(i)},
                    {"new", "b" + std::to_string(i)}});
  for (int i = 0; i < 12; ++i)
    recs.push_back(
        {{"ev", "file_create"}, {"ok", true}, {"path", "./f" + std::to_string(i) + ".py"}});
  ws.write(recs);
  // Steps 0-11 edit ./one.py and steps 12-23 create f0 to f11, so cap 12 holds ./one.py plus f0 to
  // f10.
  std::string block = durable_changes(ws.mem(), 800, 12);
  // ./one.py's last change (step 11) comes first; the file created last (step 23) is cut.
  EXPECT_EQ(block.substr(0, block.find("\n    →")),
            kNetTitle + "\n[step 11] ./one.py (supersedes earlier edits at steps 0,1,2,3,4,5,6,7)");
  EXPECT_NE(block.find("[step 22] ./f10.py"), std::string::npos);
  EXPECT_EQ(block.find("./f11.py"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::eventbook
