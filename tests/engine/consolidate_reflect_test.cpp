// Core reflection and insight synthesis against the stand-in model server over HTTP: its
// canned replies where a test needs a given reply, its own rules end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/consolidate.hpp"
#include "engine/memops_world.hpp"
#include "models/genclient.hpp"
#include "models/stub_harness.hpp"
#include "stores/entrylog.hpp"
#include "stores/factweb.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

using testing::ScopedEnv;
using testing_world::MemopsTest;

// The substring the stub looks for in a chat prompt to pick a canned reply. This one selects
// insight synthesis prompts, and kCoreMark below selects core reflection prompts.
constexpr const char* kInsightMark = "Derive up to 2 NEW higher-level insights";
constexpr const char* kCoreMark = "core memory block";

// One stand-in server per test program; canned replies and its log are reset per test.
class ReflectTest : public MemopsTest {
 protected:
  // One CannedStub serves the whole suite. It is created before the first test and deleted after
  // the last, so every test shares its URL, canned-reply file and request log.
  static void SetUpTestSuite() { stub_ = new testing::CannedStub(); }
  static void TearDownTestSuite() { delete stub_; }
  static std::string canned_path() { return stub_->canned_path(); }
  static std::string log_path() { return stub_->log_path(); }

  void SetUp() override {
    ASSERT_TRUE(stub_->running());
    // Both files are emptied before each test, so neither a canned reply nor a logged prompt from
    // an earlier test can leak into this one.
    testing::write_all(canned_path(), "");
    testing::write_all(log_path(), "");
    // Chat and embedding requests both go to the same stub.
    env_.set("OSTREL_LLM_URL", stub_->url());
    env_.set("OSTREL_EMBED_URL", stub_->url());
    env_.unset("OSTREL_EMBED_GGUF");
    w.engine.models().embedder = nullptr;  // the stub embeds
  }

  // Chat requests whose prompt holds mark are answered with content (or the status).
  static void can(const char* mark, const std::string& content, int status = 200) {
    // Each call overwrites the canned file with a single rule, so only the latest mark is
    // answered. Prompts without it get the stub's own reply.
    testing::write_all(canned_path(), json::dumps(Json{{"path", "/v1/chat/completions"},
                                                       {"match", mark},
                                                       {"status", status},
                                                       {"content", content}}) +
                                          "\n");
  }
  // The prompts the stub received, in order.
  static std::vector<std::string> prompts() {
    std::vector<std::string> out;
    // Each logged chat request's body is parsed, falling back to an empty object when it isn't
    // JSON. The content of its last message is kept as the prompt.
    for (const Json& rec : testing::requests_to(log_path(), "/v1/chat/completions")) {
      const Json body = json::loads(json::get_str(rec, "body")).value_or(Json::object());
      out.push_back(json::get_str(body["messages"].back(), "content"));
    }
    return out;
  }
  // The lines of a prompt's section: those after header up to the next blank line.
  static std::vector<std::string> section(const std::string& prompt, const std::string& header) {
    // With a prompt "…FACTS:\n- a\n- b\n\nRULES…" and header "FACTS:\n", the result is {"- a", "-
    // b"}. Without a blank line, find gives npos and the rest runs to the end. A missing header
    // gives no lines.
    const size_t at = prompt.find(header);
    if (at == std::string::npos) return {};
    std::string rest = prompt.substr(at + header.size());
    rest = rest.substr(0, rest.find("\n\n"));
    return text::splitlines(rest);
  }
  entrylog::EntryList current() const {
    const entrylog::Entries cur =
        entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(w.mem)));
    return *cur;
  }
  // The reflection counter in the memory directory. The tests read it as the number of current
  // entries passed to the last synthesis that asked the model.
  std::string counter() const { return pathx::join(w.mem, REFLECT_COUNTER); }
  // n entries named e0.. with distinct subjects, created a minute apart.
  void put_many(int n, int from = 0) {
    // The subjects cycle every ten entries, and the number 1000+i keeps every text distinct.
    const char* subjects[] = {"billing", "login",  "search",  "upload", "export",
                              "reports", "mailer", "metrics", "queue",  "scheduler"};
    for (int i = from; i < from + n; ++i) {
      char at[32];
      // i=65 gives "2026-01-01T01:05:00+00:00", so creation order follows i, which holds while i
      // stays under 1440.
      std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:00+00:00", i / 60, i % 60);
      put("e" + std::to_string(i),
          std::string("The ") + subjects[i % 10] + " module " + std::to_string(1000 + i) +
              " keeps its own settings file",
          at);
    }
  }

  // Set by SetUpTestSuite and shared by every test of the suite.
  static inline testing::CannedStub* stub_ = nullptr;
  ScopedEnv env_;
};

