// Explicit remember (single and batch), entry feedback and core memory edits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "engine/memops.hpp"
#include "engine/memops_world.hpp"
#include "prompts/wording.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::engine {
namespace {

using testing_world::MemopsTest;

// Each test reads entries back from the log through entry(), so it checks what ingestion actually
// stored and not only the report.
class WriteTest : public MemopsTest {
 protected:
  // Lexical duplicate checks: every text here stands on its own words.
  WriteTest() { w.engine.models().embedder = nullptr; }

  // Walks the loaded log without current_entries, so retired entries are found too. It returns the
  // first exact id match, or a JSON null when no entry matches.
  Json entry(const std::string& mem_dir, const std::string& id) {
    const auto all = entrylog::load_entries(entrylog::jsonl_path(mem_dir));
    for (const auto& e : *all) {
      if (json::get_str(e->json(), "id") == id) return e->json();
    }
    return nullptr;
  }
  // Shorthand for the world's own memory directory; user-scope entries must be looked up with
  // user() instead.
  Json entry(const std::string& id) { return entry(w.mem, id); }
  // The raw log text, used to count or find appended records and to compare the log byte for byte
  // before and after a call.
  std::string log() { return testing::read_all(entrylog::jsonl_path(w.mem)); }
};

// Only valid when something was added; a duplicate's report has no _new_ids.
std::string first_id(const Json& report) { return report["_new_ids"][0].get<std::string>(); }

// ---- Remember -------------------------------------------------------------------------------

TEST_F(WriteTest, RememberStoresTheExplicitFieldsThroughIngestion) {
  RememberFields f;
  f.text = "Run migrations before seeding. ";
  f.why = " seeding reads the new tables.";
  f.polarity = "AVOID";  // only "avoid" exactly counts
  // 80 characters in, and the provenance below expects only the first 64.
  f.model = std::string(80, 'm');
  // An integer detail is stored as the string "5".
  f.detail = 5;
  f.command = "make migrate";
  f.tags = Json::array({"db"});
  const Json report = w.engine.remember("ws1", w.root, f);
  EXPECT_EQ(report["added"], 1);
  const Json e = entry(first_id(report));
  // Text and why are trimmed, lose their trailing full stop and are joined with " — because ".
  EXPECT_EQ(e["text"], "Run migrations before seeding — because seeding reads the new tables");
  EXPECT_EQ(e["type"], "semantic");
  EXPECT_EQ(e["detail"], "5");
  EXPECT_EQ(e["command"], "make migrate");
  EXPECT_FALSE(e.contains("polarity"));
  // channel holds the workspace name given to remember ("ws1").
  EXPECT_EQ(json::dumps(e["provenance"]), json::dumps(Json{{"source", "agent-tool"},
                                                           {"domain", wording::capture_domain()},
                                                           {"model", std::string(64, 'm')},
                                                           {"channel", "ws1"}}));
  EXPECT_FALSE(json::get_bool(e, "pinned"));

  RememberFields blank_why;
  blank_why.text = "Keep lockfiles committed";
  // A why of only spaces still produces the joiner; only the prefix is checked, so what follows it
  // is not fixed here.
  blank_why.why = "   ";
  blank_why.polarity = "avoid";
  // An empty workspace name, so provenance gets no channel.
  const Json e2 = entry(first_id(w.engine.remember("", w.root, blank_why)));
  EXPECT_TRUE(json::get_str(e2, "text").starts_with("Keep lockfiles committed \u2014 because"));
  EXPECT_EQ(e2["polarity"], "avoid");
  EXPECT_FALSE(e2["provenance"].contains("channel"));  // no workspace name
}

// The subject matches after trimming and case folding and is replaced by "session:na:" plus
// today's date, the type becomes episodic, and scope user sends the entry to the user directory.
TEST_F(WriteTest, SessionGistBecomesADatedEpisodicSummary) {
  RememberFields f;
  f.text = "Today the parser rewrite landed";
  f.subject = "  SESSION-GIST ";
  f.tags = Json::array({"session-summary", "parser"});
  f.scope = "user";
  const Json report = w.engine.remember("", w.root, f);
  const Json e = entry(user(), first_id(report));
  // The YYYY-MM-DD part of the current ISO timestamp.
  const std::string today = scoring::isoformat(scoring::now_dt()).substr(0, 10);
  EXPECT_EQ(e["subject"], "session:na:" + today);
  EXPECT_EQ(e["type"], "episodic");
  // The session-summary tag was already supplied, so exactly one copy guards against it being
  // added twice.
  EXPECT_EQ(text::count(json::dumps(e["tags"]), "\"session-summary\""), 1u);
  EXPECT_NE(json::dumps(e["tags"]).find("\"parser\""), std::string::npos);
  EXPECT_FALSE(e["provenance"].contains("channel"));  // scope user
  // Nothing reached the workspace log.
  EXPECT_TRUE(current_ids(w.mem).empty());
}

TEST_F(WriteTest, RememberPinsTheEntryItAddedAndNothingForADuplicate) {
  RememberFields f;
  f.text = "Deploys go through the blue green switch";
  f.pinned = true;
  const std::string id = first_id(w.engine.remember("ws", w.root, f));
  EXPECT_TRUE(json::get_bool(entry(id), "pinned"));

  // The same text again is a lexical duplicate: nothing is added, so no pin record is written for
  // it.
  const Json dup = w.engine.remember("ws", w.root, f);
  EXPECT_EQ(dup["added"], 0);
  EXPECT_EQ(dup["skipped"], 1);
  EXPECT_FALSE(dup.contains("_new_ids"));
  EXPECT_EQ(text::count(log(), "\"pin\""), 1u);
}

TEST_F(WriteTest, RememberBatchReportsEachFactAndNormalisesSalience) {
  // Null and an empty array both give the same empty report.
  const Json none = w.engine.ops().remember_batch("ws", w.root, nullptr);
  EXPECT_EQ(json::dumps(none), R"({"ok": true, "ids": [], "added": 0, "skipped": 0})");
  EXPECT_EQ(json::dumps(w.engine.ops().remember_batch("ws", w.root, Json::array())),
            json::dumps(none));

  // Salience is clamped to [0.1, 1.0]. Numbers and trimmed numeric strings are read; zero, null,
  // words, arrays and NaN fall back to 0.7. For example 5 becomes 1.0, 0.01 becomes 0.1 and " 0.3
  // " becomes 0.3.
  struct Case {
    Json salience;
    double want;
  } cases[] = {
      {5, 1.0},
      {0.01, 0.1},
      {0, 0.7},
      {"high", 0.7},
      {" 0.3 ", 0.3},
      {nullptr, 0.7},
      {Json::array({1}), 0.7},
      {std::numeric_limits<double>::quiet_NaN(), 0.7},
  };
  // Distinct words keep the lexical duplicate check from merging these facts.
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  // A bare string and a whitespace-only text are both skipped, leaving null ids at positions 0 and
  // 1.
  Json facts = Json::array({"plain text", Json{{"text", "   "}}});
  for (size_t i = 0; i < std::size(cases); ++i) {
    facts.push_back(Json{{"text", std::string(words[i]) + " standalone remark"},
                         {"salience", cases[i].salience}});
  }
  // A truthy pinned value pins the entry, and a caller-supplied source does not replace agent-tool
  // in provenance.
  facts.push_back(Json{
      {"text", "pinned quebec romeo sierra"}, {"pinned", 1}, {"scope", ""}, {"source", "ignored"}});
  facts.push_back(Json{{"text", "pinned quebec romeo sierra"}});  // a duplicate
  const Json got = w.engine.remember_batch("ws", w.root, facts, "channel");
  EXPECT_EQ(got["ok"], true);
  // 8 salience cases plus the pinned fact make 9 added; the two leading facts and the duplicate
  // make 3 skipped.
  EXPECT_EQ(got["added"], std::size(cases) + 1);
  EXPECT_EQ(got["skipped"], 3);
  // ids line up with facts one for one, with null where a fact was skipped.
  ASSERT_EQ(got["ids"].size(), facts.size());
  EXPECT_TRUE(got["ids"][0].is_null());
  EXPECT_TRUE(got["ids"][1].is_null());
  EXPECT_TRUE(got["ids"].back().is_null());
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Offset by the two skipped facts at the front.
    const Json e = entry(got["ids"][i + 2].get<std::string>());
    EXPECT_DOUBLE_EQ(e["salience"].get<double>(), cases[i].want) << words[i];
  }
  // The pinned fact sits after the 2 skipped facts and the 8 cases, at index 10.
  const Json pinned = entry(got["ids"][std::size(cases) + 2].get<std::string>());
  EXPECT_TRUE(json::get_bool(pinned, "pinned"));
  EXPECT_EQ(pinned["provenance"]["source"], "agent-tool");
}

