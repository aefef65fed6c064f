/*
 * Checks how steps are chosen for a question. Seeds come from named steps, relevant events and
 * flips, and edges in graph.jsonl in the memory directory widen them. connected_selection exposes
 * the seeds, the steps the graph adds, and the final capped event list. connected_record and
 * resonant_record render text compared against fixture files. Helpers write graph lines and
 * scaffold echo ledgers, and one test checks that concurrent renders agree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ledger/queries_fixture.hpp"
#include "ledger/recall.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;
using testutil::range_of;
using testutil::steps_of;

// Writes one JSON object per line. Each call replaces graph.jsonl in ws.mem(), so a loop of cases
// never sees an earlier case's edges.
void write_graph(const LedgerWorkspace& ws, const std::vector<Json>& edges) {
  std::string data;
  for (const Json& e : edges) data += json::dumps(e) + "\n";
  testing::write_all(ws.mem() + "/graph.jsonl", data);
}

// The node field is written only when non-null. The malformed-edge case relies on this to pass an
// integer node.
Json edge(std::string_view src, std::string_view rel, const Json& dst, const Json& node = nullptr) {
  Json e = {{"src", src}, {"rel", rel}, {"dst", dst}};
  if (!node.is_null()) e["node"] = node;
  return e;
}

// Scaffold commands "echo i" with ids "Tid_<i>": no relevant events and no flips, so
// the steps a question names are the only seeds.
std::vector<Json> echoes(int n) {
  // Each echo has a null ok and the scaffold flag, and its tid is built from the same index as its
  // command.
  std::vector<Json> recs;
  for (int i = 0; i < n; ++i)
    recs.push_back({{"ev", "command"},
                    {"ok", nullptr},
                    {"cmd", "echo " + std::to_string(i)},
                    {"tid", "Tid_" + std::to_string(i)},
                    {"scaffold", 1}});
  return recs;
}

// The fixture ledger and graph in ws.
void write_fixture(const LedgerWorkspace& ws) {
  // Copies both fixture files into the workspace: the ledger to its ledger path, and the graph
  // next to it in the memory directory.
  testing::write_all(ws.ledger(),
                     testing::read_all(testing::fixture_path("ledger/recall/ledger.jsonl")));
  testing::write_all(ws.mem() + "/graph.jsonl",
                     testing::read_all(testing::fixture_path("ledger/recall/graph.jsonl")));
}

TEST(ConnectedRecordTest, FixtureRecord) {
  const char* q = "why did the retry limit test break at step 10?";
  LedgerWorkspace ws;
  write_fixture(ws);
  // The question names step 10 and shares words with fixture events, so all three seed sources
  // contribute.
  ConnectedSelection sel = connected_selection(ws.mem(), q);
  // Seeds: the named step, the relevant events, the flips' steps.
  EXPECT_EQ(sel.seeds, (std::vector<int64_t>{1, 2, 3, 6, 8, 9, 10, 11, 13, 28}));
  // 12 and 5: causal edges whose run signature holds "test"; 9: a causal edge from a
  // seed id; 20: two precedence hops from the seed at step 3 (ids differ in case).
  EXPECT_EQ(sel.connected, (std::vector<int64_t>{5, 9, 12, 20}));
  EXPECT_EQ(connected_record(ws.mem(), q),
            testing::read_all(testing::fixture_path("ledger/recall/connected_block.txt")));

  // Without graph.jsonl nothing is added by edges. The events then come from the seeds and their
  // neighbourhoods alone: 0..14 plus 27 and 28.
  std::remove((ws.mem() + "/graph.jsonl").c_str());
  ConnectedSelection bare = connected_selection(ws.mem(), q);
  EXPECT_TRUE(bare.connected.empty());
  std::vector<int64_t> want = range_of(0, 14);
  want.insert(want.end(), {27, 28});
  EXPECT_EQ(steps_of(bare.events), want);
}

// Four threads each make ten calls to both renderers against the same workspace. Each result must
// equal the single-threaded fixture text.
TEST(ConnectedRecordTest, ConcurrentCallsAgree) {
  const char* q = "why did the retry limit test break at step 10?";
  LedgerWorkspace ws;
  write_fixture(ws);
  // Old enough for the graph to be memoised, so threads race on the memos too.
  std::filesystem::last_write_time(
      ws.mem() + "/graph.jsonl",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string connected =
      testing::read_all(testing::fixture_path("ledger/recall/connected_block.txt"));
  const std::string resonant =
      testing::read_all(testing::fixture_path("ledger/recall/resonant_block.txt"));
  // Atomic because several threads may increment it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures ws, q and the expected texts by reference. This holds because every
    // thread is joined before they go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (connected_record(ws.mem(), q) != connected) ++wrong;
        if (resonant_record(ws.mem(), q) != resonant) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The question names step 30, so Tid_30 is the seed. Records 41 to 45 get symbols or paths with
// mixed case and spaces, for the matching cases below.
TEST(ConnectedRecordTest, GraphWidensTheSeeds) {
  LedgerWorkspace ws;
  std::vector<Json> recs = echoes(60);
  recs[30]["symbol"] = "handle_request";
  recs[41]["symbol"] = " Def Retry_Limit ";
  recs[42]["symbol"] = "def retry_limit";
  recs[43]["path"] = "def retry_limit";
  recs[44]["path"] = "./src/Planner.py";
  recs[45]["symbol"] = "./src/planner.py";
  ws.write(recs);
  struct Case {
    const char* name;
    std::vector<Json> edges;
    std::vector<int64_t> connected;
  };
  // Precedence edges reach three hops in either direction. A causal edge counts when its run holds
  // a question word, its source is a seed id, or its node names a seed's trimmed symbol. It also
  // counts when its source matches a ledger symbol or path after case folding and trimming.
  // implemented_in needs a question word in its source and matches the target by path or symbol.
  // Retired edges count, but related_to and summarizes do not. After the malformed edge only step
  // 40 remains.
  const Case cases[] = {
      {"three precedence hops forward, not four",
       {edge("tid_30", "precedes", "tid_5"), edge("tid_5", "precedes", "tid_10"),
        edge("tid_10", "precedes", "tid_15"), edge("tid_15", "precedes", "tid_20")},
       {5, 10, 15}},
      {"three hops towards the seed",
       {edge("tid_20", "precedes", "tid_15"), edge("tid_15", "precedes", "tid_10"),
        edge("tid_10", "precedes", "tid_5"), edge("tid_5", "precedes", "tid_30")},
       {5, 10, 15}},
      {"directions mixed",
       {edge("tid_30", "precedes", "tid_5"), edge("tid_10", "precedes", "tid_5"),
        edge("tid_10", "precedes", "tid_15"), edge("tid_20", "precedes", "tid_15")},
       {5, 10, 15}},
      {"causal edge whose run holds a question term",
       {edge("tid_40", "caused_fix", "cmd:make step")},
       {40}},
      {"causal edge from a seed id", {edge("tid_30", "caused_break", "cmd:x")}, {30}},
      {"causal edge naming a seed's symbol",
       {edge("tid_50", "caused_fix", "cmd:x", "  handle_request ")},
       {50}},
      {"causal edge whose source is a symbol or path, folded on the ledger side",
       {edge("def retry_limit", "caused_break", "test:step")},
       {41, 42, 43}},
      {"graph ids and names written with capitals, folded on the graph side too",
       {edge("TID_30", "precedes", "Tid_5"), edge("tID_5", "precedes", "TID_10"),
        edge("TID_50", "caused_fix", "cmd:step"),
        edge("DEF Retry_Limit", "caused_break", "test:step")},
       {5, 10, 41, 42, 43, 50}},
      {"implementation target written with capitals",
       {edge("step planner", "implemented_in", "./SRC/planner.py")},
       {44, 45}},
      {"causal edge naming nothing in the ledger",
       {edge("def other", "caused_break", "test:step")},
       {}},
      {"unmatched causal edge", {edge("tid_40", "caused_fix", "cmd:make all")}, {}},
      {"implementation target by path, else symbol",
       {edge("step planner", "implemented_in", "./src/planner.py")},
       {44, 45}},
      {"implementation source without a question term",
       {edge("retry policy", "implemented_in", "./src/planner.py")},
       {}},
      {"retired edges count, other relations do not",
       {{{"src", "tid_30"},
         {"rel", "precedes"},
         {"dst", "tid_5"},
         {"valid_to", "2025-01-01T00:00:00"}},
        edge("tid_30", "related_to", "tid_6"),
        edge("tid_30", "summarizes", "tid_7")},
       {5}},
      {"a malformed edge ends the stage",
       {edge("tid_40", "caused_fix", "cmd:step"),
        edge("step planner", "implemented_in", "./src/planner.py"),
        edge("tid_30", "precedes", "tid_5"), edge("tid_99", "caused_fix", "cmd:x", 5),
        edge("tid_50", "caused_fix", "cmd:step")},
       {40}},
  };
  // Each case overwrites the graph, so cases run independently against the same ledger.
  for (const Case& c : cases) {
    write_graph(ws, c.edges);
    EXPECT_EQ(connected_selection(ws.mem(), "what happened at step 30").connected, c.connected)
        << c.name;
  }
}

// Steps 0 to 19 edit ./a.py, step 20 is a test run on that file, and the rest are echoes. A seed
// brings its neighbours one step either side, clipped at the ledger's ends. An edit or test of
// ./a.py also brings the first twelve edits of that file, steps 0 to 11.
TEST(ConnectedRecordTest, SeedsNeighbourhoodsAndCap) {
  LedgerWorkspace ws;
  std::vector<Json> recs = echoes(60);
  for (int i = 0; i < 20; ++i)
    recs[i] = {{"ev", "file_edit"}, {"path", "./a.py"}, {"new", "v"}, {"scaffold", 1}};
  recs[20] = {{"ev", "test_run"}, {"path", "./a.py"}, {"cmd", "pytest"}, {"scaffold", 1}};
  ws.write(recs);
  struct Case {
    const char* q;
    std::vector<int64_t> steps;
  };
  const Case cases[] = {
      // The first 12 edits of the seed's file come along; the 13th does not.
      {"step 19",
       [] {
         std::vector<int64_t> s = range_of(0, 11);
         s.insert(s.end(), {18, 19, 20});
         return s;
       }()},
      {"step 0", range_of(0, 11)},
      {"step 40", {39, 40, 41}},
      {"step 59", {58, 59}},
      // No seed step exists and there is no reasoning turn: nothing.
      {"step 99", {}},
      // No seed at all.
      {"hello world", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(steps_of(connected_selection(ws.mem(), c.q).events), c.steps) << c.q;
  EXPECT_EQ(connected_record(ws.mem(), "hello world"), "");
  // The selection for step 40 renders as a trajectory window of its three steps.
  EXPECT_EQ(connected_record(ws.mem(), "step 40", 40, 5),
            "## Trajectory window (exact turns, in order, around the relevant steps)\n"
            "[step 39] command: echo 39\n[step 40] command: echo 40\n[step 41] command: echo 41");
}

// Steps 0 to 49 are think-tool turns. They come along whenever there is at least one seed, even
// one past the ledger's end.
TEST(ConnectedRecordTest, ReasoningTurnsAndCap) {
  LedgerWorkspace ws;
  std::vector<Json> recs = echoes(60);
  for (int i = 0; i < 50; ++i) recs[i] = {{"ev", "tool"}, {"tool", "think"}, {"scaffold", 1}};
  ws.write(recs);
  // The default cap of 40 is filled by the lowest steps, so the reasoning turns 0 to 39 push out
  // the seed window 54 to 56.
  EXPECT_EQ(steps_of(connected_selection(ws.mem(), "step 55").events), range_of(0, 39));
  std::vector<int64_t> all = range_of(0, 49);
  all.insert(all.end(), {54, 55, 56});
  EXPECT_EQ(steps_of(connected_selection(ws.mem(), "step 55", std::nullopt).events), all);
  // Cap −3 drops three of the 53 uncapped steps from the end, leaving 0 to 49.
  all.resize(50);
  EXPECT_EQ(steps_of(connected_selection(ws.mem(), "step 55", -3).events), all);
  // A seed past the end still brings the reasoning turns.
  EXPECT_EQ(steps_of(connected_selection(ws.mem(), "step 99", std::nullopt).events),
            range_of(0, 49));
  // No seed: no reasoning turns either.
  EXPECT_EQ(connected_record(ws.mem(), "nothing here"), "");
  // A workspace with no ledger yields an empty record even for a question naming a step.
  LedgerWorkspace empty;
  EXPECT_EQ(connected_record(empty.mem(), "step 1"), "");
}

}  // namespace
}  // namespace ostrel::eventbook
