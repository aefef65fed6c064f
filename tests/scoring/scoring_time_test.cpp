// Reading and rendering times, ages, cut-offs and the time windows of queries.
#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::scoring {
namespace {

// Parses fixed ISO text into a DateTime, throwing through `.value()` if the text does not parse.
DateTime time_at(std::string_view iso) { return parse_ts_text(iso).value(); }

// The stored form has whole seconds and +00:00. isoformat of now_dt may also add six fractional
// digits.
TEST(Now, StoredFormHasSecondsAndUtcOffset) {
  static const Regex stored(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");
  EXPECT_TRUE(stored.fullmatch(now_iso())) << now_iso();
  DateTime n = now_dt();
  ASSERT_TRUE(n.aware());
  EXPECT_EQ(*n.utc_offset, 0);
  static const Regex full(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  EXPECT_TRUE(full.fullmatch(isoformat(n))) << isoformat(n);
}

TEST(ParseTs, ReadsZonesAsWrittenAndRejectsTheRest) {
  // parse_ts rejects null, empty and non-time text, JSON numbers, an impossible date (February 30)
  // and hour 25.
  for (const Json& bad : {Json(), Json(""), Json("yesterday"), Json(20260102), Json("2026-02-30"),
                          Json("2026-01-02T25:00:00")}) {
    EXPECT_FALSE(parse_ts(bad)) << json::dumps(bad);
  }
  DateTime z = parse_ts(Json("2026-01-02T03:04:05Z")).value();
  EXPECT_EQ(z, parse_ts(Json("2026-01-02T03:04:05+00:00")).value());
  EXPECT_TRUE(z.aware());
  DateTime naive = time_at("2026-01-02T03:04:05");
  EXPECT_FALSE(naive.aware());
  // A naive time keeps no offset but yields the same instant as the same clock time in UTC.
  EXPECT_EQ(naive.instant_us(), z.instant_us());  // a naive time counts as UTC
  DateTime ist = time_at("2026-01-02T03:04:05.25+05:30");
  EXPECT_EQ(*ist.utc_offset, 5 * 3600 + 30 * 60);
  // 03:04:05.25 at +05:30 is 19800 seconds before the same clock time in UTC, plus 250000 µs.
  EXPECT_EQ(ist.instant_us(), z.instant_us() + 250000 - (5 * 3600 + 30 * 60) * 1000000LL);
  EXPECT_FALSE(time_at("2026-01-02").aware());
}

// Rendering round-trips the input. The fraction appears only when it is nonzero, padded to six
// digits, and the offset only when the time is aware. Z is rendered as +00:00, and a date alone
// gains T00:00:00.
TEST(IsoFormat, RendersAsWrittenWithFractionAndOffsetOnlyWhenPresent) {
  const char* cases[] = {
      "2026-03-04T05:06:07+00:00",  "2026-03-04T05:06:07.123456+00:00", "2026-03-04T05:06:07-05:00",
      "2026-03-04T05:06:07.000001", "1969-12-31T23:59:59.500000+00:00", "0001-01-01T00:00:00",
  };
  for (const char* c : cases) EXPECT_EQ(isoformat(time_at(c)), c);
  EXPECT_EQ(isoformat(time_at("2026-03-04")), "2026-03-04T00:00:00");
  EXPECT_EQ(isoformat(time_at("2026-03-04T05:06:07.1Z")), "2026-03-04T05:06:07.100000+00:00");
}

// From 2026-03-15T12:00Z, 2026-03-14T00:00Z is 36 hours back, or 1.5 days, and 01:00+01:00 is the
// same instant. Future times give 0. A naive time against an aware now gives 0 instead of
// throwing.
TEST(AgeDays, MeasuresDaysAndGivesZeroForWhatCannotBeCompared) {
  DateTime now = time_at("2026-03-15T12:00:00+00:00");
  struct Case {
    Json ts;
    double want;
  };
  const Case cases[] = {
      {"2026-03-14T00:00:00+00:00", 1.5},
      {"2026-03-14T00:00:00Z", 1.5},
      {"2026-03-14T01:00:00+01:00", 1.5},
      {"2026-03-16T00:00:00+00:00", 0.0},  // future
      {"", 0.0},
      {Json(), 0.0},
      {"not a time", 0.0},
      {"2026-03-14T00:00:00", 0.0},  // naive against an aware now
      {"2026-03-05", 0.0},           // a date alone is naive too
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(age_days(c.ts, now), c.want) << json::dumps(c.ts);
  // When both are naive they compare: from 03-05 to 03-15 12:00 is 10.5 days.
  EXPECT_DOUBLE_EQ(age_days(Json("2026-03-05"), time_at("2026-03-15T12:00:00")), 10.5);
}

// Days are subtracted and the result is rendered with now's offset, or with none if now is naive.
// Out-of-range, huge or NaN counts throw overflow_error.
TEST(IsoDaysAgo, SubtractsWholeAndFractionalDays) {
  DateTime now = time_at("2026-03-31T12:00:00+00:00");
  EXPECT_EQ(iso_days_ago(now, 30), "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(iso_days_ago(now, 0.5), "2026-03-31T00:00:00+00:00");
  // 0.3 days is 7 h 12 min, so 10:20:30 becomes 03:08:30.
  EXPECT_EQ(iso_days_ago(time_at("2026-03-15T10:20:30.123456+00:00"), 0.3),
            "2026-03-15T03:08:30.123456+00:00");
  // 1e-7 days is 8640 µs, so .123456 becomes .114816.
  EXPECT_EQ(iso_days_ago(time_at("2026-03-15T10:20:30.123456+00:00"), 1e-7),
            "2026-03-15T10:20:30.114816+00:00");
  EXPECT_EQ(iso_days_ago(time_at("2026-03-31T12:00:00"), 1), "2026-03-30T12:00:00");
  EXPECT_THROW(iso_days_ago(time_at("0001-01-02T00:00:00+00:00"), 5), std::overflow_error);
  EXPECT_THROW(iso_days_ago(now, 1e300), std::overflow_error);
  EXPECT_THROW(iso_days_ago(now, std::nan("")), std::overflow_error);
}

// The end is always now rendered, and the start is now minus the day count. The fixed phrases are
// today 1, yesterday 2, this week 7, past or last week 14, lately 14 and past month 45. The
// counted cases agree with n × 1, 7 or 31 days × 1.25, rounded half to even, at least 1, and with
// no window for 1000 days.
TEST(TimeWindow, RelativeExpressionsFixTheDayCount) {
  const DateTime now = time_at("2026-03-15T10:20:30.123456+00:00");
  const std::string end = "2026-03-15T10:20:30.123456+00:00";
  struct Case {
    const char* query;
    int days;  // 0: no window
  };
  const Case cases[] = {
      {"what changed today or yesterday", 1},  // the first expression wins
      {"What did we do TODAY?", 1},
      {"today's plan", 1},
      {"todays plan", 0},
      {"yesterday", 2},
      {"last week vs this week", 7},  // "this week" is tried before "last week"
      {"past week", 14},
      {"last weekend", 0},
      {"last  week", 0},  // the fixed phrases take exactly one blank
      {"past month", 45},
      {"lately", 14},
      {"past 1 month", 39},
      {"last 6 months", 232},  // 232.5 rounds to even
      {"last 2 days", 2},
      {"last 3 days", 4},
      {"past 2 weeks", 18},
      {"last 3 months", 116},
      {"last 0 days", 1},
      {"LAST \t 3\n DAYS", 4},
      {"last \u0663 days", 4},  // a decimal digit of another script
      {"last 1000 days", 0},
      {"last week in may", 14},
  };
  for (const Case& c : cases) {
    std::optional<TimeWindow> w = parse_time_window(c.query, now);
    if (c.days == 0) {
      EXPECT_FALSE(w) << c.query;
      continue;
    }
    ASSERT_TRUE(w) << c.query;
    EXPECT_EQ(w->start, iso_days_ago(now, c.days)) << c.query;
    EXPECT_EQ(w->end, end) << c.query;
  }
  // 232 days before 2026-03-15 is 2025-07-26, and the time of day and fraction are kept.
  EXPECT_EQ(parse_time_window("last 6 months", now)->start, "2025-07-26T10:20:30.123456+00:00");
}

// "in" followed by a full month name, as a whole word, selects that month's latest start not after
// now. The window runs from the 1st at midnight UTC to the next month's 1st. A year written after
// the month is ignored.
TEST(TimeWindow, MonthAfterInNamesItsLastOccurrence) {
  const DateTime march = time_at("2026-03-15T10:20:30+00:00");
  struct Case {
    const char* query;
    const char* start;  // nullptr: no window
    const char* end;
  };
  const Case cases[] = {
      {"notes from in december", "2025-12-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"},
      {"bugs from in March", "2026-03-01T00:00:00+00:00", "2026-04-01T00:00:00+00:00"},
      {"in     september 2019", "2025-09-01T00:00:00+00:00", "2025-10-01T00:00:00+00:00"},
      {"in february", "2026-02-01T00:00:00+00:00", "2026-03-01T00:00:00+00:00"},
      {"march", nullptr, nullptr},
      {"during march", nullptr, nullptr},
      {"in mar", nullptr, nullptr},
      {"in marching band", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"nothing temporal here", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<TimeWindow> w = parse_time_window(c.query, march);
    if (c.start == nullptr) {
      EXPECT_FALSE(w) << c.query;
    } else {
      EXPECT_EQ(w, (TimeWindow{c.start, c.end})) << c.query;
    }
  }
  // On 31 December, "in december" is the current month, and its end rolls into the next year.
  EXPECT_EQ(parse_time_window("in december", time_at("2026-12-31T23:00:00+00:00")),
            (TimeWindow{"2026-12-01T00:00:00+00:00", "2027-01-01T00:00:00+00:00"}));
}

// Without a now the clock is read. The window still spans exactly one day in microseconds and ends
// at an aware time.
TEST(TimeWindow, DefaultsToTheCurrentTime) {
  std::optional<TimeWindow> w = parse_time_window("today");
  ASSERT_TRUE(w);
  std::optional<DateTime> end = parse_ts_text(w->end);
  ASSERT_TRUE(end && end->aware());
  EXPECT_EQ(end->instant_us() - parse_ts_text(w->start)->instant_us(), 86400LL * 1000000);
}

}  // namespace
}  // namespace ostrel::scoring