// ---- Feedback -------------------------------------------------------------------------------

TEST_F(WriteTest, FeedbackRefusesBadVerdictsUnknownIdsAndRetiredEntriesWithoutWriting) {
  // Ids are 12 characters long; an 8-character prefix resolves (see FeedbackAcceptsAUniquePrefix),
  // but 7 does not.
  put("aaaaaaaa0001", "current one");
  put("bbbbbbbb0001", "retired one");
  entrylog::append_invalidation(entrylog::jsonl_path(w.mem), "bbbbbbbb0001");
  // A snapshot of the log, so the end of the test can show that no refusal appended anything.
  const std::string before = log();
  // The verdict is checked before the id, so "nothing" with "nonsense" reports the verdict error.
  // The empty verdict is refused too.
  struct Case {
    const char* id;
    const char* verdict;
    const char* error;
  } cases[] = {
      {"nothing", "nonsense", "verdict must be helpful|wrong|stale"},
      {"aaaaaaaa0001", "", "verdict must be helpful|wrong|stale"},
      {"nothing", "helpful", "unknown id"},
      {"aaaaaaa", "helpful", "unknown id"},  // too short for a prefix
      {"bbbbbbbb0001", "stale", "not current"},
  };
  for (const Case& c : cases) {
    const Json r = w.engine.feedback("ws", w.root, c.id, c.verdict);
    EXPECT_EQ(json::dumps(r), json::dumps(Json{{"ok", false}, {"error", c.error}})) << c.id;
  }
  EXPECT_EQ(log(), before);
}

