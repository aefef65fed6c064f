/*
 * Checks story_digest, which renders a ledger as blocks separated by a blank line. The blocks are
 * the record's reasoning turns, a causal chain pairing each outcome flip with the edits made
 * between the two runs, the net change per file, and the final verification run. Ledgers come
 * either from a fixture file or from records written through LedgerWorkspace. A block with nothing
 * to show is left out entirely.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

// story.jsonl: a reasoning turn at 0; the test passes at 1, ./src/app.py is edited at 2,
// the test fails at 3; edits at 4 (app.py), 5 (no path), 6 (util.py) and 7 (b.py); the
// test passes at 8 with an output.
TEST(StoryDigestTest, StoryOverFixtureLedger) {
  LedgerWorkspace ws("story.jsonl");
  // The pathless edit at step 5 shows in the chain as "?" but has no net-result entry. The step 2
  // edit of app.py is folded into the step 4 entry as superseded.
  EXPECT_EQ(
      story_digest(ws.mem()),
      "## The record's own reasoning (all analysis turns):\n"
      "[step 0] The retry loop never ends.\n"
      "\n"
      "## Causal chain (outcome transitions + responsible edits):\n"
      "· [step 3] pass→fail: test:pytest|tests/test_app.py\n"
      "  ↳ edit(s) between the two runs: [step 2] ./src/app.py\n"
      "· [step 8] fail→pass: test:pytest|tests/test_app.py\n"
      "  ↳ edit(s) between the two runs: [step 5] ?, [step 6] ./src/util.py, [step 7] ./src/b.py\n"
      "\n"
      "## Net result (the LAST standing change per file — the record's final state of each touched "
      "file):\n"
      "[step 4] ./src/app.py (supersedes earlier edits at steps 2)\n"
      "    → y\n"
      "[step 6] ./src/util.py\n"
      "    → u\n"
      "[step 7] ./src/b.py\n"
      "    → b\n"
      "\n"
      "## Final verification: [step 8] pytest tests/test_app.py → exit ok — output tail: .... 3 "
      "passed in 0.1s");
}

TEST(StoryDigestTest, FinalVerificationVerdicts) {
  const std::string head = "## Final verification: [step 1] pytest -q → ";
  struct Case {
    const char* name;
    Json run;
    std::string block;
  };
  // The wanted tail is one blank followed by the 239 y's. The trailing blanks are gone and the
  // newline before the y run shows as a blank, so none of the x run is kept.
  const std::string long_obs = std::string(760, 'x') + "\n" + std::string(239, 'y') + "  ";
  const Case cases[] = {
      {"passed", {{"ok", true}}, head + "exit ok"},
      {"failed", {{"ok", false}}, head + "exit non-zero"},
      // An outcome that never arrived is not reported as a failure.
      {"outcome null", {{"ok", nullptr}}, head + "outcome not recorded"},
      {"outcome missing", Json::object(), head + "outcome not recorded"},
      {"tail from obs",
       {{"ok", false}, {"obs", long_obs}},
       head + "exit non-zero — output tail:  " + std::string(239, 'y')},
      {"result before obs",
       {{"ok", true}, {"result", "a\nb"}, {"obs", "zzz"}},
       head + "exit ok — output tail: a b"},
  };
  for (const Case& c : cases) {
    LedgerWorkspace ws;
    Json run = c.run;
    run["ev"] = "test_run";
    run["cmd"] = "pytest -q";
    // The passing "ls" before the test run adds no block of its own, so the digest is only the
    // verification line, which names the test run at step 1.
    ws.write({{{"ev", "command"}, {"cmd", "ls"}, {"ok", true}}, run});
    EXPECT_EQ(story_digest(ws.mem()), c.block) << c.name;
  }
}

TEST(StoryDigestTest, ReasoningAndChainEdges) {
  LedgerWorkspace ws;
  std::vector<Json> recs;
  for (int i = 0; i < 7; ++i)
    recs.push_back({{"ev", "tool"}, {"tool", "think"}, {"result", "turn " + std::to_string(i)}});
  recs.push_back({{"ev", "tool"}, {"tool", "think"}, {"result", ""}});
  recs.push_back({{"ev", "command"}, {"cmd", "make"}, {"ok", true}});
  recs.push_back({{"ev", "command"}, {"cmd", "make"}, {"ok", false}});
  ws.write(recs);
  // With the second argument 0 the turn texts come out empty and only steps 0 to 5 are listed. The
  // make runs at 8 and 9 flip with no edit between them.
  EXPECT_EQ(story_digest(ws.mem(), 0),
            "## The record's own reasoning (all analysis turns):\n"
            "[step 0] \n[step 1] \n[step 2] \n[step 3] \n[step 4] \n[step 5] \n"
            "\n"
            "## Causal chain (outcome transitions + responsible edits):\n"
            "· [step 9] pass→fail: cmd:make\n"
            "  ↳ no edit between the runs (previous run of this command was at [step 8])");
  // Without that argument, each step label is followed by its turn text.
  EXPECT_EQ(story_digest(ws.mem()).substr(0, 80),
            "## The record's own reasoning (all analysis turns):\n[step 0] turn 0\n[step 1] tur");
}

// The views share one typed copy of the parse; threads that ask at once get one answer.
TEST(StoryDigestTest, ConcurrentCallsAgree) {
  LedgerWorkspace ws("story.jsonl");
  const std::string story = story_digest(ws.mem());
  const std::string net = durable_changes(ws.mem());
  // Atomic because all four threads add to it at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (story_digest(ws.mem()) != story) ++mismatches;
        if (durable_changes(ws.mem()) != net) ++mismatches;
      }
    });
  }
  // Joining before the read makes sure all 400 comparisons are counted: 4 threads, 50 rounds, two
  // views.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(StoryDigestTest, EmptyLedger) {
  LedgerWorkspace ws;
  // A missing ledger and a zero-byte ledger both give an empty string.
  EXPECT_EQ(story_digest(ws.mem()), "");
  testing::write_all(ws.ledger(), "");
  EXPECT_EQ(story_digest(ws.mem()), "");
}

}  // namespace
}  // namespace ostrel::eventbook