// ---- Insight synthesis -------------------------------------------------------------------------

TEST_F(ReflectTest, InsightsComeAfterSixNewEntriesAsAtMostTwoReflectionMemories) {
  // Five entries, one of them procedural, so the gate stays shut until a sixth arrives.
  put("tabs", "The YAML parser rejects tabs inside indentation", "2026-01-01T00:00:00+00:00");
  put("keys", "The YAML parser sorts mapping keys before dumping", "2026-01-01T00:01:00+00:00");
  put("proc", "Run the YAML parser tests with the slow marker", "2026-01-01T00:02:00+00:00",
      {{"type", "procedural"}});
  put("misc1", "Billing invoices round half up to cents", "2026-01-01T00:03:00+00:00");
  put("misc2", "Login sessions expire after twelve hours", "2026-01-01T00:04:00+00:00");
  can(kInsightMark,
      R"([{"text": "The YAML parser is strict about whitespace in indentation and keys",
           "tags": ["yaml"], "type": "episodic", "salience": 0.1,
           "provenance": {"source": "model"}, "subject": "yaml"},
          {"text": "Session and billing rules live in their own modules", "tags": []},
          {"text": "A third insight that must be dropped", "tags": []}])");

  // Five current entries with no counter file: nothing is asked, and the counter is not created.
  EXPECT_EQ(w.engine.consolidator().synthesize_insights(w.mem, current()), 0);  // five: gate closed
  EXPECT_TRUE(prompts().empty());
  EXPECT_FALSE(fsx::file_ident(counter()).has_value());

  put("newest", "The YAML parser keeps comments when dumping", "2026-01-01T00:05:00+00:00");
  const entrylog::EntryList cur = current();
  // The sixth entry opens the gate. The reply offers three insights, and only two are stored. The
  // counter then records the six entries passed in.
  ASSERT_EQ(w.engine.consolidator().synthesize_insights(w.mem, cur), 2);
  EXPECT_EQ(testing::read_all(counter()), "6");

  // Newest memories first; only semantic entries are existing facts.
  const std::vector<std::string> asked = prompts();
  ASSERT_EQ(asked.size(), 1u);
  // All six entries are listed, from the newest ("keeps comments") to the oldest ("rejects tabs").
  const std::vector<std::string> recent = section(asked[0], "RECENT MEMORIES:\n");
  ASSERT_EQ(recent.size(), 6u);
  EXPECT_EQ(recent.front(), "- The YAML parser keeps comments when dumping");
  EXPECT_EQ(recent.back(), "- The YAML parser rejects tabs inside indentation");
  // Five, because the procedural entry is left out of the existing facts.
  EXPECT_EQ(section(asked[0], "EXISTING FACTS:\n").size(), 5u);

  std::vector<Json> insights;
  std::set<std::string> cur_ids;
  for (const auto& e : cur) cur_ids.insert(json::get_str(e->json(), "id"));
  // Insights are the entries current now that were absent from the snapshot taken before
  // synthesis.
  for (const auto& e : current()) {
    if (!cur_ids.count(json::get_str(e->json(), "id"))) insights.push_back(e->json());
  }
  ASSERT_EQ(insights.size(), 2u);
  std::set<std::string> insight_ids;
  for (const Json& e : insights) {
    insight_ids.insert(json::get_str(e, "id"));
    EXPECT_EQ(e["type"], "semantic");
    // The reply asked for episodic, 0.1 and a "model" source, but every stored insight has type,
    // salience and provenance of its own.
    EXPECT_EQ(e["salience"], 0.65);
    EXPECT_EQ(e["provenance"]["source"], "reflection");
    EXPECT_NE(json::get_str(e, "text"), "A third insight that must be dropped");
  }

  // Summary edges run from an insight to entries that were there before it.
  int edges = 0;
  for (const Json& edge : factweb::load_graph(factweb::graph_path(w.mem))) {
    if (edge["rel"] != "summarizes") continue;
    ++edges;
    EXPECT_TRUE(insight_ids.count(json::get_str(edge, "src")));
    EXPECT_EQ(edge["fact_id"], edge["src"]);
    // Every summary edge targets an entry that existed before synthesis, never another insight.
    EXPECT_TRUE(cur_ids.count(json::get_str(edge, "dst"))) << edge;
    EXPECT_EQ(edge["provenance"]["source"], "auto-insight");
  }
  EXPECT_GT(edges, 0);

  // Eight current entries against a counter of six: the gate stays closed.
  testing::write_all(log_path(), "");
  // Eight current entries against a stored six is only two new, so no prompt is sent.
  EXPECT_EQ(w.engine.consolidator().synthesize_insights(w.mem, current()), 0);
  EXPECT_TRUE(prompts().empty());
}

