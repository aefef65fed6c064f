// Lookup by id, pin and forget, listing, search, whole-memory listing and statistics.
#include "engine/memops.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/fsx.hpp"
#include "engine/memops_world.hpp"
#include "scoring/scoring.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {
namespace {

using testing_world::MemopsTest;

// An old timestamp, used where recency should add nothing to a score.
constexpr const char* kOld = "2000-01-01T00:00:00+00:00";

// ---- Lookup, pin, forget --------------------------------------------------------------------

TEST_F(MemopsTest, ResolveIdTakesExactIdsAndUniquePrefixesOfEightOrMore) {
  // The cases below cover trimming, the minimum prefix length, ambiguous prefixes, the same id in
  // two directories, and retired entries.
  put("abcdef123456", "one");
  put("abcdef12ffff", "two");  // shares 8 characters with the first
  put("99887766aaaa", "three");
  // The same id in the user directory counts as one match, not as an ambiguity.
  put_in(user(), "99887766aaaa", "three again");  // in both directories: one match
  put_in(user(), "5555", "short");                // exact in user, prefix of a project id
  put("5555aaaabbbb", "longer");
  put("77776666aaaa", "retired");
  // The invalidation retires the entry, yet resolve_id and find_dir are expected to still see it.
  entrylog::append_invalidation(entrylog::jsonl_path(w.mem), "77776666aaaa");

  struct Case {
    const char* ref;
    std::optional<std::string> want;
  } cases[] = {
      {"  abcdef123456 ", "abcdef123456"},  // exact, trimmed
      {"   ", std::nullopt},
      {"abcdef1", std::nullopt},   // 7 characters: exact only
      {"abcdef12", std::nullopt},  // two ids share it
      {"abcdef12f", "abcdef12ffff"},
      {"9988776", std::nullopt},
      {"99887766", "99887766aaaa"},  // same id in both directories
      {"5555", "5555"},              // exact in user wins over the project prefix
      {"77776666", "77776666aaaa"},  // retired entries still resolve
      {"nothing-here", std::nullopt},
  };
  // Each ref must resolve the same under "ws" and "other", so the workspace name does not change
  // these lookups.
  for (const Case& c : cases) {
    EXPECT_EQ(w.engine.ops().resolve_id("ws", w.root, c.ref), c.want) << c.ref;
    EXPECT_EQ(w.engine.ops().resolve_id("other", w.root, c.ref), c.want) << c.ref;
  }
  // find_dir returns the directory holding an exact id, preferring the project directory when both
  // have it. A prefix gives nullopt.
  EXPECT_EQ(w.engine.ops().find_dir("ws", w.root, "99887766aaaa"), w.mem);
  EXPECT_EQ(w.engine.ops().find_dir("ws", w.root, "5555"), user());
  EXPECT_EQ(w.engine.ops().find_dir("ws", w.root, "77776666aaaa"), w.mem);
  EXPECT_EQ(w.engine.ops().find_dir("ws", w.root, "99887766"), std::nullopt);
  // Auto feedback finds directories through the same lookup.
  EXPECT_EQ(w.engine.retriever().hooks.find_dir("ws", w.root, "5555"), user());
}

// Pin and forget given a prefix must both return false and leave the entry log untouched.
TEST_F(MemopsTest, PinAndForgetActOnExactIdsOnly) {
  put("abcdef123456", "one");
  const std::string jp = entrylog::jsonl_path(w.mem);
  const std::string before = testing::read_all(jp);
  EXPECT_FALSE(w.engine.ops().pin("ws", w.root, "abcdef12"));
  EXPECT_FALSE(w.engine.forget("ws", w.root, "abcdef12"));
  EXPECT_EQ(testing::read_all(jp), before);

  // Reads the pinned flag of the first loaded entry after each change.
  auto pinned = [&] {
    const auto all = entrylog::load_entries(jp);
    return json::get_bool(all->front()->json(), "pinned");
  };
  EXPECT_TRUE(w.engine.ops().pin("ws", w.root, "abcdef123456"));
  EXPECT_TRUE(pinned());
  EXPECT_TRUE(w.engine.pin("ws", w.root, "abcdef123456", false));
  EXPECT_FALSE(pinned());

  // Forgetting leaves no current ids.
  EXPECT_TRUE(w.engine.forget("ws", w.root, "abcdef123456"));
  EXPECT_TRUE(current_ids(w.mem).empty());
  // Forgetting a retired entry appends another invalidation.
  EXPECT_TRUE(w.engine.forget("ws", w.root, "abcdef123456"));
  EXPECT_EQ(text::count(testing::read_all(jp), "\"invalidate\""), 2u);
}

// ---- Listing --------------------------------------------------------------------------------

TEST_F(MemopsTest, ListEntriesIsNewestFirstWithStableTiesAndOptionalScope) {
  // These two entries share a timestamp, and the listing keeps them in insertion order.
  put("a00000000001", "tie one", "2026-01-02T00:00:00+00:00");
  put("a00000000002", "tie two", "2026-01-02T00:00:00+00:00");
  // put returns the written entry, so it can be edited and appended again as a later record for
  // the same id.
  Json no_from = put("a00000000003", "created only", "2026-03-01T00:00:00+00:00");
  Json none = put("a00000000004", "no times", "");
  put_in(user(), "u00000000001", "user entry", "2026-02-01T00:00:00+00:00");
  // Rewrite two entries' times in place: one without valid_from, one without either.
  no_from.erase("valid_from");
  entrylog::append_entry(entrylog::jsonl_path(w.mem), no_from);
  none.erase("valid_from");
  none.erase("created_at");
  entrylog::append_entry(entrylog::jsonl_path(w.mem), none);

  const Json all = w.engine.ops().list_entries("ws", w.root);
  // With valid_from gone, the entry sorts by created_at, ahead of the user entry. The entry with
  // neither time sorts last.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"a00000000003", "u00000000001", "a00000000001",
                                                   "a00000000002", "a00000000004"}));
  EXPECT_EQ(all[1]["_scope"], "user");
  EXPECT_EQ(all[0]["_scope"], "project");
  EXPECT_EQ(ids_of(w.engine.ops().list_entries("ws", w.root, "user")),
            std::vector<std::string>{"u00000000001"});
  // An unknown scope yields an empty listing.
  EXPECT_TRUE(w.engine.ops().list_entries("ws", w.root, "nowhere").empty());

  // all_memory: the same order, tagged by directory; at a tie the project entry first.
  put_in(user(), "a00000000001", "same id in user", "2026-01-02T00:00:00+00:00");
  const Json mem = w.engine.all_memory(w.root);
  EXPECT_EQ(ids_of(mem),
            (std::vector<std::string>{"a00000000003", "u00000000001", "a00000000001",
                                      "a00000000002", "a00000000001", "a00000000004"}));
  EXPECT_EQ(mem[2]["_source"], "project");
  // _source and _kind both mark the user copy, which follows the project copy at the tie.
  EXPECT_EQ(mem[4]["_source"], "user");
  EXPECT_EQ(mem[4]["_kind"], "user");
}

