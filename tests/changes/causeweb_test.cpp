/*
 * Checks how the causeweb functions turn ledger events into graph edges. Test-run outcome flips
 * are blamed on an earlier edit, successive editing turns on one node are linked, entity and
 * target pairs are bridged, and nearby facts are ranked by cosine similarity. Events are built
 * inline with run and edit, or loaded from the fail_edit_pass.jsonl fixture. The derived edges are
 * then checked field by field, including key order and the exact text of the dumped provenance.
 */
#include "changes/causeweb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "changes/ledger_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::causeweb {
namespace {

// Keeps iteration order, so a test can assert the exact order of an edge's fields and not only
// which fields are present.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Times in these cases are short strings such as "1" and "2", enough to order runs and edits
// against each other.
Json run(const char* at, bool ok, const char* cmd = "make check") {
  return Json{{"ev", "test_run"}, {"at", at}, {"cmd", cmd}, {"ok", ok}};
}

// Any field passed as null is left out, so an edit can lack a time, a tid, a path or a symbol.
// Path defaults to ./a.py, so most edits still have a node key.
Json edit(const Json& at, const char* tid, const char* path = "./a.py",
          const char* symbol = nullptr) {
  Json e = {{"ev", "file_edit"}};
  if (!at.is_null()) e["at"] = at;
  if (tid != nullptr) e["tid"] = tid;
  if (path != nullptr) e["path"] = path;
  if (symbol != nullptr) e["symbol"] = symbol;
  return e;
}

TEST(CausalEdges, FailEditPassEditFailOnTheFixtureLedger) {
  std::vector<Json> events = testing::load_changes_fixture("fail_edit_pass.jsonl");
  // The fixture holds two outcome flips: the first goes from failing to passing, the second back
  // to failing.
  std::vector<Json> flips = flips_from_events(events);
  ASSERT_EQ(flips.size(), 2u);
  EXPECT_EQ(flips[0]["from_ok"], false);
  EXPECT_EQ(flips[0]["to_ok"], true);
  const std::string sig = flips[0]["sig"].get<std::string>();

  // "fact-1" is copied into the fact_id of every causal edge.
  std::vector<Json> edges = derive_causal_edges(events, "fact-1");
  ASSERT_EQ(edges.size(), 2u);
  // Full field order of a causal edge; because keys_of keeps order, adding or moving a field in
  // the edge builder fails this check.
  const std::vector<std::string> want_keys = {"id",      "src",        "src_raw",    "rel",
                                              "dst",     "dst_raw",    "created_at", "valid_to",
                                              "fact_id", "provenance", "flip",       "node"};
  struct Want {
    const char* rel;
    const char* src;
    const char* at;
    const char* flip;
    const char* node;
  } wants[] = {
      {"caused_fix", "t-fix", "2024-05-01T11:02:00+00:00", "fix", "def main():"},
      // The edit in the same second as the failing run is blamed.
      {"caused_break", "t-break", "2024-05-01T11:04:00+00:00", "break", "./src/app.py"},
  };
  // Each flip yields one edge whose dst_raw is the signature of the flipped command, so both edges
  // share sig.
  for (size_t i = 0; i < 2; ++i) {
    const Json& e = edges[i];
    EXPECT_EQ(keys_of(e), want_keys);
    EXPECT_EQ(e["rel"], wants[i].rel);
    EXPECT_EQ(e["src_raw"], wants[i].src);
    EXPECT_EQ(e["dst_raw"], sig);
    EXPECT_EQ(e["fact_id"], "fact-1");
    // Comparing dumped text checks the values and also that source is written before at.
    EXPECT_EQ(json::dumps(e["provenance"]),
              std::string(R"({"source": "auto-ledger", "at": ")") + wants[i].at + "\"}");
    EXPECT_EQ(e["flip"], wants[i].flip);
    EXPECT_EQ(e["node"], wants[i].node);
    EXPECT_TRUE(e["valid_to"].is_null());
  }

  // The same ledger links the turns that edited "def main():".
  std::vector<Json> precedes = derive_precedes_edges(events);
  // Only one change of turn happens on the "def main():" node, so exactly one precedes edge comes
  // out.
  ASSERT_EQ(precedes.size(), 1u);
  EXPECT_EQ(precedes[0]["src_raw"], "t-fix");
  EXPECT_EQ(precedes[0]["dst_raw"], "t-next");
  // at and of come from the edit that starts the new turn (t-next), not from the edit that ended
  // the old one.
  EXPECT_EQ(precedes[0]["provenance"], (Json{{"source", "auto-ledger"},
                                             {"at", "2024-05-01T11:05:00+00:00"},
                                             {"of", "def main():"}}));
}

// Edge upkeep derives from the ledger's own borrowed records; it must see what a copy
// of the same events sees.
TEST(CausalEdges, LedgerEventListGivesTheSameEdgesAsCopies) {
  testing::TempDir dir;
  // Copying the fixture into a temp ledger lets eventbook::query read it the way real ledgers are
  // read.
  testing::write_all(dir.file("ledger.jsonl"),
                     testing::read_all(testing::fixture_path("changes/fail_edit_pass.jsonl")));
  eventbook::QueryArgs args;
  // A large limit and drop_scaffold turned off are set so that the query result is meant to carry
  // the whole fixture.
  args.limit = 20000;
  args.drop_scaffold = false;
  eventbook::QueryResult q = eventbook::query(dir.path(), args);
  std::vector<Json> copies;
  // q.events holds pointers into the query result; copies dereferences them, so the same derivers
  // run on borrowed records and on values.
  for (const Json* e : q.events) copies.push_back(*e);

  // Each edge is reduced to src, rel, dst and provenance as dumped text; id and created_at are
  // left out, so only the derived content is compared.
  auto triples = [](const std::vector<Json>& edges) {
    std::vector<std::string> out;
    for (const Json& e : edges) {
      out.push_back(json::dumps(e["src"]) + json::dumps(e["rel"]) + json::dumps(e["dst"]) +
                    json::dumps(e["provenance"]));
    }
    return out;
  };
  std::vector<std::string> causal = triples(derive_causal_edges(q.events));
  EXPECT_EQ(causal.size(), 2u);
  EXPECT_EQ(causal, triples(derive_causal_edges(copies)));
  std::vector<std::string> precedes = triples(derive_precedes_edges(q.events));
  EXPECT_FALSE(precedes.empty());
  EXPECT_EQ(precedes, triples(derive_precedes_edges(copies)));
  // Flip detection must also agree between the pointer input and the value input.
  EXPECT_EQ(flips_from_events(q.events), flips_from_events(copies));
}

TEST(CausalEdges, BlameRules) {
  // want_src and want_node list the src_raw and node of every expected edge, in order; empty lists
  // mean no edge at all.
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<std::string> want_src;  // src_raw per edge
    std::vector<std::string> want_node;
  } cases[] = {
      {"no events", {}, {}, {}},
      {"no change of outcome", {run("1", false), edit("2", "t"), run("3", false)}, {}, {}},
      {"a run earlier than every edit gets no edge",
       {run("1", false), run("2", true), edit("3", "t")},
       {},
       {}},
      {"an edit without a time is earlier than every run",
       {run("1", false), edit(nullptr, "t"), run("2", true)},
       {"t"},
       {"./a.py"}},
      {"the last qualifying edit in input order, not the latest time",
       {run("1", false), edit("1", "late"), edit("0", "early"), run("2", true)},
       {"early"},
       {"./a.py"}},
      {"an empty tid falls back to the node key",
       {run("1", false), edit("1", "", "./src/x.py"), run("2", true)},
       {"./src/x.py"},
       {"./src/x.py"}},
      {"tid and symbol are trimmed",
       {run("1", false), edit("1", "  t9 ", "./a.py", " def f(): "), run("2", true)},
       {"t9"},
       {"def f():"}},
      {"an edit with no node and no tid is blamed but gives no edge",
       {run("1", false), edit("1", "t"), edit("1", nullptr, nullptr), run("2", true)},
       {},
       {}},
  };
  // Trace of "the last qualifying edit in input order": run 1 fails and run 2 passes. The edits at
  // 1 and 0 both come no later than run 2, and "early" is listed last, so it is blamed even though
  // its time is smaller.
  for (const Case& c : cases) {
    std::vector<Json> edges = derive_causal_edges(c.events);
    std::vector<std::string> src, node_keys;
    for (const Json& e : edges) {
      src.push_back(e["src_raw"].get<std::string>());
      node_keys.push_back(e["node"].get<std::string>());
    }
    EXPECT_EQ(src, c.want_src) << c.name;
    EXPECT_EQ(node_keys, c.want_node) << c.name;
  }
}

