/*
 * Checks the resonance recall over a ledger: how the question seeds activation on steps, how it
 * spreads to neighbouring steps and along links read from graph.jsonl, what the optional weighting
 * stages add, and how the profile text is rendered and cut to a budget. Each test builds a
 * LedgerWorkspace and writes records to it, sometimes with a graph of edges. It then reads
 * resonance_state's named stages, links and final activation, or the text from resonant_record and
 * render_resonance. Calls whose stages are inspected pass a trailing true. The rest read only act,
 * links or events.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "core/text.hpp"
#include "ledger/queries_fixture.hpp"
#include "ledger/recall.hpp"
#include "ledger/recall_internal.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

// Names step 10, so in the fixture test that step gets the 3.0 weight of a named step on top of
// its other seeds.
constexpr const char* kQuestion = "why did the retry limit test break at step 10?";

// Without the graph file the fixture ledger yields no links, which lets the links test compare the
// same ledger with and without edges.
void use_fixture(LedgerWorkspace& ws, bool graph) {
  testing::write_all(ws.ledger(),
                     testing::read_all(testing::fixture_path("ledger/recall/ledger.jsonl")));
  if (graph)
    testing::write_all(ws.mem() + "/graph.jsonl",
                       testing::read_all(testing::fixture_path("ledger/recall/graph.jsonl")));
}

// Replaces the whole graph file, one JSON edge per line, so a test can swap edge sets between
// cases in one workspace.
void write_resonance_graph(const LedgerWorkspace& ws, const std::vector<Json>& edges) {
  std::string data;
  for (const Json& e : edges) data += json::dumps(e) + "\n";
  testing::write_all(ws.mem() + "/graph.jsonl", data);
}

Json resonance_edge(std::string_view src, std::string_view rel, const Json& dst) {
  return {{"src", src}, {"rel", rel}, {"dst", dst}};
}

// n commands "echo i" with tids "Tid_<i>"; scaffold ones never seed through the
// relevant events or the flips, so tests can isolate one seed.
std::vector<Json> echoes(int n, bool scaffold) {
  // Tids are written as "Tid_<i>" while the test graphs use "tid_<i>", so every link found in
  // these tests depends on ids being matched regardless of case.
  std::vector<Json> recs;
  for (int i = 0; i < n; ++i) {
    Json r = {{"ev", "command"},
              {"ok", nullptr},
              {"cmd", "echo " + std::to_string(i)},
              {"tid", "Tid_" + std::to_string(i)}};
    if (scaffold) r["scaffold"] = 1;
    recs.push_back(r);
  }
  return recs;
}

// A linear search by name. A missing stage is reported as a non-fatal failure, and a static empty
// activation is returned so the caller still gets a valid reference.
const StepActivation& stage(const ResonanceState& st, std::string_view name) {
  for (const auto& [n, act] : st.stages)
    if (n == name) return act;
  ADD_FAILURE() << "no stage " << name;
  static const StepActivation kNone;
  return kNone;
}

// Compares activations while ignoring the order in which steps were entered.
std::map<int64_t, double> as_map(const StepActivation& act) {
  return std::map<int64_t, double>(act.entries().begin(), act.entries().end());
}

// Keeps entry order, for tests that check which steps were reached first.
std::vector<int64_t> keys(const StepActivation& act) {
  std::vector<int64_t> out;
  for (const auto& [s, a] : act.entries()) out.push_back(s);
  return out;
}

TEST(ResonanceSeedsTest, EmptyLedgerGivesNothing) {
  LedgerWorkspace ws;
  EXPECT_EQ(resonant_record(ws.mem(), kQuestion), "");
  ResonanceState st = resonance_state(ws.mem(), kQuestion, {}, true);
  EXPECT_TRUE(st.events.empty());
  EXPECT_TRUE(st.stages.empty());
}

TEST(ResonanceSeedsTest, NamedStepSpreadsToItsNeighbours) {
  LedgerWorkspace ws;
  ws.write(echoes(41, true));
  // "step 5" is the only seed, so every later value derives from its 3.0.
  ResonanceState st = resonance_state(ws.mem(), "what did step 5 do", {}, true);
  EXPECT_EQ(as_map(stage(st, "seeds")), (std::map<int64_t, double>{{5, 3.0}}));
  // Wave one: 4 and 6 get 1.5, 3 and 7 0.75, 2 and 8 0.375. Wave two spreads all of it
  // again (every value here is exact in binary).
  const StepActivation& spread = stage(st, "spread");
  // Steps are entered in wave order, moving outward. Step 0 is the lowest step, so the left side
  // stops there while the right side reaches 11.
  EXPECT_EQ(keys(spread), (std::vector<int64_t>{5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11}));
  // Worked example: wave two returns half of step 4's and step 6's 1.5 (0.75 each), a quarter of
  // 0.75 from steps 3 and 7 (0.1875 each), and an eighth of 0.375 from steps 2 and 8.
  EXPECT_EQ(spread.get(5), 3.0 + 0.75 + 0.75 + 0.1875 + 0.1875 + 0.046875 + 0.046875);
  EXPECT_EQ(spread.get(4), 1.5 + 1.5 + 0.375 + 0.375 + 0.09375 + 0.09375);
  // Step 11 is reached only from step 8's wave-one value of 0.375, three steps away, so it gets an
  // eighth of it.
  EXPECT_EQ(spread.get(11), 0.375 * 0.125);

  // With the relational option, and no trailing true, the test reads only the final activation and
  // checks how far it reaches.
  ResonanceOptions rel;
  rel.relational = true;
  ResonanceState wide = resonance_state(ws.mem(), "what did step 5 do", rel);
  EXPECT_NE(wide.act.find(14), nullptr);  // three waves reach 9 steps away
  EXPECT_EQ(wide.act.find(15), nullptr);

  // A named step past the last event gives no seed at all, so nothing spreads.
  ResonanceState outside = resonance_state(ws.mem(), "what did step 99 do", {}, true);
  EXPECT_TRUE(outside.act.empty());
}

TEST(ResonanceSeedsTest, FixtureSeedsInFirstEntryOrder) {
  LedgerWorkspace ws;
  use_fixture(ws, true);
  ResonanceState st = resonance_state(ws.mem(), kQuestion, {}, true);
  // Weight of the relevant event at position pos: 1.6 at position 0, falling by 1.6/12 per
  // position. For example rel(3) = 1.6 * 0.75 = 1.2.
  auto rel = [](int pos) { return 1.6 * (1.0 - pos / 12.0); };
  // Named step 10, then the relevant events (pinned 10 and 11 first), then the flips
  // (6 since 1, 10 since 6, 13 since 10), then the reasoning turn at step 2.
  const std::vector<std::pair<int64_t, double>> want = {{10, 3.0 + rel(0) + 1.2 + 1.2},
                                                        {11, rel(1)},
                                                        {2, rel(2) + 1.0},
                                                        {28, rel(3)},
                                                        {8, rel(4)},
                                                        {9, rel(5)},
                                                        {3, rel(6)},
                                                        {6, 1.2 + 1.2},
                                                        {1, 1.2},
                                                        {13, 1.2}};
  const auto& got = stage(st, "seeds").entries();
  // Seeds are compared in entry order, not just by value.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_DOUBLE_EQ(got[i].second, want[i].second) << want[i].first;
  }
  // smin and smax span every event, and the count includes a scaffold step.
  EXPECT_EQ(st.smin, 0);
  EXPECT_EQ(st.smax, 28);
  EXPECT_EQ(st.events.size(), 29u);  // scaffold step 25 included
}

TEST(ResonanceSeedsTest, RelevantEventsPastPositionTwelveWeighNegative) {
  LedgerWorkspace ws;
  ws.write(echoes(41, false));
  // Names seven steps at once, so the pinned list runs past position 12.
  ResonanceState st = resonance_state(ws.mem(), "steps 1, 3, 5, 7, 9, 11 and 13", {}, true);
  // Steps 1 to 14 are pinned in step order: step 13 sits at position 12, step 14 at 13.
  const StepActivation& seeds = stage(st, "seeds");
  // Step 13 sits at position 12, where rel is 1.6 * (1 - 12/12) = 0, so only the 3.0 of a named
  // step remains.
  EXPECT_EQ(seeds.get(13), 3.0);
  EXPECT_LT(seeds.get(14), 0.0);
  // Position 13 gives 1.6 * (1 - 13/12), about -0.133.
  EXPECT_DOUBLE_EQ(seeds.get(14), 1.6 * (1.0 - 13 / 12.0));
}

TEST(ResonanceSeedsTest, FilesNamedInTheQuestion) {
  LedgerWorkspace ws;
  ws.write({{{"ev", "file_view"}, {"path", "./src/domain.py"}},
            {{"ev", "file_view"}, {"path", "./main.py"}},
            {{"ev", "file_view"}, {"path", "./lib/other.py"}},
            {{"ev", "file_edit"}, {"path", "./main.py"}, {"new", "x"}}});
  // Step 2's path holds only "other.py", so it gets no seed. The edit at step 3 gets the same 0.9
  // as the views.
  ResonanceState st = resonance_state(ws.mem(), "why does main.py crash", {}, true);
  // A substring test: domain.py holds main.py too. Once per event.
  EXPECT_EQ(as_map(stage(st, "seeds")), (std::map<int64_t, double>{{0, 0.9}, {1, 0.9}, {3, 0.9}}));
}

TEST(ResonanceLinksTest, GraphEdgesMeetMixedCaseIdsAndChangeTheSpread) {
  LedgerWorkspace with, without;
  use_fixture(with, true);
  use_fixture(without, false);
  ResonanceState a = resonance_state(with.mem(), kQuestion, {}, true);
  ResonanceState b = resonance_state(without.mem(), kQuestion, {}, true);
  // Ledger ids are mixed-case ("toolu_03EditRetry"), the graph's folded; causal edges
  // whose dst is a run signature give no link.
  EXPECT_EQ(a.links, (std::vector<std::pair<int64_t, int64_t>>{{3, 9}, {9, 20}, {17, 24}}));
  EXPECT_TRUE(b.links.empty());
  // Links leave the seeds unchanged; they act only in the spread.
  EXPECT_EQ(as_map(stage(a, "seeds")), as_map(stage(b, "seeds")));
  // Step 20 is only reached over the precedence chain 3 -> 9 -> 20.
  EXPECT_NE(stage(a, "spread").find(20), nullptr);
  EXPECT_EQ(stage(b, "spread").find(20), nullptr);
  // Step 3 also gains, since activation returns to it over its link to step 9.
  EXPECT_GT(stage(a, "spread").get(3), stage(b, "spread").get(3));
}

TEST(ResonanceLinksTest, WhichEdgesBecomeLinks) {
  LedgerWorkspace ws;
  ws.write(echoes(10, true));
  struct Case {
    const char* name;
    std::vector<Json> edges;
    std::vector<std::pair<int64_t, int64_t>> links;
  };
  // Each case rewrites the graph and checks the resulting list of step pairs.
  const Case cases[] = {
      {"precedes and causal edges between ids, in file order",
       {resonance_edge("tid_1", "precedes", "tid_2"),
        resonance_edge("tid_4", "caused_fix", "tid_3"),
        resonance_edge("tid_5", "caused_break", "tid_6"),
        resonance_edge("tid_7", "related_to", "tid_8"),
        resonance_edge("tid_1", "precedes", "tid_2")},
       {{1, 2}, {4, 3}, {5, 6}, {1, 2}}},
      {"an unknown end or a run signature gives nothing",
       {resonance_edge("tid_1", "precedes", "tid_99"),
        resonance_edge("tid_1", "caused_fix", "test:pytest|"),
        resonance_edge("tid_2", "precedes", "tid_3")},
       {{2, 3}}},
      {"retired edges count",
       {{{"src", "tid_1"}, {"rel", "precedes"}, {"dst", "tid_2"}, {"valid_to", "2025-01-01"}}},
       {{1, 2}}},
      {"a malformed edge ends the gathering",
       {resonance_edge("tid_1", "precedes", "tid_2"),
        resonance_edge("tid_3", "precedes", Json::array({"tid_4"})),
        resonance_edge("tid_5", "precedes", "tid_6")},
       {{1, 2}}},
      {"a numeric end is passed over",
       {resonance_edge("tid_1", "precedes", 7), resonance_edge("tid_5", "precedes", "tid_6")},
       {{5, 6}}},
  };
  for (const Case& c : cases) {
    write_resonance_graph(ws, c.edges);
    // An empty question gives no seeds, so only the graph shapes the result.
    EXPECT_EQ(resonance_state(ws.mem(), "").links, c.links) << c.name;
  }
  // After the graph is removed, earlier reads of it leave no links behind.
  std::remove((ws.mem() + "/graph.jsonl").c_str());
  EXPECT_TRUE(resonance_state(ws.mem(), "").links.empty());
}

TEST(ResonanceLinksTest, ChangedFilesAreReadAgain) {
  LedgerWorkspace ws;
  ws.write(echoes(10, true));
  const std::string graph = ws.mem() + "/graph.jsonl";
  // Moves the graph's modification time the given number of minutes into the past.
  const auto age = [&graph](int minutes) {
    std::filesystem::last_write_time(
        graph, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutes));
  };
  write_resonance_graph(ws, {resonance_edge("tid_1", "precedes", "tid_2")});
  // An hour-old graph is read twice below with the same result, which exercises the memoised path.
  age(60);
  EXPECT_EQ(resonance_state(ws.mem(), "").links,
            (std::vector<std::pair<int64_t, int64_t>>{{1, 2}}));
  EXPECT_EQ(resonance_state(ws.mem(), "").links,
            (std::vector<std::pair<int64_t, int64_t>>{{1, 2}}));
  write_resonance_graph(ws,
                        {resonance_edge("tid_3", "precedes", "tid_4")});  // same size, older time
  // The rewrite has the same byte size, so only the changed modification time can show that the
  // file is new.
  age(30);
  EXPECT_EQ(resonance_state(ws.mem(), "").links,
            (std::vector<std::pair<int64_t, int64_t>>{{3, 4}}));
  // The ledger grows: the new event takes part at once.
  std::vector<Json> recs = echoes(12, true);
  ws.write(recs);
  // tid_11 exists only in the grown ledger, so the link resolves only if the new events are read
  // too.
  write_resonance_graph(ws, {resonance_edge("tid_3", "precedes", "tid_11")});
  EXPECT_EQ(resonance_state(ws.mem(), "").links,
            (std::vector<std::pair<int64_t, int64_t>>{{3, 11}}));
  EXPECT_EQ(resonance_state(ws.mem(), "").events.size(), 12u);
}

// A young graph is memoised too, yet a rewrite of equal size that keeps its time (as
// within one tick of the file clock) is seen at once.
TEST(ResonanceLinksTest, YoungGraphRewrittenWithinOneTickIsReadAgain) {
  LedgerWorkspace ws;
  ws.write(echoes(10, true));
  const std::string graph = ws.mem() + "/graph.jsonl";
  write_resonance_graph(ws, {resonance_edge("tid_1", "precedes", "tid_2")});
  // The graph's first write time is kept so it can be put back after the rewrite.
  const auto written = std::filesystem::last_write_time(graph);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(resonance_state(ws.mem(), "").links,
              (std::vector<std::pair<int64_t, int64_t>>{{1, 2}}));
  write_resonance_graph(ws, {resonance_edge("tid_3", "precedes", "tid_4")});
  // Size and time now both match the first read, yet the new edge must be seen.
  std::filesystem::last_write_time(graph, written);
  EXPECT_EQ(resonance_state(ws.mem(), "").links,
            (std::vector<std::pair<int64_t, int64_t>>{{3, 4}}));
}

TEST(ResonanceLinksTest, LinksWithoutSeedsEnterStepsAtZero) {
  LedgerWorkspace ws;
  std::vector<Json> recs = echoes(20, true);
  // Gives step 15 a 1000-character body so that the clip length shows whether the step counts as a
  // peak.
  recs[15]["new"] = std::string(1000, 'b');
  ws.write(recs);
  // A single link brings steps 2 and 15 into the activation even though the empty question seeds
  // nothing.
  write_resonance_graph(ws, {resonance_edge("tid_2", "precedes", "tid_15")});
  ResonanceState st = resonance_state(ws.mem(), "", {}, true);
  EXPECT_TRUE(stage(st, "seeds").empty());
  ASSERT_FALSE(st.act.empty());
  // Steps entered only through links carry exactly 0.0.
  for (const auto& [s, a] : st.act.entries()) EXPECT_EQ(a, 0.0) << s;
  // With every value at zero the peak threshold is zero too.
  EXPECT_EQ(peak_threshold(st.act), 0.0);
  // No step is a peak: the body keeps its first 450 characters.
  std::string out = render_resonance(st, "");
  EXPECT_NE(out.find("    → " + std::string(450, 'b') + "\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(451, 'b')), std::string::npos);
}

TEST(ResonanceWeightingTest, CoEditInduction) {
  ResonanceOptions opts;
  opts.induction = true;
  const auto edit = [](const char* path) {
    // Scaffold edits give no seeds of their own, so only the "step 0" seed drives the spread.
    return Json{{"ev", "file_edit"}, {"path", path}, {"new", "x"}, {"scaffold", 1}};
  };
  const auto view = [] { return Json{{"ev", "file_view"}, {"path", "./z.py"}, {"scaffold", 1}}; };
  struct Case {
    const char* name;
    std::vector<Json> recs;
    double strength;  // 0: no strong pair
  };
  const Case cases[] = {
      {"edited together once", {edit("a.py"), edit("b.py"), view(), view()}, 0.0},
      {"twice",
       {edit("a.py"), edit("b.py"), view(), view(), view(), view(), edit("a.py"), edit("b.py")},
       0.4},
      {"five steps apart is no pair",
       {edit("a.py"), view(), view(), view(), view(), edit("b.py")},
       0.0},
  };
  for (const Case& c : cases) {
    LedgerWorkspace ws;
    ws.write(c.recs);
    ResonanceState st = resonance_state(ws.mem(), "step 0", opts, true);
    const StepActivation& before = stage(st, "spread");
    const StepActivation& after = stage(st, "induction");
    // When there is no strong pair, induction leaves the spread unchanged.
    if (c.strength == 0.0) {
      EXPECT_EQ(as_map(before), as_map(after)) << c.name;
      continue;
    }
    const double ea = before.get(0) + before.get(6);
    const double eb = before.get(1) + before.get(7);  // both sums taken before the pair's bumps
    // Step 1 (b.py) gains strength times a.py's summed activation, halved and capped at 1.0. Step
    // 0 gets the mirror of that.
    EXPECT_DOUBLE_EQ(after.get(1), before.get(1) + std::min(c.strength * ea / 2, 1.0)) << c.name;
    EXPECT_DOUBLE_EQ(after.get(0), before.get(0) + std::min(c.strength * eb / 2, 1.0)) << c.name;
  }
}

TEST(ResonanceWeightingTest, EigenPrior) {
  ResonanceOptions opts;
  opts.eigen_prior = true;
  LedgerWorkspace two;
  two.write(echoes(2, true));
  // An empty question gives no seeds, yet the eigen stage still adds weight to both steps.
  ResonanceState st = resonance_state(two.mem(), "", opts, true);
  // Two neighbours share one weight: each normalises to 1.0 and gains 0.9; the power
  // iteration enters step 1 first.
  EXPECT_EQ(stage(st, "eigen").entries(),
            (std::vector<std::pair<int64_t, double>>{{1, 0.9}, {0, 0.9}}));
  LedgerWorkspace one;
  one.write(echoes(1, true));
  // A one-step ledger leaves the activation empty under this option.
  EXPECT_TRUE(resonance_state(one.mem(), "", opts).act.empty());
}

TEST(ResonanceWeightingTest, StandingWaveFoldsTheBackwardWave) {
  LedgerWorkspace ws;
  // The edit at step 0 is the last edit, so the back wave starts there.
  ws.write({{{"ev", "file_edit"}, {"path", "a.py"}, {"new", "x"}, {"scaffold", 1}},
            {{"ev", "command"}, {"cmd", "ls"}, {"scaffold", 1}}});
  ResonanceOptions opts;
  opts.standing_wave = true;
  ResonanceState st = resonance_state(ws.mem(), "step 0", opts, true);
  // Spread: {0: 3.75, 1: 3.0}. Back wave from the last edit (step 0): {0: 2.5, 1: 2.0}.
  EXPECT_EQ(as_map(stage(st, "spread")), (std::map<int64_t, double>{{0, 3.75}, {1, 3.0}}));
  EXPECT_EQ(as_map(st.act), (std::map<int64_t, double>{{0, 3.75 + 2.5}, {1, 3.0 + 2.5}}));
  // Nothing active, nothing to fold.
  EXPECT_TRUE(resonance_state(ws.mem(), "", opts).act.empty());
}

TEST(ResonanceWeightingTest, PulseEchoRaisesStepsSharingRareTerms) {
  std::vector<Json> recs = echoes(40, true);
  // These are the only two steps whose text holds "frobnicator".
  recs[2]["cmd"] = "grep frobnicator src";
  recs[30]["cmd"] = "vim frobnicator.conf";
  LedgerWorkspace ws;
  ws.write(recs);
  ResonanceOptions opts;
  opts.pulse_echo = true;
  ResonanceState st = resonance_state(ws.mem(), "step 2", opts, true);
  // Step 30 is too far from step 2 for the spread to reach it.
  EXPECT_EQ(stage(st, "spread").find(30), nullptr);
  // "frobnicator" is rare and held by a top step: step 30 (its text holds it) gains 0.5;
  // the echo spread adds nothing there, as its neighbours have no activation.
  EXPECT_EQ(st.act.get(30), 0.5);
  // get with a default returns that default for a step never entered, so -1.0 shows that step 20
  // took no part.
  EXPECT_EQ(st.act.get(20, -1.0), -1.0);
}

// The profile's own state leaves out the steps that never held activation, yet each
// value is resonance_state's bit for bit: the terms are added in the same order.
TEST(ResonanceValuesTest, SameValuesAsTheWholeSpread) {
  // The seed is printed in the trace so that a failing round can be reproduced.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 30; ++round) {
    // n ranges from 20 to 319 events.
    const int n = 20 + pick(300);
    std::vector<Json> recs = echoes(n, false);
    for (Json& r : recs) {
      // Draws 3 to 5 leave the echo record as it is; draw 2 only marks it as scaffold.
      switch (pick(6)) {
        case 0:
          r = {{"ev", "tool"}, {"tool", "think"}, {"result", "echo the retry"}};
          break;
        case 1:
          r = {{"ev", "test_run"}, {"cmd", "pytest -q"}, {"ok", pick(2) == 0}};
          break;
        case 2:
          r["scaffold"] = 1;
      }
      // The tid comes from the record's index, recovered by pointer arithmetic over the vector.
      r["tid"] = "Tid_" + std::to_string(&r - recs.data());
    }
    std::vector<Json> edges;
    for (int e = pick(2 * n); e > 0; --e) {
      const int a = pick(n);
      // Three in four edges point forward by up to 30 steps, clamped to the last step. The rest
      // point anywhere, including back to their own step.
      const int b = pick(4) ? std::min(n - 1, a + pick(30)) : pick(n);  // self links too
      edges.push_back(resonance_edge("tid_" + std::to_string(a),
                                     pick(4) ? "precedes" : "caused_fix",
                                     "tid_" + std::to_string(b)));
    }
    std::string q = "echo retry at steps";
    // Step numbers go up to n + 4, so some named steps fall outside the ledger.
    for (int k = pick(16); k > 0; --k) q += " " + std::to_string(pick(n + 5));
    LedgerWorkspace ws;
    ws.write(recs);
    write_resonance_graph(ws, edges);
    const ResonanceState whole = resonance_state(ws.mem(), q);
    const ResonanceState values = recall_detail::resonance_values(ws.mem(), q, {});
    // Bit-exact comparison in both directions: each step of the whole spread has an identical
    // value in resonance_values, and each step there also appears in the whole spread.
    for (const auto& [s, a] : whole.act.entries())
      ASSERT_EQ(std::bit_cast<uint64_t>(values.act.get(s)), std::bit_cast<uint64_t>(a))
          << "round " << round << ", step " << s << ": " << values.act.get(s) << " vs " << a;
    for (const auto& [s, a] : values.act.entries())
      ASSERT_NE(whole.act.find(s), nullptr) << "round " << round << ", step " << s;
  }
}

TEST(ResonanceRenderTest, HeadTail) {
  const std::string t200(200, 'x');
  struct Case {
    int64_t cap;
    size_t len;
    size_t head, tail;
  };
  // Each case gives a cap, a text length, and the expected head and tail lengths. For example, cap
  // 110 on 200 characters keeps 43 + 27, so 130 are reported omitted.
  const Case cases[] = {{110, 200, 43, 27},
                        {200, 300, 99, 61},
                        {450, 1000, 254, 156},
                        {1400, 2000, 843, 517},
                        {42, 50, 1, 1}};
  for (const Case& c : cases) {
    std::string s;
    // Cycles through the alphabet so that the head and tail positions are visible in the expected
    // string.
    for (size_t i = 0; i < c.len; ++i) s += static_cast<char>('a' + i % 26);
    const std::string want = s.substr(0, c.head) + " …[" + std::to_string(c.len - c.head - c.tail) +
                             " chars omitted]… " + s.substr(c.len - c.tail);
    EXPECT_EQ(head_tail(s, c.cap), want) << c.cap;
    // At caps of 43 and above, the clipped text with its marker fits within the cap in code
    // points; cap 42 gives a 1 + 1 split whose marker is longer.
    if (c.cap >= 43) {
      EXPECT_LE(text::cp_len(want), static_cast<size_t>(c.cap)) << c.cap;
    }
  }
  // A text no longer than the cap comes back unchanged.
  EXPECT_EQ(head_tail(t200, 200), t200);
  EXPECT_EQ(head_tail("é", 0), "é …[-1 chars omitted]… é");
}

TEST(ResonanceRenderTest, FixtureProfile) {
  LedgerWorkspace ws;
  use_fixture(ws, true);
  // Compares the whole rendered profile with a stored expected block.
  EXPECT_EQ(resonant_record(ws.mem(), kQuestion),
            testing::read_all(testing::fixture_path("ledger/recall/resonant_block.txt")));
}

TEST(ResonanceRenderTest, BudgetCutsThePrefix) {
  LedgerWorkspace ws;
  use_fixture(ws, true);
  ResonanceState st = resonance_state(ws.mem(), kQuestion);
  ResonanceOptions wide;
  wide.budget_chars = 1000000;
  // A budget large enough that nothing is cut, giving the full text to compare prefixes against.
  const std::string full = render_resonance(st, kQuestion, wide);
  const int64_t len = static_cast<int64_t>(text::cp_len(full));
  // The query-matched lines are added to the last body after everything else is laid
  // out; a budget ending inside them must still see them.
  for (int64_t budget :
       {int64_t{0}, int64_t{1}, int64_t{150}, int64_t{900}, len - 150, len - 1, len, len + 5}) {
    ResonanceOptions opts;
    opts.budget_chars = budget;
    EXPECT_EQ(render_resonance(st, kQuestion, opts), cut(full, budget)) << budget;
  }
}

TEST(ResonanceRenderTest, PeaksGetDeeperBodies) {
  std::vector<Json> recs = echoes(31, true);
  // Step 0 is the named peak, step 30 is inactive, and step 20 carries a long output.
  recs[0]["new"] = std::string(1500, 'a');
  recs[30]["new"] = std::string(1000, 'b');
  recs[20]["result"] = std::string(1000, 'r');
  LedgerWorkspace ws;
  ws.write(recs);
  const std::string out = resonant_record(ws.mem(), "step 0");
  // Step 0 is a peak (fewer than 15 active steps): 1,400 characters, edit content cut
  // without a marker. Step 30 is not active: 450. An output keeps head and tail.
  EXPECT_NE(out.find("→ " + std::string(1400, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(1401, 'a')), std::string::npos);
  EXPECT_NE(out.find("→ " + std::string(450, 'b')), std::string::npos);
  EXPECT_EQ(out.find(std::string(451, 'b')), std::string::npos);
  // A 1000-character output at the 450 cap keeps 254 head and 156 tail characters, so 590 are
  // omitted, matching the 450 case of the head_tail table.
  EXPECT_NE(
      out.find("→ " + std::string(254, 'r') + " …[590 chars omitted]… " + std::string(156, 'r')),
      std::string::npos);
}

TEST(ResonanceRenderTest, HeadersTagsAndObservations) {
  LedgerWorkspace ws;
  // The records cover ok as true, false, null and 0, an edit with an empty new text, and a record
  // with no ev.
  ws.write({{{"ev", "file_create"}, {"path", "./a.py"}, {"new", "v1"}, {"ok", true}},
            {{"ev", "test_run"}, {"cmd", "pytest"}, {"ok", false}},
            {{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "v1"}, {"new", ""}, {"ok", nullptr}},
            {{"ev", "file_edit"},
             {"path", "./a.py"},
             {"new", "v3"},
             {"ok", 0},
             {"obs", "line one\nline two"}},
            {{"tool", std::string(200, 't')}}});
  const std::string t200(200, 't');
  EXPECT_EQ(resonant_record(ws.mem(), ""),
            "## Resonance profile of the record (every step with content, resonant peaks in extra "
            "depth; edits later superseded are branch-labelled):\n"
            "[step 0] file_create: ./a.py [ok] [later modified at step 2]\n"
            "    → v1\n"
            "[step 1] test_run: pytest [FAILED]\n"
            "[step 2] file_edit: ./a.py [later modified at step 3]\n"
            "    → v1\n"
            "[step 3] file_edit: ./a.py [FAILED]\n"
            "    → v3\n"
            "[step 4] None: " +
                t200.substr(0, 43) + " …[130 chars omitted]… " + t200.substr(0, 27));
}

TEST(ResonanceRenderTest, QueryMatchedLinesAreRationed) {
  // Eight long outputs, each with three matching lines (counts 1, 2 and 2); 16
  // candidates of count 2 compete for 12 places, later events first.
  std::vector<Json> recs;
  for (int i = 0; i < 8; ++i) {
    // The matching lines sit in the part of the output the clip leaves out.
    std::string out(300, '.');
    out += "\nonly gizmo here " + std::to_string(i) + "\ngizmo widget first " + std::to_string(i) +
           "\nwidget gizmo second " + std::to_string(i) + "\n" + std::string(300, '.');
    recs.push_back(
        {{"ev", "command"}, {"cmd", "run " + std::to_string(i)}, {"result", out}, {"scaffold", 1}});
  }
  // A matching line that the clip already shows (in the tail) is not offered again.
  recs.push_back({{"ev", "command"},
                  {"cmd", "run 8"},
                  {"result", std::string(600, '.') + "\ngizmo widget tail"},
                  {"scaffold", 1}});
  LedgerWorkspace ws;
  ws.write(recs);
  const std::string out = resonant_record(ws.mem(), "gizmo widget");
  for (int i = 0; i < 8; ++i) {
    const std::string group = "⋯ query-matched lines: gizmo widget first " + std::to_string(i) +
                              " | widget gizmo second " + std::to_string(i);
    // Each output has two lines of count 2, so the 16 candidates fill the 12 places from the
    // latest events back. Events 2 to 7 are kept and events 0 and 1 are dropped.
    EXPECT_EQ(out.find(group) != std::string::npos, i >= 2) << i;
  }
  // Lines matching only one term never make the list.
  EXPECT_EQ(out.find("⋯ query-matched lines: only"), std::string::npos);
  EXPECT_EQ(out.find("query-matched lines: gizmo widget tail"), std::string::npos);
  // Terms of three characters or less match nothing.
  EXPECT_EQ(resonant_record(ws.mem(), "run").find("query-matched"), std::string::npos);
}

TEST(ResonanceRenderTest, QueryMatchedLinesAcrossLineBreaks) {
  LedgerWorkspace ws;
  ws.write({{{"ev", "command"},
             {"cmd", "a"},
             {"result", std::string(300, '.') + "\r\nGizmo Widget crlf\vgizmo vt\r\n" +
                            std::string(300, '.')},
             {"scaffold", 1}},
            {{"ev", "command"},
             {"cmd", "b"},
             {"result", text::repeat("é", 300) + "\nÜber GIZMO widget\u2028gizmo sep\n" +
                            text::repeat("é", 300)},
             {"scaffold", 1}}});
  const std::string out = resonant_record(ws.mem(), "gizmo widget");
  EXPECT_NE(out.find("⋯ query-matched lines: Gizmo Widget crlf | gizmo vt"), std::string::npos);
  EXPECT_NE(out.find("⋯ query-matched lines: Über GIZMO widget | gizmo sep"), std::string::npos);
}

TEST(ResonanceRenderTest, RepeatedOutputsAndEnergyBudget) {
  LedgerWorkspace ws;
  ws.write({{{"ev", "command"}, {"cmd", "make"}, {"result", "same output"}},
            {{"ev", "command"},
             {"cmd", "make"},
             {"result", "same output"},
             {"ok", false},
             {"obs", "boom"}},
            {{"ev", "file_edit"}, {"path", "./a.py"}, {"new", std::string(2000, 'n')}}});
  ResonanceOptions dedup;
  dedup.entropy_dedup = true;
  const std::string out = resonant_record(ws.mem(), "", dedup);
  // With dedup on, the header states that repeated outputs are shown once.
  EXPECT_NE(out.find("branch-labelled; repeated outputs shown once):"), std::string::npos);
  // Step 1's output equals step 0's, so it refers back to it, while its obs still follows on its
  // own line.
  EXPECT_NE(
      out.find("[step 1] command: make [FAILED]\n    → (output identical to step 0)\n    ✗ boom"),
      std::string::npos);

  // Most activation is on step 2: its cap is min(1600, 450 + share * (10000 - 3 * 225 - 4000)).
  ResonanceOptions energy;
  energy.energy_budget = true;
  energy.budget_chars = 10000;
  // Naming step 2 puts most activation on the long edit at that step.
  const std::string e = resonant_record(ws.mem(), "step 2", energy);
  // The 1600-character cap is reached exactly and not passed.
  EXPECT_NE(e.find(std::string(1600, 'n')), std::string::npos);
  EXPECT_EQ(e.find(std::string(1601, 'n')), std::string::npos);
}

}  // namespace
}  // namespace ostrel::eventbook