// ---- Search ---------------------------------------------------------------------------------

TEST_F(MemopsTest, SearchFiltersSelectByTypeTagsPolarityScopeAndFile) {
  // The first entry has no type. The kind filter below treats it as semantic.
  put("f00000000001", "no type", kOld, Json{{"files", {"src/App.py"}}});
  put("f00000000002", "procedure", kOld,
      Json{{"type", "procedural"}, {"tags", {"Straße"}}, {"polarity", "avoid"}});
  put("f00000000003", "other file", kOld, Json{{"files", {"docs/readme.md"}}});
  const EntryList entries = w.engine.retriever().load_all(w.root, "project").entries;
  // Applies the filters to preloaded entries and returns the ids in result order.
  auto ids = [&](const SearchFilters& f) {
    std::vector<std::string> out;
    for (const auto& e : MemoryOps::apply_search_filters(entries, f))
      out.push_back(json::get_str(e->json(), "id"));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"f00000000001", "f00000000002", "f00000000003"}));
  EXPECT_EQ(ids({.kind = "semantic"}), (V{"f00000000001", "f00000000003"}));
  // "STRASSE" matches "Straße", so tag comparison folds case, including ß to ss.
  EXPECT_EQ(ids({.tags = Json::array({"STRASSE"})}), V{"f00000000002"});
  EXPECT_EQ(ids({.tags = "strasse"}), V{"f00000000002"});  // one text is one tag
  EXPECT_EQ(ids({.polarity = "avoid"}), V{"f00000000002"});
  EXPECT_EQ(ids({.scope = "user"}), V{});
  // A file filter matches on the same base name, ignoring case, or on a substring of the path.
  EXPECT_EQ(ids({.file = "lib/app.py"}), V{"f00000000001"});  // same base name
  EXPECT_EQ(ids({.file = "src"}), V{"f00000000001"});
  // A trailing slash leaves no base name, so only substring matching applies.
  EXPECT_EQ(ids({.file = "src/"}), V{"f00000000001"});  // no base name: substring only
  EXPECT_EQ(ids({.file = "lib/"}), V{});
  // Filters combine: both must hold.
  EXPECT_EQ(ids({.kind = "procedural", .file = "src"}), V{});
}