// The caller's provenance must come out unchanged, while each edge gets its own copy with at set
// to the time of the run that completed the flip.
TEST(CausalEdges, ProvenanceIsACopyOfTheCallersPerEdge) {
  Json prov = {{"at", "old"}, {"source", "mine"}};
  Json before = prov;
  std::vector<Json> events = {run("1", false), edit("1", "t"), run("2", true), run("3", false)};
  // Run 1 fails, run 2 passes and run 3 fails, so there are two flips; the single edit at 1 is
  // blamed for both, once at 2 and once at 3. A null fact id leaves fact_id null.
  std::vector<Json> edges = derive_causal_edges(events, nullptr, prov);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(prov, before);
  // "at" keeps its place and takes the run's time.
  EXPECT_EQ(json::dumps(edges[0]["provenance"]), R"({"at": "2", "source": "mine"})");
  EXPECT_EQ(json::dumps(edges[1]["provenance"]), R"({"at": "3", "source": "mine"})");
  EXPECT_TRUE(edges[0]["fact_id"].is_null());
}

// Turns are tracked per node key. On ./a.py the tids run A, A, B, (none), A, which gives the edges
// A to B and B to A. The C edit is keyed by its symbol "class K", where no earlier turn exists, so
// it adds no edge, and the run is not an edit.
TEST(PrecedesEdges, OneEdgePerChangeOfTurn) {
  std::vector<Json> events = {
      edit("1", "A"), edit("2", "A"),
      edit("3", "B"), edit("4", nullptr),  // no tid: neither an edge nor a new last turn
      edit("5", "A"), edit("6", "C", "./a.py", "class K"),  // keyed by its symbol
      run("7", true),
  };
  std::vector<Json> edges = derive_precedes_edges(events, Json{{"source", "x"}});
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["src_raw"], "A");
  EXPECT_EQ(edges[0]["dst_raw"], "B");
  EXPECT_EQ(edges[1]["src_raw"], "B");
  EXPECT_EQ(edges[1]["dst_raw"], "A");
  EXPECT_EQ(edges[0]["rel"], "precedes");
  // The caller's keys come first, followed by at and of taken from the edit that changed the turn.
  EXPECT_EQ(json::dumps(edges[1]["provenance"]), R"({"source": "x", "at": "5", "of": "./a.py"})");
  EXPECT_TRUE(edges[0]["fact_id"].is_null());

  // An edit without a time records "at" as null.
  std::vector<Json> untimed =
      derive_precedes_edges(std::vector<Json>{edit("1", "A"), edit(nullptr, "B")});
  ASSERT_EQ(untimed.size(), 1u);
  EXPECT_TRUE(untimed[0]["provenance"]["at"].is_null());
  // With no events there is nothing to link.
  EXPECT_TRUE(derive_precedes_edges(std::vector<Json>{}).empty());
}

