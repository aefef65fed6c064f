// Public copies, briefing, entry detail, subject history and related entries.
#include "engine/lookups.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/memops_world.hpp"
#include "scoring/scoring.hpp"
#include "stores/factweb.hpp"

namespace ostrel::lookups {
namespace {

using engine::testing_world::MemopsTest;
using LookupsTest = MemopsTest;

// An ISO time `days` before now, as entries store it.
std::string days_ago(double days) { return scoring::iso_days_ago(scoring::now_dt(), days); }

// Expected briefing and section lines are built with the same formatter, at the current time, that
// the code under test uses.
std::string line_of(const Json& e) { return scoring::fmt_retrieval_entry(e, scoring::now_dt()); }

// Returns the first loaded entry with this exact id, or a null Json. It rereads the log each time.
Json loaded(const std::string& mem_dir, const std::string& id) {
  const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(mem_dir));
  for (const auto& e : *all) {
    if (json::get_str(e->json(), "id") == id) return e->json();
  }
  return nullptr;
}

TEST(PublicEntry, DropsAnnotationsAndKeepsKeyOrder) {
  // Only top-level keys that begin with an underscore go. The nested "_k" and the key "b_" stay.
  Json e = json::loads(R"j({"_dir": "/m", "z": 1, "b_": 2, "_": 3, "a": {"_k": 4}})j").value();
  EXPECT_EQ(json::dumps(public_entry(e)), R"j({"z": 1, "b_": 2, "a": {"_k": 4}})j");
  EXPECT_EQ(e.size(), 5u);  // the entry itself is left alone
  // When every key is an annotation, the result is an empty object, not null.
  EXPECT_EQ(public_entry(json::loads(R"j({"_a": 1, "_": 2})j").value()), Json::object());
}

// ---- Briefing -------------------------------------------------------------------------------

TEST_F(LookupsTest, BriefingOfAnEmptyWorkspaceRecordsNothing) {
  // An empty workspace gives an empty block and n 0.
  EXPECT_EQ(json::dumps(briefing(w.engine, "ws", w.root)), R"j({"block": "", "n": 0})j");
  // The core file is shown without its leading and trailing blank lines. It does not count toward
  // n, which counts entries only.
  fsx::write_file_atomic(entrylog::core_path(w.mem), "\n# Core\nUse tabs.\n\n");
  EXPECT_EQ(json::dumps(briefing(w.engine, "ws", w.root)),
            R"j({"block": "# Core\nUse tabs.", "n": 0})j");
  // A briefing that shows no entries writes neither a uses file nor an injection record.
  EXPECT_FALSE(std::filesystem::exists(entrylog::uses_path(w.mem)));
  EXPECT_FALSE(std::filesystem::exists(engine::Retriever::injected_path(w.root)));
}

TEST_F(LookupsTest, BriefingSectionsSelectOrderAndRecordWhatTheyShow) {
  const std::string fresh = days_ago(1);
  // A pinned entry with polarity "avoid" still lands under the rules, not under the warnings.
  std::vector<Json> rules = {
      put("rule-a", "always run make", fresh, {{"pinned", true}}),
      put("rule-b", "pinned warning stays a rule", fresh,
          {{"pinned", true}, {"polarity", "avoid"}}),
  };
  // Eleven warnings: the weakest drops out of the warnings and shows under recent.
  std::vector<Json> warnings;
  for (int i = 0; i < 11; ++i) {
    // Salience runs 0.9, 0.85, … down to 0.4 for warn-10, which is the one left out of the ten
    // warnings.
    warnings.push_back(put("warn-" + std::to_string(i), "do not " + std::to_string(i), fresh,
                           {{"polarity", "avoid"}, {"salience", 0.9 - i * 0.05}}));
  }
  Json earlier = put("recent-early", "equal salience, earlier", days_ago(3), {{"salience", 0.6}});
  Json later = put("recent-late", "equal salience, later", days_ago(2), {{"salience", 0.6}});
  Json top = put("recent-top", "most salient", days_ago(5), {{"salience", 0.95}});
  // The expectations place it below the 0.6 entries and above warn-10's 0.4.
  Json plain = put("recent-plain", "no salience", days_ago(4));
  plain.erase("salience");
  entrylog::append_entry(entrylog::jsonl_path(w.mem), plain);  // ranks as 0.5
  put("old", "too old to be recent", days_ago(20), {{"salience", 1.0}});
  // A null created_at keeps the entry out of the recent section.
  Json undated = put("undated", "no creation time", "");
  undated["created_at"] = nullptr;
  entrylog::append_entry(entrylog::jsonl_path(w.mem), undated);

  const Json reply = briefing(w.engine, "ws", w.root, "agent-1");
  std::vector<std::string> want_ids;
  // Each section appends its ids to want_ids in the order its lines appear. That order is then
  // what the uses and injection records must follow.
  auto section = [&](const std::string& title, const std::vector<Json>& list) {
    std::string s = title;
    for (const Json& e : list) {
      s += "\n" + line_of(loaded(w.mem, json::get_str(e, "id")));
      want_ids.push_back(json::get_str(e, "id"));
    }
    return s;
  };
  // One statement each: the sections add their ids in block order.
  std::string want = section("## Always-true rules (pinned)", rules) + "\n\n";
  want += section("## Active warnings \u2014 do NOT repeat these",
                  std::vector<Json>(warnings.begin(), warnings.begin() + 10));
  want += "\n\n" + section("## Recent (last 14 days, most important first)",
                           {top, later, earlier, plain, warnings[10]});
  EXPECT_EQ(reply["block"], want);
  // n is 2 rules + 10 warnings + 5 recent = 17.
  EXPECT_EQ(reply["n"], 17);

  // Uses of every shown entry; one injection line with the first 16 ids in block order.
  const std::vector<Json> uses = lines_of(entrylog::uses_path(w.mem));
  std::vector<std::string> used;
  for (const Json& u : uses) {
    // A uses record holds either one id or an array of ids. Both forms are flattened here.
    for (const Json& id : u["use"].is_array() ? u["use"] : Json::array({u["use"]})) {
      used.push_back(id.get<std::string>());
    }
  }
  EXPECT_EQ(used, want_ids);
  const std::vector<Json> injected = lines_of(engine::Retriever::injected_path(w.root));
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0]["ws"], "ws");
  // The injection record holds only the first 16 of the 17 ids, in block order.
  EXPECT_EQ(injected[0]["ids"],
            Json(std::vector<std::string>(want_ids.begin(), want_ids.begin() + 16)));
}

