// Storing and reconciling candidates on real entry logs, with exact injected vectors
// where the thresholds matter.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/ingest.hpp"
#include "engine/memory_engine.hpp"
#include "models/stub_harness.hpp"
#include "stores/entrylog.hpp"
#include "stores/factweb.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

// Every test vector has 64 dimensions. Axes 0 and 1 carry the along() vectors and axes 2 to 63
// carry the one-hot fallbacks.
constexpr size_t kDim = 64;

// Returns a unit vector whose cosine with along(1.0) is c, for c in [-1, 1]. For example,
// along(0.6) is (0.6, 0.8, 0, …), and its dot product with (1, 0, …) is 0.6.
std::vector<double> along(double cos_to_first_axis) {
  std::vector<double> v(kDim, 0.0);
  v[0] = cos_to_first_axis;
  v[1] = std::sqrt(1 - cos_to_first_axis * cos_to_first_axis);
  return v;
}

class Store : public ::testing::Test {
 protected:
  // The data dir is placed under the temp root and the LLM and embed settings are removed, so only
  // the stub embedder set below takes part.
  void SetUp() override {
    env_.set("OSTREL_DATA_DIR", root_.file("data"));
    env_.unset("OSTREL_LLM_URL");
    env_.unset("OSTREL_EMBED_URL");
    env_.unset("OSTREL_LLM_BIN");
    entrylog::clear_memo();
    // Texts named in vecs_ get their vector; any other text a one-hot of its own.
    engine_.models().embedder = [this](const std::vector<std::string>& texts) {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<std::vector<double>> out;
      for (const std::string& t : texts) {
        if (!vecs_.count(t)) {
          std::vector<double> v(kDim, 0.0);
          v[2 + (next_++ % (kDim - 2))] = 1.0;
          vecs_[t] = v;
        }
        out.push_back(vecs_[t]);
      }
      return std::optional<std::vector<std::vector<double>>>(out);
    };
  }

  Json store(Json cands, const char* now = nullptr) {
    DateTimeOpt t;
    if (now != nullptr) t = scoring::parse_ts_text(now);
    // The candidates go in through last_, so a test can see what the ingest wrote back into them
    // in place.
    last_ = cands;
    return engine_.ingestor().ingest_candidates("ws1", root_.path(), last_, t);
  }
  std::string dir() const { return entrylog::scope_dir("ws1", root_.path(), "channel"); }
  std::string log() const { return entrylog::jsonl_path(dir()); }
  std::vector<Json> current() const {
    std::vector<Json> out;
    // The log is folded to its current entries, so retired entries are missing from what this
    // returns.
    const entrylog::Entries c = entrylog::current_entries(entrylog::load_entries(log()));
    for (const auto& e : *c) out.push_back(e->json());
    return out;
  }
  Json only(const char* text) const {
    for (const Json& e : current()) {
      if (e["text"] == text) return e;
    }
    // A null result means no current entry has that exact text.
    return nullptr;
  }

  testing::TempDir root_;
  testing::ScopedEnv env_;
  MemoryEngine engine_;
  std::mutex mu_;
  std::map<std::string, std::vector<double>> vecs_;
  size_t next_ = 0;
  Json last_;
};

// An empty batch reports all zeros and creates no log file.
TEST_F(Store, EmptyListStoresNothing) {
  EXPECT_EQ(json::dumps(store(Json::array())),
            R"({"added": 0, "superseded": 0, "skipped": 0, "edges": 0})");
  EXPECT_FALSE(pathx::exists(log()));
}

TEST_F(Store, DuplicatesByVectorAndByText) {
  vecs_["Base fact"] = along(1.0);
  vecs_["Close fact"] = along(0.85);
  vecs_["Near fact"] = along(0.86);
  EXPECT_EQ(store(Json::array({Json{{"text", "Base fact"}}}))["added"], 1);
  // Cosine decides, text similarity plays no part; one call's own candidates count.
  Json r = store(Json::array({Json{{"text", "Near fact"}}, Json{{"text", "Close fact"}},
                              Json{{"text", "Fresh fact"}}, Json{{"text", " Fresh fact "}},
                              Json{{"text", "  "}}, "no object"}));
  // Near fact, at cosine 0.86 to Base fact, is skipped, while Close fact at 0.85 is added. Fresh
  // fact is added and its padded repeat skipped. The blank text and the non-object make four skips
  // in total.
  EXPECT_EQ(r["added"], 2);
  EXPECT_EQ(r["skipped"], 4);
  EXPECT_TRUE(only("Close fact").is_object());
  EXPECT_TRUE(only("Near fact").is_null());

  // Without an embedder the text test decides.
  engine_.models().embedder = nullptr;
  r = store(Json::array({Json{{"text", "Lexical twin of the fresh fact"}},
                         Json{{"text", "lexical twin of the FRESH fact!"}}}));
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["skipped"], 1);
}