TEST(BridgeEdges, OneEdgePerNormalisedPair) {
  // "Parser" and "parser " normalise to the same key, and the empty and null entities yield
  // nothing. The two targets differ only in case and collapse as well, so one edge remains,
  // carrying the first raw spelling of each side.
  Json entities = {"Parser", "parser ", "", nullptr};
  Json targets = {"./p.py", "./P.py"};
  std::vector<Json> edges = derive_bridge_edges(entities, targets, "f1");
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]["src_raw"], "Parser");
  EXPECT_EQ(edges[0]["src"], "parser");
  EXPECT_EQ(edges[0]["dst_raw"], "./p.py");
  EXPECT_EQ(edges[0]["rel"], "implemented_in");
  EXPECT_EQ(edges[0]["fact_id"], "f1");
  EXPECT_EQ(edges[0]["provenance"], (Json{{"source", "auto-bridge"}}));

  // Pairs come out entity-major: every target for A, then every target for B.
  std::vector<Json> order = derive_bridge_edges({"A", "B"}, {"x", "y"});
  std::vector<std::string> pairs;
  for (const Json& e : order)
    pairs.push_back(e["src_raw"].get<std::string>() + e["dst_raw"].get<std::string>());
  EXPECT_EQ(pairs, (std::vector<std::string>{"Ax", "Ay", "Bx", "By"}));

  // A null list on either side yields no edges rather than an error.
  EXPECT_TRUE(derive_bridge_edges(nullptr, targets).empty());
  EXPECT_TRUE(derive_bridge_edges(entities, nullptr).empty());
  // A non-string entity is rejected with std::invalid_argument.
  EXPECT_THROW(derive_bridge_edges({"A", 3}, targets), std::invalid_argument);
}