TEST_F(LookupsTest, BriefingBudgetEndsASectionButNotTheNext) {
  const std::string fresh = days_ago(1);
  Json small_rule = put("rule", "short", fresh, {{"pinned", true}});
  put("warn-long", std::string(300, 'x'), fresh, {{"polarity", "avoid"}, {"salience", 0.9}});
  put("warn-short", "tiny", fresh, {{"polarity", "avoid"}, {"salience", 0.1}});
  Json recent = put("recent", "fits", fresh);
  // The budget is the code-point length of the rule and recent lines plus 2. For example, lines of
  // 40 and 30 give 72, which leaves no room for the 300-character warning.
  const int64_t budget = static_cast<int64_t>(text::cp_len(line_of(loaded(w.mem, "rule"))) +
                                              text::cp_len(line_of(loaded(w.mem, "recent"))) + 2);

  const Json reply = briefing(w.engine, "ws", w.root, "", budget);
  // The long warning stops the warnings (the short one is not tried) and, being among
  // the kept warnings, never shows under recent.
  EXPECT_EQ(reply["block"], "## Always-true rules (pinned)\n" + line_of(loaded(w.mem, "rule")) +
                                "\n\n## Recent (last 14 days, most important first)\n" +
                                line_of(loaded(w.mem, "recent")));
  // Only the rule and the recent entry are counted.
  EXPECT_EQ(reply["n"], 2);
  // Budget 0 means the default: everything fits.
  EXPECT_EQ(briefing(w.engine, "ws", w.root, "", 0)["n"], 4);
}

// ---- Entry detail ---------------------------------------------------------------------------

