/*
 * Tests the edge store that keeps a graph as one JSON object per line. The cases cover name
 * normalisation, building edges, appending whole lines, and loading while skipping bad lines. They
 * also cover retiring edges by id, finding neighbours and widening from start names over current
 * edges. The last cases check that appends stay intact while other threads rewrite the file under
 * the per-path write mutex, and that the depth-ranked fact lookup agrees with the plain one.
 */
#include "stores/factweb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::factweb {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

// Dereferences the parse result directly, so it is only fit for well-formed literals written in
// the test.
Json edge(const char* text) { return *json::loads(text); }

// Collects keys in iteration order, so tests can check that the order of written and loaded keys
// is preserved.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// The cases show that trimming also removes the em space U+2003, and that case folding turns ß
// into two letters, not one.
TEST(FactWeb, NormTrimsAndCaseFolds) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"   ", ""},
                                         {"  Foo Bar\t", "foo bar"},
                                         {"Straße", "strasse"},
                                         {"\u2003ÉCOLE\u2003", "école"}}) {
    EXPECT_EQ(norm(c.in), c.want) << c.in;
  }
}

// The expected key order is the order of the serialised line, so a reordered edge would change
// every written file.
TEST(FactWeb, NewEdgeHasTenKeysInOrder) {
  Json e = new_edge("  My Service ", "", "/Src/App.PY");
  EXPECT_EQ(keys_of(e),
            (std::vector<std::string>{"id", "src", "src_raw", "rel", "dst", "dst_raw", "created_at",
                                      "valid_to", "fact_id", "provenance"}));
  EXPECT_TRUE(Regex("[0-9a-f]{12}").fullmatch(e["id"].get<std::string>()));
  EXPECT_EQ(e["src"], "my service");
  EXPECT_EQ(e["src_raw"], "My Service");
  EXPECT_EQ(e["rel"], "related_to");
  EXPECT_EQ(e["dst"], "/src/app.py");
  EXPECT_EQ(e["dst_raw"], "/Src/App.PY");
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")
                  .fullmatch(e["created_at"].get<std::string>()));
  EXPECT_TRUE(e["valid_to"].is_null());
  EXPECT_TRUE(e["fact_id"].is_null());
  EXPECT_EQ(e["provenance"], Json::object({{"source", "auto-local"}}));
  // Equal inputs still give different ids, so ids carry randomness and are not derived from the
  // content.
  EXPECT_NE(new_edge("a", "", "b")["id"], new_edge("a", "", "b")["id"]);

  struct Case {
    const char* rel;
    const char* want;
  };
  // Rel is trimmed but not case-folded, and the related_to default applies only to an empty
  // argument: a whitespace-only rel trims to "" and stays "".
  for (const Case& c :
       std::vector<Case>{{" Caused_Fix ", "Caused_Fix"}, {"   ", ""}, {"", "related_to"}}) {
    EXPECT_EQ(new_edge("a", c.rel, "b")["rel"], c.want) << c.rel;
  }
  // An empty provenance object falls back to the auto-local default, while a non-empty one is
  // stored as given.
  EXPECT_EQ(new_edge("a", "r", "b", "m1", Json::object())["provenance"],
            Json::object({{"source", "auto-local"}}));
  Json mine = Json::object({{"source", "auto-ledger"}, {"of", "x"}});
  Json e2 = new_edge("a", "r", "b", 7, mine);
  EXPECT_EQ(e2["provenance"], mine);
  EXPECT_EQ(e2["fact_id"], 7);
}

