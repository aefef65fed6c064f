/*
 * Tests attempts_digest, which groups the file-change events of a ledger into branches. Each
 * branch is labelled with its fate, taken from the next test pass/fail transition, and with
 * whether a later branch on the same file supersedes it. Cases use a fixture ledger and small
 * ledgers written through LedgerWorkspace from the edit and cmd builders. The optional second
 * argument limits the change excerpt: 3 cuts "try 2 second line" to "try", and 0 drops change
 * lines. An empty string is returned when there is no ledger or no change.
 */
#include <gtest/gtest.h>

#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

// Prefix of every non-empty digest; a ledger with no branches yields "" rather than this title
// alone.
const std::string kAttemptsTitle = "## Attempt tree (each branch: what was tried, and its fate):";

// attempts.jsonl: ./src/app.py edited at 0 and 2 (test fails at 1 and 3); scaffold edit
// of ./lib/x.py at 4; the test passes at 5 (flip); app.py edited at 7, test fails at 8
// (flip); commands 9 to 15; app.py edited at 16, test passes at 17 (flip); an empty
// ./docs/readme.md created at 18.
TEST(AttemptsTest, TreeOverFixtureLedger) {
  // The edits at 0 and 2 form one branch despite the run at 1. The branch of ./lib/x.py at 4 takes
  // the same fate from the flip at 5. The empty readme at 18 has no change line and stays open,
  // since no transition follows it.
  LedgerWorkspace ws("attempts.jsonl");
  EXPECT_EQ(attempts_digest(ws.mem()),
            kAttemptsTitle +
                "\n· steps 0-2 ./src/app.py -> VERIFIED (test flipped to pass at step 5) — "
                "superseded by a later branch on the same file"
                "\n    change: try 2 second line"
                "\n· steps 4-4 ./lib/x.py -> VERIFIED (test flipped to pass at step 5) — SURVIVING "
                "branch (last standing change)"
                "\n    change: x1"
                "\n· steps 7-7 ./src/app.py -> FAILED (test still failing at step 8) — superseded "
                "by a later branch on the same file"
                "\n    change: try 3"
                "\n· steps 16-16 ./src/app.py -> VERIFIED (test flipped to pass at step 17) — "
                "SURVIVING branch (last standing change)"
                "\n    change: try 4"
                "\n· steps 18-18 ./docs/readme.md -> open");
  EXPECT_EQ(attempts_digest(ws.mem(), 3),
            kAttemptsTitle +
                "\n· steps 0-2 ./src/app.py -> VERIFIED (test flipped to pass at step 5) — "
                "superseded by a later branch on the same file"
                "\n    change: try"
                "\n· steps 4-4 ./lib/x.py -> VERIFIED (test flipped to pass at step 5) — SURVIVING "
                "branch (last standing change)"
                "\n    change: x1"
                "\n· steps 7-7 ./src/app.py -> FAILED (test still failing at step 8) — superseded "
                "by a later branch on the same file"
                "\n    change: try"
                "\n· steps 16-16 ./src/app.py -> VERIFIED (test flipped to pass at step 17) — "
                "SURVIVING branch (last standing change)"
                "\n    change: try"
                "\n· steps 18-18 ./docs/readme.md -> open");
}

// The old text is the new text prefixed with "o", so every edit really changes the file.
Json edit(const std::string& path, const std::string& text) {
  return {{"ev", "file_edit"}, {"ok", true}, {"path", path}, {"old", "o" + text}, {"new", text}};
}
// A null ok carries no outcome, so such runs never create a transition.
Json cmd(const std::string& c, const Json& ok = nullptr) {
  return {{"ev", "test_run"}, {"cmd", c}, {"ok", ok}};
}

TEST(AttemptsTest, BranchCutting) {
  struct Case {
    const char* name;
    std::vector<Json> recs;
    std::string block;
  };
  // Case 1: gaps of 2 and 4 steps merge edits at 3, 5 and 9 into steps 3-9, showing the last
  // change. Case 2: a gap of 7 (3 to 10) splits the branch. Case 4: the flip at 1 precedes the
  // branch at 2, so the first transition at or after it, pass to fail at 3, gives FAILED.
  const Case cases[] = {
      {"runs between changes do not cut a branch",
       {cmd("ls"), cmd("ls"), cmd("ls"), edit("./a", "1"), cmd("ls"), edit("./a", "2"), cmd("ls"),
        cmd("ls"), cmd("ls"), edit("./a", "3")},
       kAttemptsTitle + "\n· steps 3-9 ./a -> open\n    change: 3"},
      {"a gap of 7 opens a branch",
       {cmd("ls"), cmd("ls"), cmd("ls"), edit("./a", "1"), cmd("ls"), cmd("ls"), cmd("ls"),
        cmd("ls"), cmd("ls"), cmd("ls"), edit("./a", "2")},
       kAttemptsTitle +
           "\n· steps 3-3 ./a -> open — superseded by a later branch on the same file\n    "
           "change: 1"
           "\n· steps 10-10 ./a -> open\n    change: 2"},
      {"another file cuts a branch",
       {edit("./a", "1"), edit("./b", "2"), edit("./a", "3")},
       kAttemptsTitle +
           "\n· steps 0-0 ./a -> open — superseded by a later branch on the same file\n    "
           "change: 1"
           "\n· steps 1-1 ./b -> open\n    change: 2\n· steps 2-2 ./a -> open\n    change: 3"},
      // A flip before the branch's last step does not count; the first at or after does,
      // even when a later one goes the other way.
      {"fate from the first qualifying transition",
       {cmd("t", false), cmd("t", true), edit("./a", "1"), cmd("t", false), cmd("t", true)},
       kAttemptsTitle +
           "\n· steps 2-2 ./a -> FAILED (test still failing at step 3)\n    change: 1"},
      {"no changes, only transitions", {cmd("t", false), cmd("t", true)}, ""},
  };
  // Each case gets a fresh workspace, so no ledger carries over between cases.
  for (const Case& c : cases) {
    LedgerWorkspace ws;
    ws.write(c.recs);
    EXPECT_EQ(attempts_digest(ws.mem()), c.block) << c.name;
  }
}

TEST(AttemptsTest, OnlyFourteenBranchesAreListed) {
  LedgerWorkspace ws;
  std::vector<Json> recs;
  // Alternating files cut a one-step branch at every step 0 to 19, yet only steps 0 to 13 are
  // listed.
  for (int i = 0; i < 20; ++i) recs.push_back(edit(i % 2 ? "./b" : "./a", std::to_string(i)));
  ws.write(recs);
  std::string block = attempts_digest(ws.mem(), 0);
  // Step 13 is superseded because ./b is edited again at step 15.
  EXPECT_NE(block.find("· steps 13-13 ./b -> open — superseded"), std::string::npos);
  EXPECT_EQ(block.find("steps 14-14"), std::string::npos);
  EXPECT_EQ(block.find("change:"), std::string::npos);
}

TEST(AttemptsTest, MissingLedger) {
  LedgerWorkspace ws;
  // A workspace with no ledger file yields an empty string.
  EXPECT_EQ(attempts_digest(ws.mem()), "");
}

}  // namespace
}  // namespace ostrel::eventbook