TEST_F(LookupsTest, GetEntryWalksVersionsNearestFirstAndFindsTheSuccessor) {
  // v0 <- v1 <- ... <- v9, each retiring its predecessor.
  for (int i = 0; i < 10; ++i) {
    // Each version from 1 on supersedes the one before it, so each entry retires its predecessor.
    put("version-" + std::to_string(i), "text " + std::to_string(i),
        "2025-01-0" + std::to_string(i) + "T00:00:00+00:00",
        i == 0 ? Json::object() : Json{{"supersedes", "version-" + std::to_string(i - 1)}});
  }
  const Json latest = get_entry(w.engine, "ws", w.root, "version-9");
  // version-9 has nine predecessors, but the history holds eight, nearest first: version-8 down to
  // version-1.
  ASSERT_EQ(latest["supersedes_history"].size(), 8u);
  // Each history item's valid_to is the valid_from of the version that retired it.
  EXPECT_EQ(json::dumps(latest["supersedes_history"][0]),
            R"j({"id": "version-8", "text": "text 8", "valid_from": "2025-01-08T00:00:00+00:00", )j"
            R"j("valid_to": "2025-01-09T00:00:00+00:00"})j");
  EXPECT_EQ(latest["supersedes_history"][7]["id"], "version-1");
  EXPECT_EQ(latest["superseded_by"], nullptr);
  EXPECT_EQ(latest["related"], Json::array());
  EXPECT_EQ(latest["entry"], public_entry(loaded(w.mem, "version-9")));

  // A retired entry by unique prefix: its own retirement and its successor.
  const Json middle = get_entry(w.engine, "ws", w.root, " version-4 ");
  EXPECT_EQ(middle["entry"]["valid_to"], "2025-01-05T00:00:00+00:00");
  EXPECT_EQ(middle["superseded_by"], "version-5");
  EXPECT_EQ(middle["supersedes_history"].size(), 4u);

  // "version" has 7 characters and is a prefix of all ten ids, and "versio" is shorter still. Both
  // fail, like blank input and an id that does not exist.
  for (const char* bad : {"", "   ", "version", "versio", "no-such-entry"}) {
    EXPECT_EQ(json::dumps(get_entry(w.engine, "ws", w.root, bad)), R"j({"error": "unknown id"})j")
        << bad;
  }
}

TEST_F(LookupsTest, GetEntryEndsItsWalkAtCyclesAndMissingPredecessors) {
  put("newer", "newer", "", {{"supersedes", "older"}});
  // From "newer", the walk reaches "older", which points back to "newer". The walk stops there
  // instead of looping, so the history has one item.
  put("older", "older", "", {{"supersedes", "newer"}});  // a cycle back to the start
  put("orphan", "orphan", "", {{"supersedes", "compacted-away"}});
  // Two entries both supersede "orphan". superseded_by reports the first one in log order.
  put("first-claim", "one", "", {{"supersedes", "orphan"}});
  put("second-claim", "two", "", {{"supersedes", "orphan"}});

  const Json cyc = get_entry(w.engine, "ws", w.root, "newer");
  ASSERT_EQ(cyc["supersedes_history"].size(), 1u);
  EXPECT_EQ(cyc["supersedes_history"][0]["id"], "older");
  const Json orphan = get_entry(w.engine, "ws", w.root, "orphan");
  EXPECT_EQ(orphan["supersedes_history"], Json::array());
  EXPECT_EQ(orphan["superseded_by"], "first-claim");
}

TEST_F(LookupsTest, GetEntryRelatedAreTheTopThreeCoUsedThatAreStillCurrent) {
  for (const char* id : {"subject", "often", "sometimes", "retired", "rarely", "unrelated"}) {
    put(id, std::string("text of ") + id);
  }
  entrylog::append_invalidation(entrylog::jsonl_path(w.mem), "retired");
  const std::string assoc = entrylog::assoc_path(w.mem);
  auto co = [&](std::vector<std::string> ids, int times) {
    for (int i = 0; i < times; ++i) entrylog::append_assoc(assoc, ids);
  };
  // Co-use counts for the subject: often 5, retired 4, sometimes 3, rarely 1.
  co({"often", "subject"}, 5);  // counted whichever side holds the id
  co({"subject", "retired"}, 4);
  co({"sometimes", "subject"}, 3);
  co({"rarely", "subject"}, 1);
  co({"often", "unrelated"}, 9);  // does not involve the subject

  // The top three by count are often, retired and sometimes. "retired" is dropped afterwards as
  // not current, so only two remain and "rarely" never moves up.
  EXPECT_EQ(json::dumps(get_entry(w.engine, "ws", w.root, "subject")["related"]),
            R"j([{"id": "often", "text": "text of often"}, )j"
            R"j({"id": "sometimes", "text": "text of sometimes"}])j");

  // An unreadable association file costs only the related list.
  std::filesystem::remove(assoc);
  // A directory at the association path cannot be read as a file. get_entry still returns the
  // entry and only loses the related list.
  std::filesystem::create_directory(assoc);
  const Json reply = get_entry(w.engine, "ws", w.root, "subject");
  EXPECT_EQ(reply["related"], Json::array());
  EXPECT_EQ(reply["entry"]["id"], "subject");
}

// ---- Subject history ------------------------------------------------------------------------