// graph_path is given a directory that does not exist yet, so the append must create
// a/b/.ostrel/mem before writing.
TEST(FactWeb, AppendWritesWholeLinesAndCreatesDirectories) {
  TempDir tmp;
  std::string path = graph_path(tmp.file("a/b/.ostrel/mem"));
  Json e = new_edge("Größe", "has", "x", "m1");
  e["sim"] = 0.5;
  ASSERT_TRUE(append_edge(path, e));
  ASSERT_TRUE(append_edge(path, e));
  std::string line = json::dumps(e) + "\n";
  EXPECT_EQ(read_all(path), line + line);
  // The serialiser writes non-ASCII text raw and uses ", " and ": " separators. A key added after
  // construction, such as sim, is written after provenance.
  EXPECT_NE(line.find("\"src_raw\": \"Größe\""), std::string::npos);
  EXPECT_NE(line.find("\"provenance\": {\"source\": \"auto-local\"}, \"sim\": 0.5}"),
            std::string::npos);
  std::vector<Json> back = load_graph(path);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], e);
  EXPECT_EQ(keys_of(back[0]), keys_of(e));
  // The umask can only be read by setting it, so the test sets it to 0 and restores the old value
  // at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644 & ~mask));
}

// The file ends in a fragment with no newline. The appended edge must begin on a fresh line, or it
// would fuse with the fragment and both would be lost on load.
TEST(FactWeb, AppendAfterATornLastLineIsKept) {
  TempDir tmp;
  std::string path = tmp.file("graph.jsonl");
  write_all(path, R"({"id": "1", "src": "a", "rel": "r", "ds)");
  Json e = new_edge("b", "has", "c");
  ASSERT_TRUE(append_edge(path, e));
  std::vector<Json> back = load_graph(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], e);
}

// Two ways to fail: the graph path is itself a directory, or its parent is a regular file.
TEST(FactWeb, AppendFailureReturnsFalse) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("graph.jsonl"));
  EXPECT_FALSE(append_edge(tmp.file("graph.jsonl"), new_edge("a", "", "b")));
  write_all(tmp.file("file"), "x");
  EXPECT_FALSE(append_edge(tmp.file("file/graph.jsonl"), new_edge("a", "", "b")));
}

// Rejected lines, in order: empty, blank, broken JSON, an array, no rel, empty dst, an invalid
// UTF-8 byte, and a torn final line. The good line survives its CRLF ending and its past valid_to,
// because loading does not filter out retired edges.
TEST(FactWeb, LoadSkipsBadLines) {
  TempDir tmp;
  const std::string good =
      R"({"id": "g", "src": "a", "dst": "b", "rel": "r", "valid_to": "2020-01-01T00:00:00+00:00", "flip": 1})";
  const std::string file = std::string("\n") + "   \n" + "{broken\n" + "[1, 2]\n" +
                           R"({"src": "a", "dst": "b"})"
                           "\n" +
                           R"({"src": "a", "dst": "", "rel": "r"})"
                           "\n" +
                           R"({"src": "\u00e9", "dst": "b", "rel": "r", "x": ")"
                           "\xff\"}\n" +
                           good + "\r\n" + R"({"id": "torn", "src": "a", "dst": "b", "rel)";
  write_all(tmp.file("graph.jsonl"), file);
  std::vector<Json> edges = load_graph(tmp.file("graph.jsonl"));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0], edge(good.c_str()));
  EXPECT_EQ(keys_of(edges[0]).back(), "flip");
  EXPECT_TRUE(load_graph(tmp.file("missing.jsonl")).empty());
  EXPECT_TRUE(load_graph(tmp.path()).empty());  // a directory in its place
}

// Null, empty and missing valid_to all count as current, so edges 0, 1 and 3 give 3.
TEST(FactWeb, CurrentAndInvalidate) {
  std::vector<Json> edges = {
      edge(R"({"id": "x", "src": "a", "dst": "b", "rel": "r", "valid_to": null})"),
      edge(R"({"id": "x", "src": "a", "dst": "c", "rel": "r", "valid_to": ""})"),
      edge(R"({"id": "x", "src": "a", "dst": "d", "rel": "r", "valid_to": "old"})"),
      edge(R"({"src": "a", "dst": "e", "rel": "r"})"),
  };
  EXPECT_EQ(current_edges(edges).size(), 3u);
  // Returns the same vector by reference. Only current edges with a matching id get the new time.
  std::vector<Json>& same = invalidate_edge(edges, "x", "T1");
  EXPECT_EQ(&same, &edges);
  EXPECT_EQ(edges[0]["valid_to"], "T1");
  EXPECT_EQ(edges[1]["valid_to"], "T1");
  EXPECT_EQ(edges[2]["valid_to"], "old");  // already retired: keeps its time
  EXPECT_EQ(current_edges(edges).size(), 1u);

  invalidate_edge(edges, "nope", "T2");
  EXPECT_EQ(current_edges(edges).size(), 1u);
  // An edge without id has id null; an empty `when` means now.
  invalidate_edge(edges, nullptr);
  EXPECT_TRUE(Regex(R"(\d{4}-.*\+00:00)").fullmatch(edges[3]["valid_to"].get<std::string>()));
  EXPECT_TRUE(current_edges({}).empty());
}