TEST(SummarizesEdges, NearestFactsAboveThreshold) {
  const std::vector<double> insight = {1.0, 0.0};
  // The vector {c, sqrt(1 - c*c)} has unit length, so its cosine with {1, 0} is exactly c =
  // 0.3456. That is above the 0.3 passed below but under the default threshold.
  const double c = 0.3456;
  std::vector<Specific> specifics = {
      {"ins", {1.0, 0.0}},  // the insight itself
      {"short", {1.0}},     // another length scores 0.0
      {"a", {1.0, 1.0}},    // equal similarity to "b": ids descending
      {"b", {1.0, 1.0}},     {"far", {0.0, 1.0}}, {"c", {c, std::sqrt(1.0 - c * c)}},
      {"best", {1.0, 0.01}},
  };
  // Scores: "ins" is skipped as the insight itself and "short" scores 0 for its length. a and b
  // score 1/sqrt(2), about 0.707, "far" scores 0 and "best" scores about 0.99995. Ranked by score,
  // with ties broken by id descending, this gives best, b, a, c.
  std::vector<Json> edges = derive_summarizes_edges("ins", insight, specifics, 5, 0.3);
  std::vector<std::string> ids;
  for (const Json& e : edges) ids.push_back(e["dst_raw"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"best", "b", "a", "c"}));
  // sim is rounded to three places: 0.3456 becomes 0.346.
  EXPECT_EQ(json::dumps(edges[3]["sim"]), "0.346");
  EXPECT_EQ(json::dumps(edges[1]["sim"]), "0.707");
  EXPECT_EQ(edges[0]["rel"], "summarizes");
  EXPECT_EQ(edges[0]["fact_id"], "ins");
  EXPECT_EQ(edges[0]["provenance"], (Json{{"source", "auto-insight"}}));
  EXPECT_EQ(keys_of(edges[0]).back(), "sim");

  // With the default threshold and limit only best, b and a pass, so the default limit is at least
  // 3.
  EXPECT_EQ(derive_summarizes_edges("ins", insight, specifics).size(), 3u);  // 0.35 drops "c"
  EXPECT_EQ(derive_summarizes_edges("ins", insight, specifics, 2).size(), 2u);
  EXPECT_TRUE(derive_summarizes_edges("ins", insight, specifics, 0).empty());
  // The threshold is inclusive.
  double exact = cos(insight, specifics[5].second);
  // The threshold is set to c's exact score, so only an inclusive comparison keeps the edge.
  std::vector<Json> at_threshold =
      derive_summarizes_edges("ins", insight, {specifics[5]}, 5, exact);
  EXPECT_EQ(at_threshold.size(), 1u);
}

TEST(Cosine, ZeroForUnusableVectors) {
  // Empty vectors, vectors of unequal length and a zero-norm vector all score 0.0 instead of
  // dividing by zero.
  EXPECT_EQ(cos(std::vector<double>{}, std::vector<double>{}), 0.0);
  EXPECT_EQ(cos(std::vector<double>{1, 2}, std::vector<double>{1}), 0.0);
  EXPECT_EQ(cos(std::vector<double>{0, 0}, std::vector<double>{1, 1}), 0.0);
  // Scores are not clamped: opposite directions give -1.
  EXPECT_DOUBLE_EQ(cos(std::vector<double>{1, 0}, std::vector<double>{-3, 0}), -1.0);
}

TEST(NodeKey, FirstSetOfSymbolPathTid) {
  struct Case {
    Json e;
    const char* want;
  } cases[] = {
      {Json{{"symbol", " def f "}, {"path", "./a"}, {"tid", "t"}}, "def f"},
      {Json{{"symbol", "   "}, {"path", "./a"}}, ""},  // chosen before trimming
      {Json{{"symbol", ""}, {"path", " ./a "}, {"tid", "t"}}, "./a"},
      {Json{{"tid", "t1"}}, "t1"},
      {Json::object(), ""},
  };
  // The first non-empty field among symbol, path and tid is chosen before it is trimmed. A symbol
  // of only spaces therefore wins and then trims to "", while an empty symbol falls through to the
  // path.
  for (const Case& c : cases) EXPECT_EQ(node(c.e), c.want) << json::dumps(c.e);
}

TEST(DeriveAll, ConcatenatesInOrder) {
  std::vector<Json> events = testing::load_changes_fixture("fail_edit_pass.jsonl");
  // A null target list adds no bridge edges, so only the fixture's two causal edges and one
  // precedes edge appear, in that order.
  std::vector<Json> all = derive_all(events, Json{"Parser"}, nullptr);
  std::vector<std::string> rels;
  for (const Json& e : all) rels.push_back(e["rel"].get<std::string>());
  EXPECT_EQ(rels, (std::vector<std::string>{"caused_fix", "caused_break", "precedes"}));
  // With targets given, the bridge edge comes last.
  std::vector<Json> with_bridge = derive_all(events, Json{"Parser"}, Json{"./p.py"}, "f");
  EXPECT_EQ(with_bridge.back()["rel"], "implemented_in");
  EXPECT_EQ(with_bridge.back()["provenance"], (Json{{"source", "auto-bridge"}}));
}

}  // namespace
}  // namespace ostrel::causeweb