TEST_F(LookupsTest, SubjectHistoryListsEveryVersionOldestFirst) {
  // Subjects match after trimming and case folding. "Auth flow", "auth FLOW", " auth flow " and
  // the user directory's "AUTH flow" all count, while "deploy" does not.
  put("v1", "first take", "2025-01-01T10:00:00+00:00", {{"subject", "Auth flow"}});
  put("v2", "second take", "2025-01-02T10:00:00+00:00",
      {{"subject", "auth FLOW"}, {"supersedes", "v1"}});
  put("v3", "  current take ", "2025-01-03T10:00:00+00:00",
      {{"subject", " auth flow "}, {"supersedes", "v2"}, {"_dir", "dropped"}});
  Json undated = put("v0", "undated", "", {{"subject", "auth flow"}});
  // With no valid_from, v0 shows an empty start date and sorts before every dated version.
  undated.erase("valid_from");
  undated["created_at"] = "2024-12-31T00:00:00+00:00";
  entrylog::append_entry(entrylog::jsonl_path(w.mem), undated);
  // Entries from the user directory join the workspace's history.
  put_in(user(), "u1", "user-level view", "2025-01-02T12:00:00+00:00", {{"subject", "AUTH flow"}});
  put("other", "another subject", "2025-01-02T00:00:00+00:00", {{"subject", "deploy"}});

  const Json reply = subject_history(w.engine, "ws", w.root, "  Auth Flow");
  // Lines are ordered by valid_from, oldest first: v2 at 10:00 comes before u1 at 12:00 on the
  // same day. Entries that are not retired are marked CURRENT, and v3's text is trimmed. The
  // heading quotes the subject as given, untrimmed.
  EXPECT_EQ(reply["block"],
            "## Evolution of '  Auth Flow'\n"
            "\u25B8 [ \u2192 now] undated [m:v0]  \u2190 CURRENT\n"
            "\u25B8 [2025-01-01 \u2192 2025-01-02] first take [m:v1]\n"
            "\u25B8 [2025-01-02 \u2192 2025-01-03] second take [m:v2]\n"
            "\u25B8 [2025-01-02 \u2192 now] user-level view [m:u1]  \u2190 CURRENT\n"
            "\u25B8 [2025-01-03 \u2192 now] current take [m:v3]  \u2190 CURRENT");
  EXPECT_EQ(reply["n"], 5);
  ASSERT_EQ(reply["entries"].size(), 5u);
  // The returned entries are public copies in the same order, so v3's "_dir" annotation is gone.
  EXPECT_EQ(reply["entries"][4], public_entry(loaded(w.mem, "v3")));

  // A subject that is only whitespace is an error rather than a search.
  EXPECT_EQ(json::dumps(subject_history(w.engine, "ws", w.root, " \t")),
            R"j({"error": "empty subject"})j");
  EXPECT_EQ(json::dumps(subject_history(w.engine, "ws", w.root, "nothing")),
            R"j({"block": "(no entries with subject 'nothing')", "n": 0, "entries": []})j");
}

TEST_F(LookupsTest, SubjectHistoryQuotesTheSubjectAsPythonReprDoes) {
  // The only stored subject is "x", so every case but the last finds nothing, and the block shows
  // only the quoted subject.
  put("s", "text", "2025-01-01T00:00:00+00:00", {{"subject", "x"}});
  struct Case {
    std::string subject;
    std::string quoted;
  } cases[] = {
      {"plain text", "'plain text'"},
      {"it's", "\"it's\""},                    // a single quote: double quotes
      {"say \"hi\"", "'say \"hi\"'"},          // double quotes only: single quotes
      {"it's \"both\"", "'it\\'s \"both\"'"},  // both: single quotes, escaped
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
      {"bell\x07", "'bell\\x07'"},
      {"caf\u00e9 \u2192", "'caf\u00e9 \u2192'"},  // printable non-ASCII stays
      {"nbsp\u00a0zw\u200b", "'nbsp\\xa0zw\\u200b'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subject_history(w.engine, "ws", w.root, c.subject)["block"],
              "(no entries with subject " + c.quoted + ")")
        << c.subject;
  }
  // " X " matches the stored "x" after trimming and case folding. The heading still shows it
  // exactly as typed.
  EXPECT_EQ(text::splitlines(
                subject_history(w.engine, "ws", w.root, " X ")["block"].get<std::string>())[0],
            "## Evolution of ' X '");
}

// ---- Entries of older clients ----------------------------------------------------------------