// "  SVC " normalises to svc. Outgoing edges report the dst_raw spelling and incoming edges the
// src_raw spelling, in edge order. The retired svc-old edge is skipped.
TEST(FactWeb, Neighbors) {
  std::vector<Json> edges = {
      edge(R"({"src": "svc", "src_raw": "Svc", "dst": "db", "dst_raw": "DB", "rel": "uses"})"),
      edge(R"({"src": "api", "src_raw": "API", "dst": "svc", "dst_raw": "Svc", "rel": "calls"})"),
      edge(R"({"src": "svc", "dst": "cache", "rel": "uses"})"),
      edge(R"({"src": "svc", "dst": "svc", "dst_raw": "", "rel": "self"})"),
      edge(R"({"src": "svc", "dst": "old", "rel": "uses", "valid_to": "t"})"),
  };
  std::vector<Neighbor> n = neighbors(edges, "  SVC ");
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0].rel, "uses");
  EXPECT_EQ(n[0].name, "DB");
  EXPECT_EQ(n[0].edge, &edges[0]);
  EXPECT_EQ(n[1].rel, "calls");
  EXPECT_EQ(n[1].name, "API");
  EXPECT_EQ(n[2].name, "cache");  // no dst_raw: the normalised dst
  EXPECT_EQ(n[3].name, "");       // a self edge once, outgoing; an empty raw form is kept
  EXPECT_TRUE(neighbors({}, "svc").empty());
}

