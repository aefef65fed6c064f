#include <gtest/gtest.h>

#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

const std::string kTitle =
    "## Record aggregates (mechanical tallies over the ENTIRE record — for how-many/how-often "
    "questions TRUST THESE COUNTS over any excerpt):";

// aggregates.jsonl: "pytest -x tests" at 0 (ok) and 9 (failed, scaffold); edits of
// ./src/app.py at 1 (ok) and 2 (failed) and a view at 7 (ok), none with a command; "git
// commit -m fix" (ok); "cd /tmp"; a search "TODO markers in src"; a command whose first
// word is longer than 24 characters; an event without cmd, tool and ev.
TEST(AggregatesTest, TalliesOverFixtureLedger) {
  LedgerWorkspace ws("aggregates.jsonl");
  const std::string head =
      kTitle +
      "\n· actions by type: pytest (2 times), Edit (2 times), git (1 times), cd (1 times), TODO (1 "
      "times), averyveryverylongcommand (1 times), Read (1 times), ? (1 times)"
      "\n· recorded outcomes: 4 ok, 2 failed"
      "\n· ./src/app.py — 3 interactions (step 1: Edit, step 2: Edit, step 7: Read)"
      "\n· -x tests — 2 interactions (step 0: pytest, step 9: pytest)";
  const std::string rest =
      "\n· commit -m fix — 1 interactions (step 3: git)"
      "\n· markers in src — 1 interactions (step 5: TODO)"
      "\n· --flag — 1 interactions (step 6: averyveryverylongcommand)";
  EXPECT_EQ(activity_aggregates(ws.mem()), head + rest);
  EXPECT_EQ(activity_aggregates(ws.mem(), std::nullopt), head + rest);
  EXPECT_EQ(activity_aggregates(ws.mem(), 2), head);
  EXPECT_EQ(activity_aggregates(ws.mem(), -3), head);
}

TEST(AggregatesTest, Thresholds) {
  auto echo = [](int i) { return Json{{"ev", "command"}, {"cmd", "echo w" + std::to_string(i)}}; };
  LedgerWorkspace ws;
  std::vector<Json> recs;
  for (int i = 0; i < 7; ++i) recs.push_back(echo(i));
  ws.write(recs);
  EXPECT_EQ(activity_aggregates(ws.mem()), "");
  recs.push_back(echo(7));
  ws.write(recs);
  // No outcome line without ok or failed events; entities tie and keep first occurrence.
  EXPECT_EQ(activity_aggregates(ws.mem(), 2),
            kTitle +
                "\n· actions by type: echo (8 times)\n· w0 — 1 interactions (step 0: echo)"
                "\n· w1 — 1 interactions (step 1: echo)");
}

TEST(AggregatesTest, CapsOnWordsAndSteps) {
  LedgerWorkspace ws;
  std::vector<Json> recs;
  for (int i = 0; i < 15; ++i)
    recs.push_back({{"ev", "command"},
                    {"cmd", "tool" + std::string(1, char('a' + i)) + " x"},
                    {"path", "./p.py"}});
  recs.push_back({{"ev", "command"}, {"cmd", "toolo y"}, {"path", "./q.py"}});
  ws.write(recs);
  EXPECT_EQ(
      activity_aggregates(ws.mem()),
      kTitle +
          "\n· actions by type: toolo (2 times), toola (1 times), toolb (1 times), toolc (1 "
          "times), toold (1 times), toole (1 times), toolf (1 times), toolg (1 times), toolh (1 "
          "times), tooli (1 times), toolj (1 times), toolk (1 times), tooll (1 times), toolm (1 "
          "times)"
          "\n· ./p.py — 15 interactions (step 0: toola, step 1: toolb, step 2: toolc, step 3: "
          "toold, step 4: toole, step 5: toolf, step 6: toolg, step 7: toolh, step 8: tooli, "
          "step 9: toolj, step 10: toolk, step 11: tooll … +3 more)"
          "\n· ./q.py — 1 interactions (step 15: toolo)");
}

TEST(AggregatesTest, MissingLedger) {
  LedgerWorkspace ws;
  EXPECT_EQ(activity_aggregates(ws.mem()), "");
}

}  // namespace
}  // namespace ostrel::eventbook
