/*
 * Checks the UTC time helpers against Python's datetime: an epoch time rendered as ISO text, split
 * into civil fields and back, weekdays and month lengths, ISO parsing with optional fraction and
 * offset, strftime-like formatting with English names, and the two clocks. Times are doubles of
 * seconds since the epoch. The parsed field form keeps the written offset and reaches an epoch
 * only through epoch().
 */
#include "core/timeutil.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace ostrel::timeutil {
namespace {

struct IsoCase {
  double t;
  const char* iso;
  // Monday is 0, as day_abbr(0) giving Mon also shows.
  int weekday;
  int microsecond;
};
// seconds is the whole UTC epoch second after the offset is applied, and microseconds is the
// fraction.
struct ParseCase {
  const char* text;
  int64_t seconds;
  int microseconds;
};

// Expected values are what Python's datetime gives for the same input.
const IsoCase kIso[] = {
    {0, "1970-01-01T00:00:00+00:00", 3, 0},
    {1.5, "1970-01-01T00:00:01+00:00", 3, 500000},
    {86399.999999, "1970-01-01T23:59:59+00:00", 3, 999999},
    {951782400, "2000-02-29T00:00:00+00:00", 1, 0},
    {951868800, "2000-03-01T00:00:00+00:00", 2, 0},
    {1767323045, "2026-01-02T03:04:05+00:00", 4, 0},
    {-1, "1969-12-31T23:59:59+00:00", 2, 0},
    {-86400.5, "1969-12-30T23:59:59+00:00", 1, 500000},
    {253402300799, "9999-12-31T23:59:59+00:00", 4, 0},
    {-62135596800, "0001-01-01T00:00:00+00:00", 0, 0},
    {1700000000.9999995, "2023-11-14T22:13:21+00:00", 1, 0},
    {4102444800, "2100-01-01T00:00:00+00:00", 4, 0},
};
// Offsets are subtracted to reach UTC: +01:00 gives 1767323045 − 3600 = 1767319445, -0530 adds
// 19800, and +01:30:15 subtracts 5415. Digits beyond six in a fraction are cut, not rounded, so
// .123456789 gives 123456. Any single character may separate date and time.
const ParseCase kParseOk[] = {
    {"2026-01-02", 1767312000, 0},
    {"20260102", 1767312000, 0},
    {"2026-01-02T03:04:05", 1767323045, 0},
    {"2026-01-02 03:04:05", 1767323045, 0},
    {"2026-01-02T03:04:05Z", 1767323045, 0},
    {"2026-01-02T03:04:05+00:00", 1767323045, 0},
    {"2026-01-02T03:04:05.5", 1767323045, 500000},
    {"2026-01-02T03:04:05.123456789", 1767323045, 123456},
    {"2026-01-02T03:04:05,25+01:00", 1767319445, 250000},
    {"2026-01-02T03:04:05-0530", 1767342845, 0},
    {"2026-01-02T03:04:05+01:30:15", 1767317630, 0},
    {"2026-01-02T03", 1767322800, 0},
    {"2026-01-02T03:04", 1767323040, 0},
    {"2026-01-02T0304", 1767323040, 0},
    {"2026-01-02T030405", 1767323045, 0},
    {"2024-02-29T23:59:59+23:59", 1709164859, 0},
    {"0001-01-01T00:00:00+00:00", -62135596800, 0},
    {"2026-01-02T03:04:05.000001Z", 1767323045, 1},
    {"2026-01-02T03+02", 1767315600, 0},
    {"2026-01-02x03:04:05", 1767323045, 0},
};
// Rejected: short or unpadded fields, impossible dates, hour 24, an empty fraction or offset, a
// 24-hour offset, year 0, and anything trailing, even a space.
const char* const kParseBad[] = {
    "",
    "2026",
    "2026-1-02",
    "2026-13-01",
    "2026-02-30",
    "2023-02-29",
    "2026-01-02T",
    "2026-01-02T24:00:00",
    "2026-01-02T03:60",
    "2026-01-02T03:04:05.",
    "2026-01-02T03:04:05+",
    "2026-01-02T03:04:05+24:00",
    "2026-01-02T03:04:05 ",
    "0000-01-01",
    "2026-01-02T03:04:05Zjunk",
    "2026-01-02T3:04",
};

TEST(Timeutil, IsoUtcAndCivilFields) {
  // Negative times floor: -86400.5 is -86401 plus 0.5, so it is one second before a midnight with
  // microsecond 500000. The .9999995 row rounds up to the next whole second, so its text shows :21
  // and microsecond 0.
  for (const auto& c : kIso) {
    EXPECT_EQ(iso_utc(c.t), c.iso) << c.t;
    // The round-trip tolerance grows to 1e-6 times |t|/1e9 past a billion seconds, because the
    // spacing of doubles grows with t.
    Civil civ = to_civil(c.t);
    EXPECT_EQ(weekday(civ.year, civ.month, civ.day), c.weekday) << c.t;
    EXPECT_EQ(civ.microsecond, c.microsecond) << c.t;
    // Back to the same instant, to the microsecond.
    EXPECT_NEAR(from_civil(civ), c.t, 1e-6 * std::max(1.0, std::fabs(c.t) / 1e9)) << c.t;
  }
}

TEST(Timeutil, OutOfRangeTimesAreClamped) {
  // Times beyond the representable years clamp to the first or last second, and NaN falls back to
  // the epoch.
  EXPECT_EQ(iso_utc(1e20), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(iso_utc(-1e20), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc(HUGE_VAL), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(iso_utc(std::nan("")), "1970-01-01T00:00:00+00:00");
}

TEST(Timeutil, CivilRoundTripsEveryDayOfFourCenturies) {
  // Day by day across leap rules of 1900, 2000 and 2100.
  double t = from_civil({1899, 12, 25});
  // 146097 days are exactly 400 Gregorian years, and the 20 extra days carry the walk past both
  // ends.
  for (int i = 0; i < 146097 + 20; ++i, t += 86400) {
    // 3723 seconds is 1 h 2 min 3 s into each day, so these fields must come back, and the round
    // trip must be exact.
    Civil c = to_civil(t + 3723);
    ASSERT_GE(c.day, 1);
    ASSERT_LE(c.day, days_in_month(c.year, c.month));
    ASSERT_EQ(c.hour, 1);
    ASSERT_EQ(c.minute, 2);
    ASSERT_EQ(c.second, 3);
    ASSERT_EQ(from_civil(c), t + 3723);
  }
  EXPECT_EQ(days_in_month(1900, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2026, 4), 30);
}

TEST(Timeutil, ParseIsoAcceptsStoredForms) {
  for (const auto& c : kParseOk) {
    auto got = parse_iso(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    // The fraction is rounded after flooring, so a fraction stored slightly off still gives 1 for
    // .000001.
    double whole = std::floor(*got);
    EXPECT_EQ(static_cast<int64_t>(whole), c.seconds) << c.text;
    EXPECT_EQ(static_cast<int>(std::lround((*got - whole) * 1e6)), c.microseconds) << c.text;
  }
}

TEST(Timeutil, ParseIsoRejectsMalformed) {
  for (const char* s : kParseBad) EXPECT_FALSE(parse_iso(s).has_value()) << '"' << s << '"';
}

TEST(Timeutil, ParsedFieldsKeepWhatWasWritten) {
  // Rendered again as datetime.isoformat() renders fromisoformat's result.
  struct {
    const char* text;
    const char* iso;
    bool zoned;
  } cases[] = {
      {"2026-01-02T03:04:05.5-05:30", "2026-01-02T03:04:05.500000-05:30", true},
      {"2026-01-02", "2026-01-02T00:00:00", false},
      {"2026-01-02T03:04:05+01:30:15", "2026-01-02T03:04:05+01:30:15", true},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00", true},
      {"2026-01-02 03:04:05.000001", "2026-01-02T03:04:05.000001", false},
  };
  for (const auto& c : cases) {
    auto t = parse_iso_fields(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    // offset_sec is empty for text without an offset, and Z is rendered as +00:00. epoch() must
    // equal parse_iso on the same text.
    EXPECT_EQ(t->offset_sec.has_value(), c.zoned) << c.text;
    EXPECT_EQ(isoformat(t->civil, t->offset_sec), c.iso) << c.text;
    EXPECT_EQ(t->epoch(), *parse_iso(c.text)) << c.text;
  }
  auto west = parse_iso_fields("2026-01-02T03:04:05-05:30");
  EXPECT_EQ(west->civil.hour, 3);  // no conversion to UTC
  // -05:30 is -(5·3600 + 30·60) = -19800 seconds.
  EXPECT_EQ(*west->offset_sec, -19800);
  EXPECT_FALSE(parse_iso_fields("2026-01-02T03:04:05+").has_value());
}

TEST(Timeutil, IsoUtcRoundTripsThroughParse) {
  // These times have no fraction, so the round trip must be exact.
  for (double t : {0.0, 1767323045.0, -86400.0, 951782400.0}) EXPECT_EQ(*parse_iso(iso_utc(t)), t);
}

TEST(Timeutil, FormatUtcUsesEnglishNames) {
  const double t = 1767323045.75;
  struct {
    const char* fmt;
    const char* want;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2026-01-02 03:04:05"},
      {"%A %a %B %b %j %%", "Friday Fri January Jan 002 %"},
      {"%d %b %Y", "02 Jan 2026"},
      {"%p %I %z %Z", "AM 03 +0000 UTC"},
      {"trailing %", "trailing %"},
  };
  // The .75 of a second never appears, %j pads to three digits, and a lone % at the end is copied.
  for (const auto& c : cases) EXPECT_EQ(format_utc(t, c.fmt), c.want) << c.fmt;
  // month_name counts from 1; day_name and day_abbr count from 0 for Monday.
  EXPECT_STREQ(month_name(12), "December");
  EXPECT_STREQ(month_abbr(9), "Sep");
  EXPECT_STREQ(day_name(6), "Sunday");
  EXPECT_STREQ(day_abbr(0), "Mon");
}

TEST(Timeutil, ClocksMove) {
  double a = monotonic();
  double b = monotonic();
  EXPECT_LE(a, b);
  // A wall clock in this century, and now_iso in the stored shape.
  EXPECT_GT(now(), 1.6e9);
  std::string iso = now_iso();
  // 19 characters for date and time plus 6 for +00:00, with no fraction.
  ASSERT_EQ(iso.size(), 25u);
  EXPECT_EQ(iso.substr(19), "+00:00");
  EXPECT_TRUE(parse_iso(iso).has_value());
}

}  // namespace
}  // namespace ostrel::timeutil
