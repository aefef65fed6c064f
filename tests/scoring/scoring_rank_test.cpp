// Recency, the hybrid score, ranking, the sort key and diversification by source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/json.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::scoring {
namespace {

// Parses fixed ISO text into a DateTime; `.value()` on the returned optional throws if the text
// does not parse, so a mistyped fixture fails the test instead of silently using no time.
DateTime at(std::string_view iso) { return parse_ts_text(iso).value(); }
Json rank_json(std::string_view text) { return json::loads(text).value(); }

// A fixed, offset-aware "now" keeps every recency result independent of the clock; an aware now is
// needed because a naive one throws as soon as a parsed time is compared with it.
const DateTime kRankNow = at("2026-03-31T12:00:00+00:00");

// Collects each ranked entry's "id" in rank order; the expectations below show that an entry
// without an id comes out as the empty string.
std::vector<std::string> ids_of(const std::vector<RankedPair>& pairs) {
  std::vector<std::string> out;
  for (const RankedPair& p : pairs) out.push_back(json::get_str(*p.entry, "id"));
  return out;
}

// Recency is 0.5 raised to age_days / half_life. For example, 30 days before kRankNow with a
// half-life of 30 gives 0.5, and 60 days gives 0.25. A time at or after now gives 1.0, and
// anything that does not parse as a time gives 0.0.
TEST(Recency, HalvesPerHalfLife) {
  struct Case {
    Json ts;
    double half_life;
    double want;
  };
  const Case cases[] = {
      {"2026-03-01T12:00:00+00:00", 30.0, 0.5},
      {"2026-01-30T12:00:00+00:00", 30.0, 0.25},
      {"2026-03-01T12:00:00", 30.0, 0.5},  // no offset: read as UTC
      {"2026-03-01T12:00:00Z", 30.0, 0.5},
      {"2026-04-30T12:00:00+00:00", 30.0, 1.0},  // future
      {"2026-03-31T12:00:00+00:00", 30.0, 1.0},
      {Json(), 30.0, 0.0},
      {"", 30.0, 0.0},
      {"someday", 30.0, 0.0},
      {Json(1), 30.0, 0.0},
      {"1926-03-31T12:00:00+00:00", 30.0, 0.0},  // very old underflows to 0.0
  };
  for (const Case& c : cases) {
    // Printing the timestamp names the failing case, since the loop itself gives no index.
    EXPECT_DOUBLE_EQ(recency_score(c.ts, kRankNow, c.half_life), c.want) << json::dumps(c.ts);
  }
  // A half-life of 0 or below acts as a millionth of a day.
  double one_second = recency_score(Json("2026-03-31T11:59:59+00:00"), kRankNow, 0.0);
  // With a half-life of 1e-6 days, one second is 1/86400 days, so the exponent is about 11.57 and
  // 0.5^11.57 is about 0.00033.
  EXPECT_DOUBLE_EQ(one_second, std::pow(0.5, 1.0 / 86400.0 / 0.000001));
  EXPECT_NEAR(one_second, 0.00033, 0.00001);
  // A negative half-life is treated exactly like zero, so the two results are equal bit for bit.
  EXPECT_EQ(recency_score(Json("2026-03-31T11:59:59+00:00"), kRankNow, -5.0), one_second);
}

// With a naive now, only a timestamp that actually parses triggers the error. "garbage" never
// parses, so it returns 0.0 without ever comparing times.
TEST(Recency, NaiveNowIsAnErrorOnlyWhenATimeIsRead) {
  DateTime naive = at("2026-03-31T12:00:00");
  EXPECT_THROW(recency_score(Json("2026-03-01T12:00:00+00:00"), naive), std::invalid_argument);
  EXPECT_EQ(recency_score(Json("garbage"), naive), 0.0);
  // Without a now the clock is read: a time far in the future stays at 1.0.
  EXPECT_EQ(recency_score(Json("9999-01-01T00:00:00+00:00")), 1.0);
}

// The weights are 0.62 semantic, 0.13 recency, 0.15 salience and 0.10 type prior. valid_from is 30
// days old, giving recency 0.5; it is used instead of the 26-year-old created_at. The "semantic"
// type prior is 1.0. The total is 0.496 + 0.065 + 0.09 + 0.1 = 0.751.
TEST(HybridScore, WorkedExampleAndDefaults) {
  Json e = rank_json(R"({"type": "semantic", "valid_from": "2026-03-01T12:00:00+00:00",
                     "created_at": "2000-01-01T00:00:00+00:00", "salience": 0.6})");
  EXPECT_EQ(hybrid_score(e, 0.8, kRankNow), 0.62 * 0.8 + 0.13 * 0.5 + 0.15 * 0.6 + 0.10 * 1.0);
  EXPECT_NEAR(hybrid_score(e, 0.8, kRankNow), 0.751, 1e-12);