TEST_F(Store, EpisodesRecurAfterTwoDays) {
  Json ep = {{"text", "Standup notes were reviewed"}, {"type", "episodic"}, {"subject", "standup"}};
  store(Json::array({ep}), "2024-05-01T09:00:00+00:00");
  // This is two days after the first store, so it is skipped. At three days the same episode is
  // added as a second current entry without retiring the first.
  EXPECT_EQ(store(Json::array({ep}), "2024-05-03T09:00:00+00:00")["skipped"], 1);
  Json later = store(Json::array({ep}), "2024-05-04T09:00:00+00:00");
  EXPECT_EQ(later["added"], 1);
  EXPECT_EQ(later["superseded"], 0);  // a recurring episode never replaces the earlier one
  EXPECT_EQ(current().size(), 2u);
  // A semantic fact never recurs.
  Json sem = {{"text", "Standup notes were reviewed"}, {"type", "semantic"}};
  EXPECT_EQ(store(Json::array({sem}), "2024-09-01T09:00:00+00:00")["skipped"], 1);
}

TEST_F(Store, SupersessionByIdAndBySubject) {
  const std::string a = store(Json::array({Json{{"text", "Alpha"}}}))["_new_ids"][0];
  Json r = store(Json::array({Json{{"text", "Beta"}, {"supersedes", a}},
                              Json{{"text", "Gamma"}, {"supersedes", a}},
                              Json{{"text", "Delta"}, {"supersedes", "nope"}}}));
  // Gamma names an id that Beta already retired in this call, and Delta names an unknown id. Both
  // keep no supersedes, so only one entry is retired.
  EXPECT_EQ(r["superseded"], 1);
  EXPECT_EQ(only("Beta")["supersedes"], a);
  EXPECT_TRUE(only("Gamma")["supersedes"].is_null());  // already retired in this call
  EXPECT_TRUE(only("Delta")["supersedes"].is_null());

  // Provenance is attached only when a steps text is given. The case with null steps therefore
  // carries no span.
  auto steps = [](const char* text, const char* subject, const char* s) {
    Json c = {{"text", text}, {"subject", subject}};
    if (s != nullptr) c["provenance"] = Json{{"source", "auto-local"}, {"steps", s}};
    return c;
  };
  store(Json::array(
      {steps("Cache one", "Build cache", "10-20"), steps("Cache two", "build cache", "60-70")}));
  struct Case {
    Json cand;
    const char* retires;  // nullptr: nothing
  } cases[] = {
      {steps("Cache three", " build CACHE ", "40-45"), nullptr},  // disjoint from both
      {steps("Cache four", "Build cache", "45-60"), "Cache two"},
      {steps("Cache five", "Build cache", nullptr), "Cache one"},  // no span: first in log order
  };
  for (const Case& c : cases) {
    const size_t before = current().size();
    Json rep = store(Json::array({c.cand}));
    SCOPED_TRACE(json::dumps(c.cand));
    EXPECT_EQ(rep["superseded"], c.retires ? 1 : 0);
    if (c.retires) {
      EXPECT_TRUE(only(c.retires).is_null());
    }
    // When an entry is retired the current count stays level, because one is added and one
    // removed. Otherwise it grows by one.
    EXPECT_EQ(current().size(), c.retires ? before : before + 1);
  }
}

