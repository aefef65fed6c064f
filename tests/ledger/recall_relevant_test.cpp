#include <gtest/gtest.h>

#include <random>

#include "core/regex.hpp"
#include "ledger/queries_fixture.hpp"
#include "ledger/recall.hpp"
#include "ledger/recall_internal.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;
using testutil::range_of;
using testutil::steps_of;

// Steps 0 to 40, each "echo N".
void write_echoes(LedgerWorkspace& ws) {
  std::vector<Json> recs;
  for (int i = 0; i <= 40; ++i)
    recs.push_back({{"ev", "command"}, {"cmd", "echo " + std::to_string(i)}});
  ws.write(recs);
}

TEST(RelevantEventsTest, NamedStepsArePinnedFirst) {
  LedgerWorkspace ws;
  write_echoes(ws);
  struct Case {
    const char* q;
    int64_t k;
    std::vector<int64_t> steps;
  };
  const Case cases[] = {
      // Neither pinned step shares a word with the question; both still come first.
      {"what happened at step 12", 6, {12, 13}},
      {"compare steps 3 and 4", 6, {3, 4, 5}},
      {"the last one, step 40", 6, {40}},
      // "echo" is in every event (weight ln 2): ties go to the later "at".
      {"step 12 echo", 2, {12, 13, 40, 39}},
      {"step 12 echo", 0, {12, 13}},
      {"step 12 echo", -3, {12, 13}},
      {"echo", 0, {}},
      // No term of three characters or more: nothing, not even the named step.
      {"at 12", 6, {}},
      {"", 6, {}},
  };
  for (const Case& c : cases) {
    QueryResult r = relevant_events(ws.mem(), c.q, c.k);
    EXPECT_EQ(steps_of(r.events), c.steps) << c.q << " k=" << c.k;
    EXPECT_EQ(r.coverage["n"], 41) << c.q;
  }
}

TEST(RelevantEventsTest, RarerSharedTermsRankHigher) {
  // df: alpha 3, beta 2, gamma 2 of 5 events. Steps 1 and 3 score the same.
  const auto ledger = [](bool same_at) {
    std::vector<Json> recs = {
        {{"ev", "command"}, {"cmd", "grep alpha src"}},
        {{"ev", "command"}, {"cmd", "grep alpha beta src"}},
        {{"ev", "file_edit"}, {"path", "./x.py"}, {"new", "beta gamma"}},
        {{"ev", "command"}, {"cmd", "ls"}, {"result", "gamma alpha"}},  // output counts
        {{"ev", "beta"}, {"tool", "gamma"}, {"cmd", "pwd"}},            // kind and tool do not
    };
    if (same_at)  // one second for all: steps stay in file order
      for (Json& r : recs) r["at"] = "2025-05-01T00:00:00";
    return recs;
  };
  LedgerWorkspace ws;
  ws.write(ledger(false));
  EXPECT_EQ(steps_of(relevant_events(ws.mem(), "alpha beta gamma", 6).events),
            (std::vector<int64_t>{2, 3, 1, 0}));
  EXPECT_EQ(steps_of(relevant_events(ws.mem(), "alpha beta gamma", 2).events),
            (std::vector<int64_t>{2, 3}));
  ws.write(ledger(true));
  EXPECT_EQ(steps_of(relevant_events(ws.mem(), "alpha beta gamma", 6).events),
            (std::vector<int64_t>{2, 1, 3, 0}));
}

TEST(RelevantEventsTest, OnlyDurableEventsAreConsidered) {
  LedgerWorkspace ws;
  ws.write({
      {{"ev", "command"}, {"cmd", "grep needle"}, {"scaffold", 1}},
      {{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "x = 1"}, {"new", "needle = 2"}},
      {{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "needle = 2"}, {"new", "x = 1"}},
      {{"ev", "command"}, {"cmd", "cat needle"}},
  });
  // The scaffold run and the edit pair that undid itself are left out, even when named.
  EXPECT_EQ(steps_of(relevant_events(ws.mem(), "needle at step 0", 6).events),
            (std::vector<int64_t>{3}));
  QueryResult missing = relevant_events(ws.mem() + "/nowhere", "needle", 6);
  EXPECT_TRUE(missing.events.empty());
  EXPECT_EQ(missing.coverage, (Json{{"n", 0}}));
}

// The linear scan finds what the pattern finds, left to right, at most four.
TEST(FileFragmentsTest, AgreesWithThePattern) {
  const Regex re(R"([\w/.-]{3,}\.\w{1,4})");
  auto by_pattern = [&re](std::string_view q) {
    std::vector<std::string> out;
    for (const Match& m : re.finditer(q)) {
      if (out.size() == 4) break;
      out.emplace_back(m.group());
    }
    return out;
  };
  const std::vector<std::string> alphabet = {"a", "Z", "1", "_", ".", ".", "/", "-", " ", ",", "é"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string q;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) q += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(recall_detail::file_fragments(q), by_pattern(q)) << q;
  }
  EXPECT_EQ(recall_detail::file_fragments("see src/app.py, a/b.tar.gz and abc.toolong"),
            (std::vector<std::string>{"src/app.py", "a/b.tar.gz", "abc.tool"}));
}

}  // namespace
}  // namespace ostrel::eventbook
