// Upkeep of the ledger-derived graph edges on real ledger and graph files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/ingest.hpp"
#include "engine/memory_engine.hpp"
#include "ledger/eventbook.hpp"
#include "stores/factweb.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

// The ledger holds a failing test run, then an edit to ./src/app.py, then the same command
// passing. The derivation is expected to turn this into one caused_fix edge whose src is the
// edit's tid e1.
const char* kFailEditPass =
    R"({"ev": "test_run", "at": "2024-05-01T11:00:00+00:00", "tool": "Bash", "ok": false, "tid": "r1", "cmd": "pytest tests/test_app.py"}
{"ev": "file_edit", "at": "2024-05-01T11:01:00+00:00", "tool": "Edit", "ok": true, "tid": "e1", "path": "./src/app.py", "old": "a", "new": "b"}
{"ev": "test_run", "at": "2024-05-01T11:02:00+00:00", "tool": "Bash", "ok": true, "tid": "r2", "cmd": "pytest tests/test_app.py"}
)";

// Passing null provenance removes the key, so the line stands for an edge that carries no source
// at all.
std::string edge_line(const char* rel, const char* src, const char* dst, const Json& provenance) {
  Json e = factweb::new_edge(src, rel, dst, nullptr, provenance);
  if (provenance.is_null()) e.erase("provenance");
  return json::dumps(e) + "\n";
}

class EdgeUpkeep : public ::testing::Test {
 protected:
  // The ledger memo is cleared so each test parses its own ledger file rather than one cached by
  // an earlier test.
  void SetUp() override { eventbook::clear_ledger_memo(); }
  std::string graph() const { return factweb::graph_path(dir_.path()); }
  void write_ledger() const { testing::write_all(dir_.file("ledger.jsonl"), kFailEditPass); }
  // Each parsed edge becomes "rel:src", in file order, so the tests can check both content and
  // ordering.
  std::vector<std::string> rels() const {
    std::vector<std::string> out;
    for (const Json& e : factweb::load_graph(graph())) {
      out.push_back(json::get_str(e, "rel") + ":" + json::get_str(e, "src"));
    }
    return out;
  }
  // Any name containing ".tmp" left in the dir would be a rewrite's temporary file that was never
  // renamed or removed.
  bool temp_left() const {
    for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
      if (text::contains(f.path().filename().string(), ".tmp")) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  MemoryEngine engine_;
};

// With no ledger the call returns 0 and leaves the file byte for byte, even the auto-ledger edge
// in it.
TEST_F(EdgeUpkeep, WithoutLedgerTheGraphIsUntouched) {
  const std::string stored = edge_line("caused_break", "x", "y", Json{{"source", "auto-ledger"}});
  testing::write_all(graph(), stored);
  EXPECT_EQ(engine_.ingestor().derive_event_edges(dir_.path()), 0);
  EXPECT_EQ(testing::read_all(graph()), stored);
}

// The second run finds caused_fix:e1 already present, so it returns 0 and writes nothing. This
// makes the derivation idempotent.
TEST_F(EdgeUpkeep, OneCausalEdgeOnceAndASecondRunChangesNothing) {
  write_ledger();
  EXPECT_EQ(engine_.ingestor().derive_event_edges(dir_.path()), 1);
  EXPECT_EQ(rels(), (std::vector<std::string>{"caused_fix:e1"}));
  const std::string after = testing::read_all(graph());
  EXPECT_EQ(engine_.ingestor().derive_event_edges(dir_.path()), 0);
  EXPECT_EQ(testing::read_all(graph()), after);
}

// The only edge dropped is the auto-ledger caused_break. The auto-local caused_break with the same
// ends stays, and so do the auto-ledger implemented_in edge and the edge without provenance.
TEST_F(EdgeUpkeep, OnlyStaleLedgerEdgesAreDropped) {
  write_ledger();
  const Json ledger = {{"source", "auto-ledger"}};
  const std::string keep =
      edge_line("caused_break", "gone", "sig", Json{{"source", "auto-local"}}) +
      edge_line("implemented_in", "svc", "a.py", ledger) +
      edge_line("precedes", "t1", "t2", nullptr) + "{not json\n";
  // Nothing stale: the file is only appended to, its bad line kept.
  testing::write_all(graph(), keep);
  // The return value counts edges added, here caused_fix:e1. The file keeps its unparsable line
  // because it was only appended to.
  EXPECT_EQ(engine_.ingestor().derive_event_edges(dir_.path()), 1);
  EXPECT_TRUE(text::contains(testing::read_all(graph()), "{not json\n"));

  // A stale edge: one rewrite keeps every other parsed edge, drops the bad line.
  testing::write_all(graph(), keep + edge_line("caused_break", "gone", "sig", ledger));
  EXPECT_EQ(engine_.ingestor().derive_event_edges(dir_.path()), 1);
  // In the rewritten file the kept edges stay in their old order and the new edge comes last.
  EXPECT_EQ(rels(), (std::vector<std::string>{"caused_break:gone", "implemented_in:svc",
                                              "precedes:t1", "caused_fix:e1"}));
  EXPECT_FALSE(text::contains(testing::read_all(graph()), "{not json"));
  EXPECT_FALSE(temp_left());
}

// A thread appends 200 edges while the main loop keeps forcing rewrites, at least 3 of them and
// until the appender is done. Every appended edge must still be in the graph, so a rewrite cannot
// lose lines written between its read and its replace.
TEST_F(EdgeUpkeep, ConcurrentAppendsSurviveRewrites) {
  write_ledger();
  const Json ledger = {{"source", "auto-ledger"}};
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < 200; ++i) {
      factweb::append_edge(graph(), factweb::new_edge("fact" + std::to_string(i), "uses", "x"));
    }
    done = true;
  });
  int rewrites = 0;
  while (!done || rewrites < 3) {
    // A stale edge forces a rewrite on every pass.
    factweb::append_edge(graph(), factweb::new_edge("old", "caused_break", "sig", nullptr, ledger));
    engine_.ingestor().derive_event_edges(dir_.path());
    ++rewrites;
  }
  appender.join();
  int facts = 0;
  // rfind with position 0 is a prefix test for the appender's "uses:fact" edges.
  for (const std::string& r : rels()) facts += r.rfind("uses:fact", 0) == 0 ? 1 : 0;
  EXPECT_EQ(facts, 200);
  EXPECT_FALSE(temp_left());
}

}  // namespace
}  // namespace ostrel::engine