TEST_F(MemopsTest, SearchWithoutEmbedderRanksByWordOverlapRaisedByTheGraph) {
  // Without an embedder, similarity comes from word overlap.
  w.engine.models().embedder = nullptr;
  // Equal salience on every entry, so only similarity and the graph separate the scores.
  const Json sal{{"salience", 0.5}};
  put("g0000000000a", "alpha bravo charlie delta echo foxtrot golf hotel india", kOld, sal);
  put("g0000000000c", "alpha bravo", kOld, sal);
  put("g0000000000d", "juliet", kOld, sal);
  const std::string gp = factweb::graph_path(w.mem);
  // The edges form a chain from "parser" through "lexer" and "grammar". Entry a is one hop from
  // the query's "parser" and entry c is the second hop.
  factweb::append_edge(gp, factweb::new_edge("parser", "uses", "lexer", "g0000000000a"));
  factweb::append_edge(gp, factweb::new_edge("lexer", "feeds", "grammar", "missing-id"));
  factweb::append_edge(gp, factweb::new_edge("grammar", "defines", "syntax", "g0000000000c"));

  const std::string q = "parser alpha bravo charlie delta echo foxtrot golf hotel india";
  const Json got = w.engine.ops().search("ws", w.root, q, 10);
  ASSERT_EQ(ids_of(got),
            (std::vector<std::string>{"g0000000000a", "g0000000000c", "g0000000000d"}));
  // 0.9 + 0.15 is capped at 1.0; 0.2 + 0.075 for the second hop; recency is nil.
  EXPECT_NEAR(got[0]["score"].get<double>(), 0.62 * 1.0 + 0.175, 1e-9);
  // For c, 0.62 × 0.275 + 0.175 = 0.3455. Scores are rounded to three decimals, hence the 6e-4
  // tolerance.
  EXPECT_NEAR(got[1]["score"].get<double>(), 0.62 * 0.275 + 0.175, 6e-4);
  // d shares no words and has no edges, so it keeps only the base 0.175.
  EXPECT_NEAR(got[2]["score"].get<double>(), 0.175, 1e-9);
  const double s = got[1]["score"].get<double>();
  EXPECT_EQ(s, std::round(s * 1000) / 1000);  // three decimals at most
  EXPECT_EQ(got[0]["_dir"], w.mem);
  EXPECT_EQ(got[0]["_scope"], "project");
  EXPECT_EQ(got[0]["text"], "alpha bravo charlie delta echo foxtrot golf hotel india");

  // A limit of 0 returns nothing, and a limit of 2 truncates the three results.
  EXPECT_TRUE(w.engine.ops().search("ws", w.root, q, 0).empty());
  EXPECT_EQ(w.engine.ops().search("ws", w.root, q, 2).size(), 2u);
  // An empty query: every similarity 0, ranked by the rest of the score.
  for (const Json& item : w.engine.ops().search("ws", w.root, "", 10)) {
    EXPECT_NEAR(item["score"].get<double>(), 0.175, 1e-9);
  }
}

TEST_F(MemopsTest, SearchWithEmbedderRanksByVectorsAndCachesThem) {
  put("e00000000001", "the parser splits tokens");
  put("e00000000002", "auth tokens expire hourly");
  const Json got = w.engine.ops().search("ws", w.root, "how does auth work", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], "e00000000002");
  // embed_calls counts embedder calls. The repeat search must embed only the query, because entry
  // vectors came from the cache.
  const int calls = w.embed_calls.load();
  w.engine.ops().search("ws", w.root, "auth again", 1);
  EXPECT_EQ(w.embed_calls.load(), calls + 1);  // the query only: entry vectors are cached
}

// ---- Statistics -----------------------------------------------------------------------------