  struct Case {
    const char* entry;
    double semantic;
    double want;
  };
  // An absent salience counts as 0.5, but a present 0, null or "" contributes nothing. An unknown
  // type falls back to a prior of 0.5, and "entity" has a prior of 0.7. An empty valid_from falls
  // through to created_at. A true pinned adds 1000, while a pinned of 0 adds nothing.
  const Case cases[] = {
      // No time: recency 0; no salience: 0.5; no type: prior 0.5.
      {R"({})", 0.0, 0.15 * 0.5 + 0.10 * 0.5},
      {R"({"salience": 0})", 0.0, 0.10 * 0.5},
      {R"({"salience": null})", 0.0, 0.10 * 0.5},
      {R"({"salience": ""})", 0.0, 0.10 * 0.5},
      {R"({"type": "hunch", "salience": 0})", 0.0, 0.10 * 0.5},
      {R"({"type": "episodic", "salience": 2.0})", 0.0, 0.15 * 2.0 + 0.10 * 0.5},  // no clamp
      {R"({"type": "entity", "salience": 0})", -1.0, 0.62 * -1.0 + 0.10 * 0.7},
      {R"({"valid_from": "", "created_at": "2026-03-31T12:00:00+00:00", "salience": 0})", 0.0,
       0.13 + 0.10 * 0.5},
      {R"({"pinned": true, "salience": 0})", 0.0, 0.10 * 0.5 + 1000.0},
      {R"({"pinned": 0, "salience": 0})", 0.0, 0.10 * 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(hybrid_score(rank_json(c.entry), c.semantic, kRankNow), c.want) << c.entry;
  }
  // A non-numeric salience string throws rather than falling back. A naive valid_from read against
  // a naive now throws as well, because the now is naive.
  EXPECT_THROW(hybrid_score(rank_json(R"({"salience": "high"})"), 0.5, kRankNow),
               std::invalid_argument);
  EXPECT_THROW(hybrid_score(rank_json(R"({"valid_from": "2026-03-01"})"), 0.5, at("2026-03-31")),
               std::invalid_argument);
  // With every weight except the first set to zero, the score equals the semantic input unchanged.
  Weights only_semantic{1.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(hybrid_score(e, 0.25, kRankNow, only_semantic), 0.25);
}

// Entries a, b and c share salience 0.6 and an age of one day. a is semantic, while b and c are
// episodic, so b and c score identically. p is pinned. The last entry has no id and no time.
std::vector<Json> sample_entries() {
  return {
      rank_json(
          R"({"id": "a", "type": "semantic", "salience": 0.6, "valid_from": "2026-03-30T12:00:00+00:00"})"),
      rank_json(
          R"({"id": "b", "type": "episodic", "salience": 0.6, "valid_from": "2026-03-30T12:00:00+00:00"})"),
      rank_json(R"({"id": "p", "type": "semantic", "pinned": true, "salience": 0.1})"),
      rank_json(
          R"({"id": "c", "type": "episodic", "salience": 0.6, "valid_from": "2026-03-30T12:00:00+00:00"})"),
      rank_json(R"({"type": "semantic", "salience": 0.6})"),
  };
}

TEST(RankEntries, BestFirstPinnedOnTopTiesInInputOrder) {
  std::vector<Json> entries = sample_entries();
  // Similarities are looked up by id. "zzz" matches no entry and is ignored, and entries missing
  // from the map get 0.0.
  std::unordered_map<std::string, double> sims{{"a", 0.9}, {"p", -1.0}, {"zzz", 1.0}};
  std::vector<RankedPair> ranked = rank_entries(entries, sims, kRankNow);
  // p pinned despite -1.0; b and c tie and keep input order; the entry without id
  // (similarity 0.0) ranks last.
  EXPECT_EQ(ids_of(ranked), (std::vector<std::string>{"p", "a", "b", "c", ""}));
  // Each ranked pair points into `entries` itself, so the vector must not be reallocated while
  // `ranked` is in use.
  EXPECT_EQ(ranked[0].entry, &entries[2]);  // the caller's records, not copies
  EXPECT_EQ(ranked[0].score, hybrid_score(entries[2], -1.0, kRankNow));
  EXPECT_EQ(ranked[2].score, ranked[3].score);
  // An empty input yields an empty ranking rather than an error.
  EXPECT_TRUE(rank_entries(std::span<const Json>(), sims, kRankNow).empty());
}

// A NaN similarity makes the whole hybrid score NaN. Those entries sort after every real score,
// and a still precedes c, as in the input.
TEST(RankEntries, NanScoresSortLast) {
  std::vector<Json> entries = sample_entries();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::unordered_map<std::string, double> sims{{"a", nan}, {"c", nan}, {"b", 0.5}};
  std::vector<RankedPair> ranked = rank_entries(entries, sims, kRankNow);
  EXPECT_EQ(ids_of(ranked), (std::vector<std::string>{"p", "b", "", "a", "c"}));
}

// RankView takes similarities by position rather than by id. It must reproduce rank_entries
// exactly: the same pointers, the same scores and the same order among ties.
TEST(RankView, MatchesRankEntriesExactly) {
  std::mt19937 rng(11);
  const char* types[] = {"semantic", "procedural", "entity", "episodic", "other"};
  std::vector<Json> entries;
  std::unordered_map<std::string, double> by_id;
  std::vector<double> sims;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Builds 300 random entries, each with a type from the five above. Salience is missing about 1
  // time in 7, valid_from about 1 in 5, and roughly 1 in 13 entries is pinned.
  for (int i = 0; i < 300; ++i) {
    Json e = Json::object();
    e["id"] = "e" + std::to_string(i);
    e["type"] = types[rng() % 5];
    if (rng() % 7 != 0) e["salience"] = std::round(unit(rng) * 20) / 20;
    // Ages are drawn in steps of 1/40 of a day, up to 100 days.
    if (rng() % 5 != 0) e["valid_from"] = iso_days_ago(kRankNow, std::round(unit(rng) * 4000) / 40);
    if (rng() % 13 == 0) e["pinned"] = true;
    double s = std::round(unit(rng) * 10) / 10;  // coarse, so that ties occur
    by_id[e["id"].get<std::string>()] = s;
    sims.push_back(s);
    entries.push_back(std::move(e));
  }
  std::vector<RankedPair> want = rank_entries(entries, by_id, kRankNow);
  std::vector<RankedPair> got = RankView(entries).rank(sims, kRankNow);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].entry, want[i].entry) << i;
    EXPECT_EQ(got[i].score, want[i].score) << i;
    EXPECT_EQ(got[i].score,
              hybrid_score(*got[i].entry, by_id[json::get_str(*got[i].entry, "id")], kRankNow));
  }
  // A similarity vector of length 3 against 300 entries is rejected instead of being read past its
  // end.
  EXPECT_THROW(RankView(entries).rank(std::vector<double>(3), kRankNow), std::invalid_argument);
}

