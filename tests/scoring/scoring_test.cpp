// The entry record, the constant tables, and text and vector similarity.
#include "scoring/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "support/regex_twin.hpp"

namespace ostrel::scoring {
namespace {

// Parses a fixture text and throws via `.value()` if the fixture is not valid JSON.
Json scoring_json(std::string_view text) { return json::loads(text).value(); }

// Only persisted keys survive, in the record's fixed order rather than the input's order.
// Underscored annotations and "score" are dropped, while null and empty values are kept as they
// are.
TEST(CleanEntry, KeepsPersistedKeysInRecordOrderAndDropsAnnotations) {
  Json e = scoring_json(R"({"score": 0.9, "text": "t", "_dir": "/m", "id": "a1", "pinned": null,
                     "_scope": "channel", "last_used": "", "type": "semantic",
                     "provenance": {"channel": "c"}, "_kind": "x", "_source": "y"})");
  EXPECT_EQ(json::dumps(clean_entry(e)),
            R"({"id": "a1", "type": "semantic", "text": "t", "pinned": null, )"
            R"("provenance": {"channel": "c"}, "last_used": ""})");
  // The input is left as it was.
  EXPECT_TRUE(e.contains("_dir"));
  // An empty object stays empty, and a non-object input throws instead of being returned.
  EXPECT_EQ(json::dumps(clean_entry(Json::object())), "{}");
  EXPECT_THROW(clean_entry(scoring_json("[1, 2]")), std::invalid_argument);
}

TEST(CleanEntry, FullEntryComesOutInEveryFieldsOrder) {
  Json e = Json::object();
  // Inserting the fields in reverse shows that the output order comes from PERSIST_FIELDS, not
  // from insertion order.
  for (auto it = PERSIST_FIELDS.rbegin(); it != PERSIST_FIELDS.rend(); ++it) {
    e[std::string(*it)] = 1;
  }
  e["_dir"] = "x";
  Json c = clean_entry(e);
  ASSERT_EQ(c.size(), PERSIST_FIELDS.size());
  size_t i = 0;
  // The keys are walked in stored order, and each one must match PERSIST_FIELDS at the same
  // position.
  for (auto it = c.begin(); it != c.end(); ++it, ++i) EXPECT_EQ(it.key(), PERSIST_FIELDS[i]);
}

TEST(Constants, TablesKeepTheirOrderAndDefaults) {
  std::vector<std::string_view> prior, halflife;
  for (const NamedValue& nv : TYPE_PRIOR) prior.push_back(nv.name);
  for (const NamedValue& nv : TYPE_HALFLIFE_DAYS) halflife.push_back(nv.name);
  EXPECT_EQ(prior, (std::vector<std::string_view>{"semantic", "procedural", "entity", "episodic"}));
  EXPECT_EQ(halflife,
            (std::vector<std::string_view>{"episodic", "semantic", "procedural", "entity"}));
  EXPECT_EQ(MONTHS_EN.front().name, "january");
  EXPECT_EQ(MONTHS_EN[4].name, "may");
  EXPECT_EQ(MONTHS_EN.back().number, 12);
  // The four weights add to exactly 1.0 in double arithmetic, not merely approximately.
  EXPECT_EQ(WEIGHTS.semantic + WEIGHTS.recency + WEIGHTS.salience + WEIGHTS.type_prior, 1.0);
  EXPECT_EQ(type_prior("procedural"), 0.9);
  // Lookup is case-sensitive, so "Semantic" misses and gets the default 0.5.
  EXPECT_EQ(type_prior("Semantic"), 0.5);
  EXPECT_EQ(type_prior(""), 0.5);
  EXPECT_EQ(type_halflife_days("episodic"), 10.0);
  // A type that is not in the half-life table gets SALIENCE_HALFLIFE_DAYS.
  EXPECT_EQ(type_halflife_days("note"), SALIENCE_HALFLIFE_DAYS);
}

// A path with at least one directory may have any extension of 1 to 12 characters. A bare file
// name matches only with a listed lower-case code extension.
TEST(FileRefPattern, FindsPathsAndCodeFileNamesOnly) {
  struct Case {
    const char* text;
    const char* found;  // nullptr: no match
  };
  const Case cases[] = {
      {"see src/app/main.tsx now", "src/app/main.tsx"},
      {"docs/notes.markdown", "docs/notes.markdown"},  // any extension after a directory
      {"edit config.toml", "config.toml"},
      {"run setup.py", "setup.py"},
      {"archive.zip", nullptr},                // bare name, extension not listed
      {"README.MD", nullptr},                  // listed extensions are lower case
      {"файл/данные.txt", "файл/данные.txt"},  // word characters of any script
  };
  for (const Case& c : cases) {
    // search returns the first match anywhere in the text, or an empty optional.
    std::optional<Match> m = file_ref_re().search(c.text);
    if (c.found == nullptr) {
      EXPECT_FALSE(m) << c.text;
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(m->group(), c.found);
    }
  }
}

TEST(FileRefPattern, FindsWhatThePlainPatternFinds) {
  // The reference pattern has two alternatives: one or more directory segments followed by
  // name.ext with an extension of up to 12 characters, or a word-bounded name whose extension is
  // one of CODE_EXT.
  const Regex plain(std::string("(?:(?:[\\w.@~-]+/)+[\\w.@-]+\\.[\\w-]{1,12}|\\b[\\w-]+\\.(?:") +
                    std::string(CODE_EXT) + ")\\b)");
  // The pieces mix word characters, separators and extensions. "aaaaaaaaaaaaa" is 13 characters,
  // one past the extension limit.
  const std::vector<std::string> pieces = {"a",
                                           "é",
                                           "_",
                                           "1",
                                           "-",
                                           ".",
                                           "/",
                                           "@",
                                           "~",
                                           " ",
                                           ":",
                                           "py",
                                           "c",
                                           "cpp",
                                           "md",
                                           "zip",
                                           "aaaaaaaaaaaaa"};
  // Each seed gives a different set of texts built from the pieces, and the two regexes must
  // report the same matches on all of them.
  for (unsigned seed : {1u, 2u, 3u})
    ostrel::testing::expect_same_matches(plain, file_ref_re(), pieces, seed);
}

TEST(FileRefPattern, LongRunsAreScannedOnce) {
  const auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    while (s.size() < n) s += unit;
    return s;
  };
  // Each unit is repeated to about a million characters. Units ending in a dot, hyphen or slash
  // stress the directory and extension parts of the pattern.
  for (std::string_view unit : {"a", "a/", "a-", "a.", "a.b-c/d_e.", "~/a."}) {
    const std::string run = repeat(unit, 1000000);
    // A run with more than four dots is no file name, whatever it matched.
    EXPECT_EQ(extract_file_refs(run + " see src/app.py"), std::vector<std::string>{"src/app.py"})
        << unit;
  }
}