TEST_F(ReflectTest, TheGateCountsFromTheStoredCounter) {
  put_many(46);
  can(kInsightMark, "[]");
  const entrylog::EntryList all = current();
  struct Case {
    const char* stored;  // nullptr: no counter file
    size_t entries;
    bool asks;
  } cases[] = {
      {nullptr, 5, false}, {nullptr, 6, true}, {"", 6, true},     {"seven", 6, true},
      {"40", 45, false},   {"40", 46, true},   {"40", 39, false}, {" 40\n", 46, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + " " + std::to_string(c.entries));
    std::filesystem::remove(counter());
    if (c.stored) testing::write_all(counter(), c.stored);
    testing::write_all(log_path(), "");
    // Each case uses the first n entries in creation order.
    const entrylog::EntryList cur(all.begin(), all.begin() + static_cast<long>(c.entries));
    EXPECT_EQ(w.engine.consolidator().synthesize_insights(w.mem, cur), 0);
    // No counter, an empty one and a non-numeric one all open the gate at six entries. A stored 40
    // needs 46 entries, and fewer entries than stored never ask. Whitespace around the number is
    // tolerated.
    EXPECT_EQ(prompts().size(), c.asks ? 1u : 0u);
    const std::string after = fsx::read_file(counter()).value_or("(none)");
    // An empty reply list still rewrites the counter when the model was asked. When the gate stays
    // shut, the file is left exactly as it was.
    EXPECT_EQ(after,
              c.asks ? std::to_string(c.entries) : std::string(c.stored ? c.stored : "(none)"));
  }
}