// Fact ids come from current edges touching any node reached within depth. For b at depth 0 that
// is b-a (F1) and b-c (empty, dropped). Depth 1 reaches c, which adds c-d (F3). A negative depth
// acts like 0.
TEST(FactWeb, RelatedNamesWidenBothWays) {
  // Chain a - b - c - d (with b -> a pointing backwards), a cycle x - y - z - x.
  std::vector<Json> edges = {
      edge(R"({"src": "b", "dst": "a", "rel": "r", "fact_id": "F1"})"),
      edge(R"({"src": "b", "dst": "c", "rel": "r", "fact_id": ""})"),
      edge(R"({"src": "c", "dst": "d", "rel": "r", "fact_id": "F3"})"),
      edge(R"({"src": "d", "dst": "e", "rel": "r", "fact_id": "F4", "valid_to": "t"})"),
      edge(R"({"src": "x", "dst": "y", "rel": "r", "fact_id": "F5"})"),
      edge(R"({"src": "y", "dst": "z", "rel": "r", "fact_id": "F5"})"),
      edge(R"({"src": "z", "dst": "x", "rel": "r", "fact_id": null})"),
  };
  using Names = std::unordered_set<std::string>;
  struct Case {
    std::vector<std::string> names;
    int depth;
    Names want;
    std::set<Json> want_facts;
  };
  std::vector<Case> cases = {
      {{" B "}, 1, {"a", "c"}, {"F1", "F3"}},
      {{"b"}, 2, {"a", "c", "d"}, {"F1", "F3"}},
      {{"b"}, 9, {"a", "c", "d"}, {"F1", "F3"}},  // retired d-e is never crossed
      {{"b"}, 0, {}, {"F1"}},
      {{"b"}, -1, {}, {"F1"}},
      {{"a"}, 1, {"b"}, {"F1"}},
      {{"x"}, 5, {"y", "z"}, {"F5"}},  // the start never comes back through the cycle
      {{}, 2, {}, {}},
      {{"  ", ""}, 2, {}, {}},
      {{"nowhere"}, 2, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    EXPECT_EQ(related_names(edges, c.names, c.depth), c.want);
    EXPECT_EQ(related_fact_ids(edges, c.names, c.depth), c.want_facts);
  }
  EXPECT_TRUE(related_names(std::vector<Json>{}, {"a"}, 3).empty());
}

// Two threads append 400 edges each while a third repeatedly loads, retires and atomically
// rewrites the file under graph_write_mutex. A final count of 801 distinct edges shows that no
// append was lost to a rewrite.
TEST(FactWeb, ConcurrentAppendsSurviveRewrites) {
  TempDir tmp;
  const std::string path = graph_path(tmp.path());
  ASSERT_TRUE(append_edge(path, new_edge("seed", "", "x")));
  constexpr int kPerThread = 400;
  std::atomic<int> appenders_done{0};
  auto appender = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      append_edge(path, new_edge("t" + std::to_string(t), "", std::to_string(i)));
    }
    ++appenders_done;
  };
  int rewrites = 0;
  auto rewriter = [&] {
    // Retire the seed edge over and over, the way later rewrites replace the file.
    while (appenders_done.load() < 2 || rewrites < 5) {
      std::lock_guard<std::mutex> lock(graph_write_mutex(path));
      std::vector<Json> edges = load_graph(path);
      // The seed stays first because each rewrite keeps line order, and the file is never empty
      // after the seed append.
      invalidate_edge(edges, edges[0]["id"], "T");
      std::string text;
      for (const Json& e : edges) text += json::dumps(e) + "\n";
      fsx::write_file_atomic(path, text);
      ++rewrites;
    }
  };
  std::thread a(appender, 0), b(appender, 1), r(rewriter);
  a.join();
  b.join();
  r.join();
  std::vector<Json> edges = load_graph(path);
  ASSERT_EQ(edges.size(), 1u + 2 * kPerThread);
  std::set<std::string> seen;
  for (const Json& e : edges)
    seen.insert(e["src"].get<std::string>() + "/" + e["dst"].get<std::string>());
  EXPECT_EQ(seen.size(), 1u + 2 * kPerThread);
  EXPECT_EQ(edges[0]["valid_to"], "T");
  // A different spelling of the same path shares the lock.
  EXPECT_EQ(&graph_write_mutex(path), &graph_write_mutex(tmp.path() + "/./graph.jsonl"));
}

// A fixed seed of 9 makes 200 random graphs repeatable. Fact ids are strings four times in five
// and otherwise integers, and about one edge in seven is retired.
TEST(FactWeb, FactIdsByStepsGiveEveryDepthsIds) {
  std::mt19937 rng(9);
  const char* nodes[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int round = 0; round < 200; ++round) {
    std::vector<Json> edges;
    for (int k = 0; k < 10; ++k) {
      const Json fid = rng() % 5 ? Json("f" + std::to_string(rng() % 6)) : Json(rng() % 3);
      edges.push_back(new_edge(nodes[rng() % 8], "r", nodes[rng() % 8], fid));
      if (rng() % 7 == 0) edges.back()["valid_to"] = "2026-01-01T00:00:00+00:00";
    }
    // The second name has a leading space, to check that both lookups normalise their start names.
    const std::vector<std::string> names = {nodes[rng() % 8], std::string(" ") + nodes[rng() % 8]};
    const EdgeIndex index = index_edges(edges);
    const auto refs = related_fact_refs_by_depth(index, names, 2);
    for (int depth : {0, 1, 2}) {
      std::set<Json> got;
      for (const auto& [id, steps] : refs) {
        // Each ref carries the fewest steps at which its fact id is reached, so keeping steps <=
        // depth must reproduce related_fact_ids at that depth.
        if (steps <= depth) got.insert(*id);
      }
      ASSERT_EQ(got, related_fact_ids(index, names, depth)) << round << " depth " << depth;
    }
  }
}

}  // namespace
}  // namespace ostrel::factweb
