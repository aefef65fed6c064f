// The one reading of an entry's salience and pin, and the order of the block the store
// chooses without a ranking.
#include "stores/entrylog_salience.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::entrylog {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct SalienceRow {
  const char* entry;             // the entry's JSON text
  std::optional<double> number;  // salience_number with 0.5 for a missing value
  std::optional<double> finite;  // finite_salience
};

const SalienceRow kSalienceRows[] = {
    {R"({})", 0.5, 0.5},                // missing: the caller's default
    {R"({"salience": null})", {}, {}},  // float(None) raises
    {R"({"salience": 0.8})", 0.8, 0.8},
    {R"({"salience": 1})", 1.0, 1.0},  // an integer
    {R"({"salience": 0})", 0.0, 0.0},  // false-like, still a number
    {R"({"salience": true})", 1.0, 1.0},
    {R"({"salience": false})", 0.0, 0.0},
    {R"({"salience": 1.5})", 1.5, 1.5},  // out of range: read as it stands
    {R"({"salience": -0.2})", -0.2, -0.2},
    {R"({"salience": "0.8"})", 0.8, 0.8},  // numeric text
    {R"({"salience": " 0.25\n"})", 0.25, 0.25},
    {R"({"salience": "1e-1"})", 0.1, 0.1},
    {R"({"salience": "1_0"})", 10.0, 10.0},  // an underscore between digits
    {R"({"salience": "_1"})", {}, {}},
    {R"({"salience": "1__0"})", {}, {}},
    {R"({"salience": "0x1"})", {}, {}},  // hex: strtod reads it, float() does not
    {R"j({"salience": "nan(1)"})j", {}, {}},
    {R"({"salience": "high"})", {}, {}},
    {R"({"salience": ""})", {}, {}},
    {R"({"salience": "  "})", {}, {}},
    {R"({"salience": [0.5]})", {}, {}},
    {R"({"salience": {}})", {}, {}},
    {R"({"salience": NaN})", kNan, {}},  // a number, not a finite one
    {R"({"salience": "nan"})", kNan, {}},
    {R"({"salience": Infinity})", kInf, {}},
    {R"({"salience": "-inf"})", -kInf, {}},
    {R"([0.8])", 0.5, 0.5},  // no entry object: nothing found
};

std::string shown(const std::optional<double>& d) {
  return d ? json::float_repr(*d) : std::string("nullopt");
}

bool same_reading(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return std::isnan(*a) ? std::isnan(*b) : *a == *b;
}

TEST(EntrySalience, EveryValueReadsAsFloatDoes) {
  for (const SalienceRow& row : kSalienceRows) {
    SCOPED_TRACE(row.entry);
    const Json e = json::loads(row.entry).value();
    const std::optional<double> number = salience_number(json::find(e, "salience"), 0.5);
    EXPECT_TRUE(same_reading(number, row.number)) << shown(number);
    EXPECT_TRUE(same_reading(finite_salience(e), row.finite)) << shown(finite_salience(e));
  }
  // A reader whose rule gives false-like values the default passes nothing for them.
  EXPECT_EQ(salience_number(nullptr, 0.7), 0.7);
}

TEST(EntrySalience, PinnedIsAnyTrueValue) {
  const struct {
    const char* entry;
    bool pinned;
  } rows[] = {
      {R"({})", false},
      {R"({"pinned": null})", false},
      {R"({"pinned": false})", false},
      {R"({"pinned": 0})", false},
      {R"({"pinned": 0.0})", false},
      {R"({"pinned": ""})", false},
      {R"({"pinned": []})", false},
      {R"({"pinned": true})", true},
      {R"({"pinned": 1})", true},
      {R"({"pinned": "yes"})", true},
      {R"({"pinned": "false"})", true},  // any non-empty text is true
      {R"({"pinned": NaN})", true},      // NaN is true, as in Python
      {R"({"pinned": [0]})", true},
      {R"([{"pinned": true}])", false},  // no entry object
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_pinned(json::loads(row.entry).value()), row.pinned) << row.entry;
  }
}

// The block chosen without a ranking orders the unpinned, unboosted entries by a reading
// of its own: only a JSON number counts as itself, and a NaN sorts as 0.5 rather than
// holding every entry behind it in place.
TEST(EntrySalience, SelectForInjectionOrdersNumbersAndTakesTheRestAsHalf) {
  const auto make = [](const char* id, Json salience, const char* at) {
    Json e = {{"id", id}, {"type", "semantic"}, {"text", id}, {"valid_from", at}};
    if (!salience.is_null()) e["salience"] = std::move(salience);
    return e;
  };
  const std::vector<Json> entries = {
      make("low", 0.3, "2025-01-07T00:00:00+00:00"),
      make("nan", kNan, "2025-01-06T00:00:00+00:00"),
      make("text", "0.8", "2025-01-05T00:00:00+00:00"),
      make("absent", nullptr, "2025-01-04T00:00:00+00:00"),
      make("word", "high", "2025-01-03T00:00:00+00:00"),
      make("true", true, "2025-01-02T00:00:00+00:00"),
      make("high", 0.9, "2025-01-01T00:00:00+00:00"),
  };
  const std::string block = select_for_injection(entries, "", 100000);
  std::vector<size_t> at;
  for (const char* id :
       {"[m:high]", "[m:nan]", "[m:text]", "[m:absent]", "[m:word]", "[m:true]", "[m:low]"}) {
    at.push_back(block.find(id));
    ASSERT_NE(at.back(), std::string::npos) << id << "\n" << block;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << block;
  // A pinned entry goes first whatever its salience: any true "pinned".
  std::vector<Json> pinned_one = entries;
  pinned_one[0]["pinned"] = 1;
  EXPECT_EQ(select_for_injection(pinned_one, "", 100000).rfind("\u2022 low [m:low]", 0), 0u);
}

}  // namespace
}  // namespace ostrel::entrylog