// Sets up helpful, stale, missing-salience and unreadable-salience entries plus one entry to
// retire.
TEST_F(WriteTest, FeedbackReinforcesRetiresOrDecays) {
  put("aaaaaaaa0001", "helpful one", "", Json{{"salience", 0.95}, {"code_changed", true}});
  // Built by hand because put() always goes through new_entry, which sets a salience.
  Json bare = entrylog::new_entry("no salience stored", "semantic");
  bare["id"] = "aaaaaaaa0002";
  bare.erase("salience");
  entrylog::append_entry(entrylog::jsonl_path(w.mem), bare);
  put("aaaaaaaa0003", "stale one", "", Json{{"salience", 0.6}});
  put("aaaaaaaa0004", "nearly gone", "", Json{{"salience", 0.08}});
  put("aaaaaaaa0005", "unreadable salience", "", Json{{"salience", "lots"}});
  put("aaaaaaaa0006", "wrong one");

  // Verdicts are trimmed and case-folded. Helpful adds 0.12 with a cap at 1.0 (0.95 becomes 1.0),
  // and a missing salience counts as 0.5 (0.5 + 0.12 = 0.62). Stale halves with a floor of 0.05:
  // 0.6 becomes 0.3, and 0.08 would give 0.04 but becomes 0.05. An unreadable salience counts as
  // 0.7, which halves to 0.35.
  struct Case {
    const char* ref;
    const char* verdict;
    const char* applied;
    double salience;
  } cases[] = {
      {"aaaaaaaa0001", " Helpful ", "reinforced", 1.0},
      {"aaaaaaaa0002", "helpful", "reinforced", 0.62},
      {"aaaaaaaa0003", "stale", "decayed", 0.3},
      {"aaaaaaaa0004", "STALE", "decayed", 0.05},
      {"aaaaaaaa0005", "stale", "decayed", 0.35},
  };
  for (const Case& c : cases) {
    const Json r = w.engine.feedback("ws", w.root, c.ref, c.verdict);
    EXPECT_EQ(json::dumps(r), json::dumps(Json{{"ok", true}, {"applied", c.applied}})) << c.ref;
    EXPECT_NEAR(entry(c.ref)["salience"].get<double>(), c.salience, 1e-12) << c.ref;
  }
  const Json helped = entry("aaaaaaaa0001");
  EXPECT_EQ(helped["use_count"], 1);
  // A helpful verdict clears code_changed and adds one to use_count.
  EXPECT_EQ(helped["code_changed"], false);
  EXPECT_NE(log().find("{\"feedback\": \"aaaaaaaa0001\", \"verdict\": \"helpful\", \"at\": "),
            std::string::npos);

  // wrong retires the entry through an invalidation attributed to feedback:wrong, and a second
  // verdict on it is refused.
  EXPECT_EQ(w.engine.feedback("ws", w.root, "aaaaaaaa0006", "wrong")["applied"], "retired");
  EXPECT_NE(log().find("\"by\": \"feedback:wrong\""), std::string::npos);
  const std::vector<std::string> ids = current_ids(w.mem);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "aaaaaaaa0006"), 0);
  EXPECT_EQ(w.engine.feedback("ws", w.root, "aaaaaaaa0006", "wrong")["error"], "not current");
}