TEST_F(ReflectTest, UnusableRepliesAddNothingButMoveTheCounter) {
  put_many(6);
  struct Case {
    const char* content;
    int status;
  } cases[] = {{"no JSON here", 200}, {"[]", 200}, {"[{\"text\": \"  \"}]", 200}, {"", 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The counter is removed before each case, so the gate is open every time.
    std::filesystem::remove(counter());
    can(kInsightMark, c.content, c.status);
    EXPECT_EQ(w.engine.consolidator().synthesize_insights(w.mem, current()), 0);
    EXPECT_EQ(testing::read_all(counter()), "6");
    EXPECT_EQ(current().size(), 6u);
  }
}

TEST_F(ReflectTest, ADuplicateInsightIsSkippedAndNoInsightIsLinked) {
  put_many(6);
  // The first insight repeats an existing entry's text word for word and is skipped. The second is
  // stored.
  can(kInsightMark, json::dumps(Json::array(
                        {Json{{"text", json::get_str(current()[0]->json(), "text")}},
                         Json{{"text", "Deployments happen on Thursdays after the freeze"}}})));
  EXPECT_EQ(w.engine.consolidator().synthesize_insights(w.mem, current()), 1);
  EXPECT_EQ(current().size(), 7u);
  // Even the insight that was stored gets no summary edge.
  EXPECT_TRUE(factweb::load_graph(factweb::graph_path(w.mem)).empty());
}

TEST_F(ReflectTest, WithoutAnEmbedderInsightsAreStoredWithoutEdges) {
  // With no embedding URL and no embedder, the insight is stored and the counter moves, but no
  // edges are drawn.
  env_.unset("OSTREL_EMBED_URL");
  put_many(6);
  can(kInsightMark,
      R"([{"text": "Deployments happen on Thursdays after the freeze", "tags": []}])");
  EXPECT_EQ(w.engine.consolidator().synthesize_insights(w.mem, current()), 1);
  EXPECT_EQ(testing::read_all(counter()), "6");
  EXPECT_TRUE(factweb::load_graph(factweb::graph_path(w.mem)).empty());
}

TEST_F(ReflectTest, AColdExtractorIsNeitherStartedNorAsked) {
  // No chat URL is set, only a binary and a model to start an extractor from.
  env_.unset("OSTREL_LLM_URL");
  env_.set("OSTREL_LLM_BIN", testing::stub_program());
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  put_many(8);
  // A counter of 1 against eight entries would open the gate if a model were available.
  testing::write_all(counter(), "1");
  testing::write_all(entrylog::core_path(w.mem), "# Kept\n");
  w.engine.consolidator().reflect_core(w.mem, current());
  EXPECT_EQ(w.engine.consolidator().synthesize_insights(w.mem, current()), 0);
  EXPECT_TRUE(prompts().empty());
  // Neither reflection nor synthesis started the extractor. The counter and the core file are left
  // as they were.
  EXPECT_FALSE(w.engine.models().servers().extractor_handle());
  EXPECT_EQ(testing::read_all(counter()), "1");
  EXPECT_EQ(testing::read_all(entrylog::core_path(w.mem)), "# Kept\n");
}

// ---- Core reflection
// -----------------------------------------------------------------------------

TEST_F(ReflectTest, CoreReflectionAsksWithTheTwentyFourHighestRankedFacts) {
  // Entries e0 to e19 have salience 0.5 and e20 to e27 have 0.9, each dated on its own January
  // day.
  for (int i = 0; i < 28; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-%02dT00:00:00+00:00", i + 1);
    put("e" + std::to_string(i), "fact " + std::to_string(i), at,
        {{"salience", i < 20 ? 0.5 : 0.9}});
  }
  put("pin", "pinned fact", "2025-01-01T00:00:00+00:00", {{"salience", 0.1}, {"pinned", true}});
  put("undated", "undated fact", "", {{"salience", 0.9}, {"valid_from", ""}});
  // The reply is stored stripped of surrounding whitespace, with one newline added.
  can(kCoreMark, "\n  # Core\n- the fact that matters most  \n\n");
  w.engine.consolidator().reflect_core(w.mem, current());

  const std::vector<std::string> asked = prompts();
  ASSERT_EQ(asked.size(), 1u);
  const std::vector<std::string> facts = section(asked[0], "FACTS:\n");
  // The 24 facts are the pinned one, the undated one, the eight 0.9 facts from 27 down to 20, and
  // the fourteen 0.5 facts from 19 down to 6.
  ASSERT_EQ(facts.size(), 24u);
  EXPECT_EQ(facts[0], "- pinned fact");
  // Salience 0.9, newest first; the undated one's created_at is today, so it leads.
  EXPECT_EQ(facts[1], "- undated fact");
  EXPECT_EQ(facts[2], "- fact 27");
  EXPECT_EQ(facts[9], "- fact 20");
  EXPECT_EQ(facts[10], "- fact 19");
  EXPECT_EQ(facts[23], "- fact 6");
  EXPECT_EQ(testing::read_all(entrylog::core_path(w.mem)),
            "# Core\n- the fact that matters most\n");
}

TEST_F(ReflectTest, ShortRepliesLeaveTheCoreMemoryAsItWas) {
  put_many(2);
  struct Case {
    std::string reply;
    bool written;
  } cases[] = {
      {"  " + std::string(19, 'a') + " \n", false},
      {std::string(20, 'a'), true},
      {"", false},
      {"no heading, and long " + std::string(1300, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 24));
    testing::write_all(entrylog::core_path(w.mem), "# Before\n");
    can(kCoreMark, c.reply);
    w.engine.consolidator().reflect_core(w.mem, current());
    EXPECT_EQ(testing::read_all(entrylog::core_path(w.mem)),
              c.written ? std::string(text::strip(c.reply)) + "\n" : "# Before\n");
  }
  // No current entries: nothing is asked and nothing cleared.
  testing::write_all(entrylog::core_path(w.mem), "# Before\n");
  testing::write_all(log_path(), "");
  // An empty entry list returns before any prompt is built.
  w.engine.consolidator().reflect_core(w.mem, {});
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(testing::read_all(entrylog::core_path(w.mem)), "# Before\n");
}

// ---- Through the consolidation pass ------------------------------------------------------------

TEST_F(ReflectTest, APassReflectsAndSynthesisesWithTheStubsOwnRules) {
  // Created now, so that the pass neither decays nor prunes them away.
  put("a", "Invoices are rounded half up to whole cents");
  put("b", "Login sessions expire after twelve hours");
  put("c", "Exports are written as UTF-8 CSV files");
  const Json procedural = {{"type", "procedural"}};
  put("p1", "The parser reads tabs as eight columns", "", procedural);
  put("p2", "The parser caches compiled grammars on disk", "", procedural);
  put("p3", "The parser reports errors with line numbers", "", procedural);
  // No canned rule is set, so the stub's own replies drive both reflection and synthesis.
  const Json report = w.engine.consolidator().consolidate_dir(w.mem);
  EXPECT_EQ(report["insights"], 1);
  // The report counts six current entries, though the insight brings the log to seven.
  EXPECT_EQ(report["current"], 6);  // counted before the insight was added
  EXPECT_EQ(current().size(), 7u);
  EXPECT_EQ(testing::read_all(counter()), "6");
  const std::string core = testing::read_all(entrylog::core_path(w.mem));
  // The core memory comes from the stub's own reply and includes a procedural entry's text.
  EXPECT_EQ(core.rfind("# Core memory\n", 0), 0u) << core;
  EXPECT_NE(core.find("The parser reads tabs"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::engine