// Text is lower-cased, and only ASCII letters and digits are kept. Every other run becomes a
// single space, with no space at either end. So "Café" becomes "caf", and the combining dot after
// İ splits "i stanbul".
TEST(NormText, KeepsLowerCaseAsciiRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"?!... --", ""},
      {"Café déjà vu", "caf d j vu"},
      {"Don't run rm -rf /!", "don t run rm rf"},
      {"Node18 uses TLS1.3", "node18 uses tls1 3"},
      {"  Straße\tÜBER  alles ", "stra e ber alles"},
      {"İstanbul", "i stanbul"},  // full lower-casing: İ becomes i and a combining dot
      {"Привет world", "world"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_text(in), want) << in;
}

// Tokens are Unicode alphanumeric runs, lower-cased, of at least three code points. Underscore,
// hyphen and apostrophe split words, so "v2" and "e.g." are too short to count.
TEST(Tokens, KeepsWordsOfThreeOrMoreAlphanumerics) {
  using Set = std::set<std::string>;
  const std::pair<const char*, Set> cases[] = {
      {"", {}},
      {"The API's v2 endpoint, e.g. /api/v2", {"the", "api", "endpoint"}},
      {"Café naïve", {"café", "naïve"}},
      // Each character is lower-cased on its own: no final sigma.
      {"ΣΊΣΥΦΟΣ", {"σίσυφοσ"}},
      // Numeric characters of any script count; a lower-cased İ is two code points.
      {"١٢٣ x²³ ½½½ İİ ab", {"١٢٣", "x²³", "½½½", "i\u0307i\u0307"}},
      {"foo_bar foo-bar", {"foo", "bar"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tokens(in), want) << in;
}

// The similarity is the intersection size over the union size of the two token sets. For example,
// {one, two, three, four} and {three, four, five, six} share 2 of 6, and an empty union gives 0.
TEST(TextSim, IsJaccardOfTokenSets) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  const Case cases[] = {
      {"ab cd", "ab cd", 0.0},  // no word long enough
      {"alpha beta", "beta gamma", 1.0 / 3.0},
      {"Alpha, beta!", "beta alpha alpha", 1.0},
      {"alpha", "", 0.0},
      {"", "", 0.0},
      {"one two three four", "three four five six", 2.0 / 6.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(text_sim(c.a, c.b), c.want) << c.a << " | " << c.b;
}

// Empty vectors, vectors of different lengths and zero-norm vectors all give 0. For (3,4)·(4,3),
// the dot product is 24 and both norms are 5, giving 24/25.
TEST(Cosine, EdgeCasesAndSign) {
  using V = std::vector<double>;
  struct Case {
    V a, b;
    double want;
  };
  const Case cases[] = {
      {{}, {}, 0.0},         {{1, 2, 3}, {1, 2, 3, 4}, 0.0}, {{0, 0}, {1, 2}, 0.0},
      {{1, 0}, {1, 0}, 1.0}, {{1, 0}, {-1, 0}, -1.0},        {{3, 4}, {4, 3}, 24.0 / 25.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(cosine(c.a, c.b), c.want);
  std::vector<float> fa{1, 0}, fb{0, 1};
  EXPECT_EQ(cosine(fa, fb), 0.0);
}

TEST(Cosine, SumsAreCompensated) {
  // A plain running sum loses the 1.0 between the large terms and gives 0.0.
  std::vector<double> a{1e16, 1.0, -1e16};
  std::vector<double> b{1.0, 1.0, 1.0};
  // The dot product is 1e16 + 1 - 1e16 = 1, and |a| is sqrt(2e32 + 1).
  double want = 1.0 / (std::sqrt(2e32 + 1.0) * std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(cosine(a, b), want);
}

// Rows of the flat data are compared with the query. A zero row gives 0, a query of the wrong
// length gives all zeros, and data whose size is not a multiple of dim (10 over 3) throws.
TEST(CosineMatrix, AgreesWithPairwiseCosine) {
  const size_t dim = 37;  // not a multiple of the lane width
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  std::vector<float> data(5 * dim);
  for (float& x : data) x = dist(rng);
  std::fill(data.begin() + 2 * dim, data.begin() + 3 * dim, 0.0f);  // a zero row
  std::vector<float> q(dim);
  for (float& x : q) x = dist(rng);
  CosineMatrix m(data, dim);
  ASSERT_EQ(m.rows(), 5u);
  std::vector<double> sims = m.similarities(q);
  for (size_t r = 0; r < 5; ++r) {
    std::span<const float> row(data.data() + r * dim, dim);
    // The bulk path sums in float32.
    EXPECT_NEAR(sims[r], cosine(row, std::span<const float>(q)), 1e-6) << r;
  }
  EXPECT_EQ(sims[2], 0.0);
  std::vector<float> short_q(dim - 1, 1.0f);
  EXPECT_EQ(m.similarities(short_q), std::vector<double>(5, 0.0));
  EXPECT_THROW(CosineMatrix(std::vector<float>(10), 3), std::invalid_argument);
}

TEST(CosineMatrix, LargeMatrixGivesEachRowItsOwnResult) {
  // Large enough to be split over threads; every row must match a matrix of that row alone.
  const size_t dim = 1024, rows = 4099;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> data(rows * dim);
  for (float& x : data) x = dist(rng);
  std::vector<float> q(dim);
  for (float& x : q) x = dist(rng);
  std::vector<double> sims = CosineMatrix(data, dim).similarities(q);
  ASSERT_EQ(sims.size(), rows);
  // Rows on either side of multiples of 1024 and the last row are compared for exact equality, so
  // the result for a row must not depend on how rows are grouped.
  for (size_t r : {size_t{0}, size_t{1024}, size_t{1025}, size_t{2050}, size_t{3074}, rows - 1}) {
    std::vector<float> row(data.begin() + static_cast<long>(r * dim),
                           data.begin() + static_cast<long>((r + 1) * dim));
    EXPECT_EQ(sims[r], CosineMatrix(row, dim).similarities(q)[0]) << r;
  }
}

}  // namespace
}  // namespace ostrel::scoring