// A verdict restarts the decay clock, so the decay owed since the salience was last
// written is charged before the verdict's own step.
TEST_F(WriteTest, FeedbackChargesTheDecayOwedSinceTheLastSalienceWrite) {
  const scoring::DateTime now = scoring::now_dt();
  // ISO timestamps this many days before a single now, shared by every case.
  auto ago = [&](double days) { return scoring::iso_days_ago(now, days); };
  const std::string jp = entrylog::jsonl_path(w.mem);
  struct Case {
    const char* id;
    const char* type;
    double created_days_ago;
    double written_days_ago;  // a salience record this long ago; < 0: none
    const char* verdict;
    double want;
  } cases[] = {
      // Semantic entries halve in 45 days: 0.8 -> 0.4, then the verdict.
      {"dddddddd0001", "semantic", 45, -1, "helpful", 0.4 + 0.12},
      {"dddddddd0002", "semantic", 45, -1, "stale", 0.4 * 0.5},
      // Decay counts from the last salience write, not from the entry's creation.
      {"dddddddd0003", "semantic", 400, 45, "helpful", 0.4 + 0.12},
      // Episodic entries halve in 10 days.
      {"dddddddd0004", "episodic", 20, -1, "helpful", 0.2 + 0.12},
      // Nothing owed: the step alone.
      {"dddddddd0005", "semantic", 0, -1, "helpful", 0.8 + 0.12},
  };
  for (const Case& c : cases) {
    put(c.id, std::string("owed decay ") + c.id, ago(c.created_days_ago),
        Json{{"salience", 0.8}, {"type", c.type}});
    if (c.written_days_ago >= 0) {
      // Written straight to the log; its "at" becomes the point decay counts from, instead of
      // created_at.
      entrylog::append_raw(
          jp, Json{{"set_salience", c.id}, {"value", 0.8}, {"at", ago(c.written_days_ago)}});
    }
  }
  // All entries exist before any verdict. The 1e-5 tolerance absorbs the decay of the seconds that
  // pass meanwhile.
  for (const Case& c : cases) {
    EXPECT_EQ(w.engine.feedback("ws", w.root, c.id, c.verdict)["ok"], true) << c.id;
    EXPECT_NEAR(entry(c.id)["salience"].get<double>(), c.want, 1e-5) << c.id;
  }
}

TEST_F(WriteTest, FeedbackAcceptsAUniquePrefix) {
  put("0f0f0f0f1234", "one entry");
  // The unique 8-character prefix resolves, and the feedback record names the full id.
  EXPECT_EQ(w.engine.feedback("ws", w.root, "0f0f0f0f", "stale")["ok"], true);
  EXPECT_NE(log().find("{\"feedback\": \"0f0f0f0f1234\""), std::string::npos);
}

// Verdicts on one entry from many threads each start from the salience the last wrote.
TEST_F(WriteTest, ConcurrentFeedbackStepsInTurn) {
  // Four stale halvings in turn from 1.0 give 1/16 = 0.0625. Two threads halving the same starting
  // value would leave at least 0.125.
  put("c0c0c0c0c0c0", "contended", "", Json{{"salience", 1.0}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { w.engine.feedback("ws", w.root, "c0c0c0c0c0c0", "stale"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_DOUBLE_EQ(entry("c0c0c0c0c0c0")["salience"].get<double>(), 0.0625);
  EXPECT_EQ(text::count(log(), "\"verdict\": \"stale\""), 4u);
}

// ---- Core memory ----------------------------------------------------------------------------

TEST_F(WriteTest, EditCoreReplacesTheScopesCoreTextWhole) {
  // A fresh root, so the channel scope directory does not exist until edit_core creates it.
  testing::TempDir fresh;
  const std::string root = fresh.path();
  const std::string chan = entrylog::scope_dir("ws", root, "channel");
  EXPECT_FALSE(pathx::exists(chan));
  // With no scope given, the channel core is written verbatim, including UTF-8 and the missing
  // final newline.
  w.engine.ops().edit_core("ws", root, "Süße Grüße\nno final line feed");
  EXPECT_EQ(testing::read_all(entrylog::core_path(chan)), "Süße Grüße\nno final line feed");
  EXPECT_EQ(entrylog::read_core(chan), "Süße Grüße\nno final line feed");

  // The user scope leaves the channel core untouched.
  w.engine.edit_core("ws", root, "the user's core", "user");
  EXPECT_EQ(entrylog::read_core(user()), "the user's core");
  EXPECT_EQ(entrylog::read_core(chan), "Süße Grüße\nno final line feed");

  // Empty text still leaves the core file in place, with empty contents.
  w.engine.ops().edit_core("ws", root, "");
  EXPECT_TRUE(pathx::exists(entrylog::core_path(chan)));
  EXPECT_EQ(entrylog::read_core(chan), "");

  // Path-escaping workspace names and scopes are refused before anything is written.
  EXPECT_THROW(w.engine.ops().edit_core("../x", root, "t"), std::invalid_argument);
  EXPECT_THROW(w.engine.edit_core("ws", root, "t", "../up"), std::invalid_argument);

  testing::TempDir blocked;
  // A plain file where the .ostrel directory belongs makes directory creation fail with a
  // system_error.
  testing::write_all(blocked.file(".ostrel"), "a plain file where a directory belongs");
  EXPECT_THROW(w.engine.ops().edit_core("ws", blocked.path(), "t"), std::system_error);
}

}  // namespace
}  // namespace ostrel::engine