TEST_F(MemopsTest, StatsCountsEntriesAndUsesOverTheDayWindow) {
  // Dates are derived from now, so the day-window checks hold on any day.
  const scoring::DateTime now = scoring::now_dt();
  const std::string today = scoring::isoformat(now).substr(0, 10);
  const std::string yesterday = scoring::iso_days_ago(now, 1).substr(0, 10);
  const std::string old = scoring::iso_days_ago(now, 40);
  // The pinned entry is created today. The next entry sits at the last second of yesterday and its
  // use_count is a string.
  put("s00000000001", "today", today + "T00:00:01+00:00", Json{{"pinned", true}});
  put("s00000000002", "late yesterday", yesterday + "T23:59:59+00:00",
      Json{{"type", "procedural"}, {"use_count", "3"}});
  put("s00000000003", "old", old, Json{{"use_count", 0}});
  // Retired after creation, so it counts in no total, type or day.
  put("s00000000004", "retired", today + "T00:00:01+00:00", Json{{"type", "episodic"}});
  entrylog::append_invalidation(entrylog::jsonl_path(w.mem), "s00000000004");
  // An empty type and a null use_count. This entry makes up the third semantic count together with
  // the untyped entries.
  put_in(user(), "s00000000005", "user", old, Json{{"type", ""}, {"use_count", nullptr}});
  // Uses: one id today, two ids yesterday, one old id, an empty list, a record without "use", and
  // a non-JSON line. These give 4 recalls, with yesterday counting as one recall record.
  testing::write_all(entrylog::uses_path(w.mem), "{\"use\": [\"x1\"], \"at\": \"" + today +
                                                     "T01:00:00+00:00\"}\n"
                                                     "{\"use\": [\"x1\", \"x2\"], \"at\": \"" +
                                                     yesterday +
                                                     "T05:00:00+00:00\"}\n"
                                                     "{\"use\": [\"x3\"], \"at\": \"" +
                                                     old +
                                                     "\"}\n"
                                                     "{\"use\": []}\n"
                                                     "{\"at\": \"" +
                                                     today +
                                                     "T02:00:00+00:00\"}\n"
                                                     "not json\n");

  // A 3-day window lists two days ago, yesterday and today, oldest first.
  const Json st = w.engine.stats(w.root, 3);
  EXPECT_EQ(json::dumps(st["byType"]), R"({"semantic": 3, "procedural": 1})");
  EXPECT_EQ(st["memories"], 4);
  EXPECT_EQ(st["pinned"], 1);
  EXPECT_EQ(st["recalls"], 4);
  // One of the four current memories counts as used, giving 25.
  EXPECT_EQ(st["utilization"], 25);
  const std::string d2 = scoring::iso_days_ago(now, 2).substr(0, 10);
  EXPECT_EQ(json::dumps(st["days"]),
            "[{\"d\": \"" + d2 + "\", \"created\": 0, \"recalled\": 0}, {\"d\": \"" + yesterday +
                "\", \"created\": 1, \"recalled\": 1}, {\"d\": \"" + today +
                "\", \"created\": 1, \"recalled\": 1}]");
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  // The key order of the stats object is fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"memories", "byType", "pinned", "recalls",
                                            "utilization", "days"}));
  // No days, or fewer, give no window while everything else is still counted; a window
  // is at most 3650 days long.
  const struct {
    int64_t days;
    size_t window;
  } windows[] = {{-5, 0}, {0, 0}, {1, 1}, {30, 30}, {100000, 3650}};
  for (const auto& c : windows) {
    Json got = w.engine.stats(w.root, c.days);
    EXPECT_EQ(got["days"].size(), c.window) << c.days;
    if (c.window == 1) {
      EXPECT_EQ(got["days"][0]["d"], today);
    }
    // Every field except days must match the 3-day result, so the window affects only days.
    got.erase("days");
    Json want = st;
    want.erase("days");
    EXPECT_EQ(json::dumps(got), json::dumps(want)) << c.days;
  }
}

TEST_F(MemopsTest, StatsUtilizationRoundsHalvesToEven) {
  struct Case {
    int used, total, want;
  } cases[] = {{1, 8, 12}, {3, 8, 38}, {2, 3, 67}};
  for (const Case& c : cases) {
    // A fresh World per case keeps the counts from mixing.
    testing_world::World fresh;
    for (int i = 0; i < c.total; ++i) {
      put_in(fresh.mem, "t" + std::to_string(i), "entry", "",
             Json{{"use_count", i < c.used ? 1 : 0}});
    }
    EXPECT_EQ(fresh.engine.ops().stats(fresh.root)["utilization"], c.want)
        << c.used << "/" << c.total;
  }
  // With no entries, utilization is 0.
  EXPECT_EQ(w.engine.ops().stats(w.root)["utilization"], 0);  // no entries
}

}  // namespace
}  // namespace ostrel::engine