TEST_F(Store, EntryFields) {
  const std::string root = root_.path();
  Json r = store(
      Json::array({
          Json{{"text", "Config lives in " + root + "/etc/app.toml"},
               {"subject", "Auth"},
               {"tags", {"login"}},
               {"salience", "0.9"},
               {"speaker", " User "},
               {"polarity", "avoid"},
               {"detail", std::string(500, 'd')},
               {"command", "  make check  "},
               {"relations",
                {{{"src", "Parser"}, {"dst", ""}}, {{"src", "Lexer"}, {"dst", "Tokens"}}}}},
          Json{{"text", "Subject already tagged"},
               {"subject", "Session"},
               {"tags", {"session"}},
               {"salience", "high"}},
          Json{
              {"text", "Run the debug script /tmp/x.py"}, {"salience", 0.4}, {"speaker", "system"}},
          Json{{"text", "Too salient"}, {"salience", 5}},
          Json{{"text", "Never salient"}, {"salience", 0}},
      }),
      "2024-05-01T10:00:00.123456+00:00");
  EXPECT_EQ(r["added"], 5);
  // Lexer -> Tokens; Parser has no partner but is still an entity of the file.
  EXPECT_EQ(r["edges"], 4);
  // The root path in the text became "."; last_ shows that the candidate itself was rewritten.
  const Json e = only("Config lives in ./etc/app.toml");
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(last_[0]["text"], "Config lives in ./etc/app.toml");  // normalised in place
  // The subject is added to the tags unless a tag already matches it regardless of case, as
  // "session" does for "Session" below.
  EXPECT_EQ(e["tags"], (Json{"login", "Auth"}));
  EXPECT_EQ(e["salience"], 0.9);
  EXPECT_EQ(e["provenance"], (Json{{"source", "auto-local"}, {"speaker", "user"}}));
  EXPECT_EQ(e["polarity"], "avoid");
  EXPECT_EQ(e["detail"], std::string(240, 'd'));
  EXPECT_EQ(e["command"], "make check");
  // Microseconds are dropped from the timestamp, and valid_from equals created_at.
  EXPECT_EQ(e["created_at"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(e["valid_from"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(only("Subject already tagged")["tags"], (Json{"session"}));
  // The text salience "high" is stored as 0.6. 0.4 on the debug-script text becomes 0.12, 5 is
  // capped at 1.0 and 0 is raised to 0.05.
  EXPECT_EQ(only("Subject already tagged")["salience"], 0.6);
  const Json scaffold = only("Run the debug script /tmp/x.py");
  EXPECT_EQ(scaffold["salience"], 0.12);
  EXPECT_FALSE(scaffold["provenance"].contains("speaker"));
  EXPECT_EQ(only("Too salient")["salience"], 1.0);
  EXPECT_EQ(only("Never salient")["salience"], 0.05);

  std::vector<std::string> edges;
  for (const Json& g : factweb::load_graph(factweb::graph_path(dir()))) {
    EXPECT_EQ(g["fact_id"], e["id"]);
    edges.push_back(json::get_str(g, "rel") + " " + json::get_str(g, "src") + " " +
                    json::get_str(g, "dst"));
  }
  // Entity names are lower-cased, and the file path is taken relative to the root. Each entity
  // gets an implemented_in edge to the file, Parser included despite its empty relation end. Every
  // edge carries the new entry's id as fact_id.
  EXPECT_EQ(edges, (std::vector<std::string>{
                       "related_to lexer tokens", "implemented_in parser etc/app.toml",
                       "implemented_in lexer etc/app.toml", "implemented_in tokens etc/app.toml"}));
}

TEST_F(Store, MalformedCandidateNeverAbortsTheBatch) {
  Json r = store(Json::array({
      Json{{"text", "Wrong types everywhere"},
           {"subject", "Parsing"},
           {"tags", {1, "ok", nullptr}},
           {"relations", {{{"src", 7}, {"dst", "B"}}, "loose", {{"src", "A"}, {"dst", {"B"}}}}},
           {"provenance", "forged"},
           {"supersedes", 12}},
      Json{{"text", "A well formed neighbour"}, {"relations", "not a list"}},
  }));
  // Both candidates are stored. Neither has a valid relation or a file path, so no edges are
  // written.
  EXPECT_EQ(r["added"], 2);
  EXPECT_EQ(r["edges"], 0);
  const Json e = only("Wrong types everywhere");
  EXPECT_EQ(e["tags"], (Json{"ok", "Parsing"}));
  // The forged provenance string is replaced by the default source. The numeric supersedes is
  // dropped, so no entry is retired.
  EXPECT_EQ(e["provenance"], (Json{{"source", "auto-local"}}));
  EXPECT_TRUE(e["supersedes"].is_null());
}

TEST_F(Store, AssociationTiesTheSixteenSmallestNewIds) {
  // A single new fact has nothing to associate with, so no association file is created.
  store(Json::array({Json{{"text", "Lonely fact"}}}));
  EXPECT_FALSE(pathx::exists(entrylog::assoc_path(dir())));
  Json many = Json::array();
  for (int i = 0; i < 20; ++i) many.push_back(Json{{"text", "Fact number " + std::to_string(i)}});
  Json r = store(many);
  std::vector<std::string> ids = r["_new_ids"];
  ASSERT_EQ(ids.size(), 20u);
  std::sort(ids.begin(), ids.end());
  ids.resize(16);
  const std::string assoc = testing::read_all(entrylog::assoc_path(dir()));
  EXPECT_EQ(text::count(assoc, "\n"), 1u);
  // Twenty new facts give one association line, whose "co" list is the sixteen ids that sort first
  // as strings.
  EXPECT_EQ(json::loads(text::strip(assoc))->at("co"), Json(ids));
}

// Reconciliation: the extractor's verdicts come from a canned completion.
class Reconcile : public Store {
 protected:
  // A URL is set so the extractor counts as present, but the llm_complete seam answers in its
  // place with verdicts_ and records each prompt. The setup then stores "Existing" at cosine 1.0
  // with salience 0.95.
  void SetUp() override {
    Store::SetUp();
    env_.set("OSTREL_LLM_URL", "http://127.0.0.1:9");
    engine_.seams.llm_complete = [this](std::string_view, std::string_view prompt, double timeout,
                                        int, const std::atomic<bool>*) {
      EXPECT_EQ(timeout, REFLECT_TIMEOUT_SEC);
      prompts_.emplace_back(prompt);
      return testing::completion(verdicts_);
    };
    vecs_["Existing"] = along(1.0);
    entry_id_ = store(Json::array({Json{{"text", "Existing"}, {"salience", 0.95}}}))["_new_ids"][0];
  }
  std::pair<Json, int> reconcile(Json cands) {
    return engine_.ingestor().reconcile_candidates("ws1", root_.path(), std::move(cands));
  }
  // Returns the value written by each set_salience line of the log, in order.
  std::vector<std::string> salience_records() const {
    std::vector<std::string> out;
    for (const std::string& line : text::splitlines(testing::read_all(log()))) {
      if (text::contains(line, "set_salience"))
        out.push_back(json::dumps(json::loads(line)->at("value")));
    }
    return out;
  }

  std::optional<std::string> verdicts_;
  std::vector<std::string> prompts_;
  std::string entry_id_;
};

// Below floor at 0.59 is not paired, while At floor at 0.6 is. Duplicate at 0.86 lies above the
// band, and Named already names what it supersedes, so one pair is sent. It is numbered 0 in the
// prompt though it is candidate 3, and "Update " still counts as an update.
TEST_F(Reconcile, PairsOnlyInTheSimilarityBand) {
  vecs_["At floor"] = along(0.6);
  vecs_["Below floor"] = along(0.59);
  vecs_["Duplicate"] = along(0.86);
  vecs_["Named"] = along(0.7);
  verdicts_ = R"([{"i": 0, "op": "Update "}])";
  auto [out, confirmed] = reconcile(
      Json::array({Json{{"text", "Below floor"}}, Json{{"text", "Duplicate"}},
                   Json{{"text", "Named"}, {"supersedes", "x"}}, Json{{"text", "At floor"}}}));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_TRUE(text::contains(prompts_[0], "\n\n0. NEW: At floor\n   EXISTING: Existing"));
  EXPECT_FALSE(text::contains(prompts_[0], "1. NEW"));
  EXPECT_EQ(confirmed, 0);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3]["supersedes"], entry_id_);
  EXPECT_EQ(out[2]["supersedes"], "x");
}

TEST_F(Reconcile, ConfirmationsDropCandidatesAndRaiseTheEntryOnce) {
  vecs_["Same thing"] = along(0.7);
  vecs_["Same thing again"] = along(0.75);
  vecs_["Other"] = along(0.8);
  verdicts_ =
      R"([{"i": 0, "op": "confirm"}, {"i": 1, "op": "confirm"}, {"i": "2", "op": "update"}])";
  auto [out, confirmed] = reconcile(Json::array(
      {Json{{"text", "Same thing"}}, Json{{"text", "Same thing again"}}, Json{{"text", "Other"}}}));
  // Each confirmation drops its candidate and writes a salience record. The first is 0.95 + 0.08
  // capped at 1.0, and the second stays 1.0.
  EXPECT_EQ(confirmed, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].contains("supersedes"));  // "i" given as text is no verdict
  EXPECT_EQ(salience_records(), (std::vector<std::string>{"1.0", "1.0"}));  // 0.95 + 0.08 capped
}

TEST_F(Reconcile, PassesThroughWithoutAWarmExtractorOrAReply) {
  vecs_["Update me"] = along(0.7);
  const Json cands = Json::array({Json{{"text", "Update me"}}});
  verdicts_ = std::nullopt;  // the extractor went away: every pair is separate
  // With no reply the candidates pass through unchanged. With no LLM URL no prompt is sent at all,
  // even though a verdict is ready.
  EXPECT_EQ(reconcile(cands), std::make_pair(cands, 0));
  env_.unset("OSTREL_LLM_URL");
  verdicts_ = R"([{"i": 0, "op": "update"}])";
  prompts_.clear();
  EXPECT_EQ(reconcile(cands), std::make_pair(cands, 0));
  EXPECT_TRUE(prompts_.empty());
}

}  // namespace
}  // namespace ostrel::engine