// Keys compare first by pinned, then by salience, then by the time text. An absent salience reads
// as 0.5, and the time comes from valid_from.
TEST(RankKey, OrdersByPinThenSalienceThenTime) {
  RankKey absent = rank_key(rank_json(R"({"valid_from": "2026-01-01T00:00:00+00:00"})"));
  EXPECT_EQ(absent.pinned, 0);
  EXPECT_EQ(absent.salience, 0.5);
  EXPECT_EQ(absent.time, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(rank_key(rank_json(R"({"salience": 0})")).salience, 0.0);
  // What is no finite number ranks as unset.
  for (const char* bad :
       {R"({"salience": null})", R"({"salience": "x"})", R"({"salience": [1]})"}) {
    EXPECT_EQ(rank_key(rank_json(bad)).salience, 0.5) << bad;
  }
  // A numeric string is read as its number. The time is kept as raw text and is not parsed, so a
  // non-empty "2025" passes through unchanged.
  EXPECT_EQ(rank_key(rank_json(R"({"salience": "0.25"})")).salience, 0.25);
  EXPECT_EQ(rank_key(rank_json(R"({"valid_from": "", "created_at": "2025"})")).time, "2025");

  // Each row ranks strictly above the next.
  const char* ladder[] = {
      R"({"pinned": true, "salience": 0.05})",
      R"({"salience": 0.9})",
      R"({"salience": 0.5, "created_at": "2026-02-01T00:00:00+00:00"})",
      R"({"created_at": "2026-01-01T00:00:00+00:00"})",
      R"({})",
      R"({"salience": 0.1, "valid_from": "2030-01-01T00:00:00+00:00"})",
  };
  // Each consecutive pair is checked in both directions, plus >=, so the operators agree with each
  // other.
  for (size_t i = 0; i + 1 < std::size(ladder); ++i) {
    RankKey hi = rank_key(rank_json(ladder[i]));
    RankKey lo = rank_key(rank_json(ladder[i + 1]));
    EXPECT_TRUE(lo < hi) << ladder[i];
    EXPECT_FALSE(hi < lo) << ladder[i];
    EXPECT_TRUE(hi >= lo);
  }
  EXPECT_TRUE(rank_key(rank_json("{}")) >= rank_key(rank_json("{}")));
  // A NaN salience ranks below an explicit salience of 0.
  RankKey nan_key{0, std::numeric_limits<double>::quiet_NaN(), ""};
  EXPECT_TRUE(nan_key < rank_key(rank_json(R"({"salience": 0})")));
  // A non-string valid_from is skipped in favour of created_at, just as an empty string is.
  EXPECT_EQ(rank_key(rank_json(R"({"valid_from": 5, "created_at": "2025"})")).time, "2025");
  // A non-object entry throws.
  EXPECT_THROW(rank_key(rank_json("[]")), std::invalid_argument);
}

// Each source first keeps up to per_source entries in rank order, and the overflow is then
// appended in rank order. For example, with A,A,A,B,A and a quota of 2, positions 0, 1 and 3 are
// kept first, then 2 and 4 follow. A quota of 0 leaves the order unchanged.
TEST(Diversify, KeepsTheBestPerSourceThenTheOverflow) {
  struct Case {
    std::vector<const char*> provenances;  // in rank order; ids are positions
    int per_source;
    std::vector<int> want;
  };
  const Case cases[] = {
      {{R"({"channel": "A"})", R"({"channel": "A"})", R"({"channel": "A"})", R"({"channel": "B"})",
        R"({"channel": "A"})"},
       2,
       {0, 1, 3, 2, 4}},
      {{R"({"channel": "A"})", R"({"channel": "A"})", R"({"channel": "B"})"}, 0, {0, 1, 2}},
      {{}, 2, {}},
      // The channel wins over the session; channel and session values share one space.
      {{R"({"channel": "A", "session": "S"})", R"({"session": "A"})", R"({"session": "S"})",
        R"({"channel": "A", "session": "S"})"},
       2,
       {0, 1, 2, 3}},
      {{R"({"channel": "A", "session": "S"})", R"({"session": "A"})",
        R"({"channel": "", "session": "A"})", R"({"session": "S"})"},
       2,
       {0, 1, 3, 2}},
      // Entries with neither fall under one empty source.
      {{"null", "{}", R"({"channel": ""})", R"({"channel": "B"})"}, 2, {0, 1, 3, 2}},
      // 1 and "1" are different sources.
      {{R"({"channel": 1})", R"({"channel": 1})", R"({"channel": "1"})"}, 1, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<Json> entries;
    for (size_t i = 0; i < c.provenances.size(); ++i) {
      Json e = Json::object();
      e["id"] = std::to_string(i);
      e["provenance"] = rank_json(c.provenances[i]);
      entries.push_back(std::move(e));
    }
    std::vector<RankedPair> ranked;
    // Scores fall by 0.1 per position, so input order is rank order and position i doubles as the
    // id.
    for (size_t i = 0; i < entries.size(); ++i)
      ranked.push_back({&entries[i], 1.0 - 0.1 * static_cast<double>(i)});
    std::vector<RankedPair> out = diversify_ranked(ranked, c.per_source);
    std::vector<int> got;
    for (const RankedPair& p : out) {
      got.push_back(std::stoi(json::get_str(*p.entry, "id")));
      // Diversifying reorders pairs but carries each score through unchanged.
      EXPECT_EQ(p.score, ranked[static_cast<size_t>(got.back())].score);
    }
    EXPECT_EQ(got, c.want) << c.provenances.size() << " entries, quota " << c.per_source;
  }
  // A non-object provenance throws, and so does a pair whose entry pointer is null.
  Json bad = rank_json(R"({"provenance": ["channel"]})");
  std::vector<RankedPair> ranked{{&bad, 1.0}};
  EXPECT_THROW(diversify_ranked(ranked), std::invalid_argument);
  std::vector<RankedPair> empty_pair{{nullptr, 1.0}};
  EXPECT_THROW(diversify_ranked(empty_pair), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel::scoring