TEST_F(LookupsTest, EntriesWithoutAnIdAreSkippedByEveryTool) {
  // What an older client wrote: a whole entry, no id.
  testing::write_all(entrylog::jsonl_path(w.mem),
                     R"j({"type": "semantic", "text": "legacy rule", "created_at": ")j" +
                         days_ago(1) +
                         R"j(", "pinned": true, "polarity": "avoid", "subject": "legacy", )j"
                         R"j("files": ["./src/legacy.py"]})j"
                         "\n");
  // An entry without an id appears in no view, even though it is pinned, a warning, recent, and
  // tied to a subject and a file.
  EXPECT_EQ(json::dumps(briefing(w.engine, "ws", w.root)), R"j({"block": "", "n": 0})j");
  EXPECT_EQ(subject_history(w.engine, "ws", w.root, "legacy")["n"], 0);
  EXPECT_EQ(recap(w.engine, "ws", w.root, "7d")["new"], 0);
  EXPECT_EQ(timeline(w.engine, "ws", w.root)["n"], 0);
  EXPECT_EQ(timeline(w.engine, "ws", w.root, {.query = "legacy"})["n"], 0);
  EXPECT_EQ(file_brief(w.engine, "ws", w.root, "legacy.py")["memories"], 0);
}

// ---- Related entries ------------------------------------------------------------------------

TEST_F(LookupsTest, RelatedFollowsTheGraphAndOrdersBySalience) {
  const std::string graph = factweb::graph_path(w.mem);
  // kafka -f1- broker -f2- zookeeper -f3- ensemble; a separate island -f4-.
  factweb::append_edge(graph, factweb::new_edge("kafka", "uses", "broker", "f1"));
  factweb::append_edge(graph, factweb::new_edge("broker", "uses", "zookeeper", "f2"));
  factweb::append_edge(graph, factweb::new_edge("zookeeper", "has", "ensemble", "f3"));
  factweb::append_edge(graph, factweb::new_edge("island", "has", "palm", "f4"));
  put("f1", "kafka runs on the broker", "", {{"salience", 0.4}});
  // The salience comes from put's defaults.
  put("f2", "the broker needs zookeeper", "");  // salience 0.7 from new_entry
  put("f3", "zookeeper runs an ensemble", "", {{"salience", 0.9}});
  put("f4", "the island has a palm", "", {{"salience", 1.0}});
  // f5 has no salience and appears in no edge.
  Json unsalient = put("f5", "unsalient", "");
  unsalient.erase("salience");
  entrylog::append_entry(entrylog::jsonl_path(w.mem), unsalient);

  const auto [hop1, hop2] =
      w.engine.retriever().graph_related_ids(w.root, "project", "where does kafka run");
  // The query names kafka. f1 and f2 are the first hop and f3 is the second, while the island's f4
  // is out of reach.
  ASSERT_EQ(hop1, (std::set<std::string>{"f1", "f2"}));
  ASSERT_EQ(hop2, (std::set<std::string>{"f3"}));

  const Json reply = related(w.engine, "ws", w.root, "where does kafka run");
  ASSERT_EQ(reply["n"], 3);
  std::vector<std::pair<std::string, int>> got;
  for (const Json& e : reply["entries"]) {
    got.emplace_back(e["id"].get<std::string>(), e["hop"].get<int>());
    for (const auto& [k, v] : e.items()) EXPECT_FALSE(k.starts_with('_')) << k;
    EXPECT_EQ(e.items().begin().key(), "id");
  }
  // Results are ordered by salience, not by hop: f3 0.9, f2 0.7, f1 0.4. Each result starts with
  // "id" and has no underscore keys.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"f3", 2}, {"f2", 1}, {"f1", 1}}));

  EXPECT_EQ(related(w.engine, "ws", w.root, "kafka", 2)["n"], 2);
  // Limit 0 stops after the first entry walked (f4, unrelated): nothing.
  EXPECT_EQ(json::dumps(related(w.engine, "ws", w.root, "kafka", 0)),
            R"j({"entries": [], "n": 0})j");
  // An empty query finds nothing and returns an empty result rather than an error.
  EXPECT_EQ(json::dumps(related(w.engine, "ws", w.root, "")), R"j({"entries": [], "n": 0})j");
  // Links to retired entries only: nothing.
  entrylog::append_invalidation(entrylog::jsonl_path(w.mem), "f4");
  // With f4 retired, the only fact reached by "palm island" is gone, so related finds nothing.
  EXPECT_EQ(related(w.engine, "ws", w.root, "palm island")["n"], 0);
}

}  // namespace
}  // namespace ostrel::lookups
