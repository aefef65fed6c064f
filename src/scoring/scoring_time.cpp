// Time helpers: reading and rendering ISO-8601 times, ages, cut-offs and the time
// windows that queries name.
#include <unicode/uchar.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "scoring/scoring.hpp"
#include "scoring/scoring_internal.hpp"

namespace ostrel::scoring {
namespace {

constexpr int64_t kUsPerSec = 1'000'000;
constexpr int64_t kUsPerDay = 86'400 * kUsPerSec;
// 0001-01-01T00:00:00 and 10000-01-01T00:00:00 as microseconds since 1970.
constexpr int64_t kMinUs = -62'135'596'800LL * kUsPerSec;
constexpr int64_t kEndUs = 253'402'300'800LL * kUsPerSec;

// Rounds toward negative infinity. floor_div(-1, 1000000) is -1, where C++ division gives 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

DateTime from_parts(int64_t wall_us, std::optional<int32_t> offset) {
  DateTime dt;
  dt.wall_us = wall_us;
  dt.utc_offset = offset;
  return dt;
}

// Microseconds of days, rounded half to even as a duration of fractional days is.
int64_t days_to_us(double days) {
  // Beyond the span of representable dates (and for NaN) there is no such duration.
  if (!(std::fabs(days) < 4e6)) throw std::overflow_error("days out of range");
  // The whole days are converted exactly, and only the fraction is rounded. 1.5 days is 86400e6 +
  // 43200e6 µs.
  double whole = std::trunc(days);
  return static_cast<int64_t>(whole) * kUsPerDay +
         static_cast<int64_t>(std::nearbyint((days - whole) * static_cast<double>(kUsPerDay)));
}

// Only the wall time moves; the offset is kept. Throws std::overflow_error when the result leaves
// years 1 through 9999.
DateTime minus_us(const DateTime& dt, int64_t us) {
  DateTime out = dt;
  out.wall_us -= us;
  if (out.wall_us < kMinUs || out.wall_us >= kEndUs) {
    throw std::overflow_error("date value out of range");
  }
  return out;
}

// The value of a decimal digit of any script (\d matches them all).
int digits_value(std::string_view digits) {
  int v = 0;
  size_t pos = 0;
  while (pos < digits.size()) {
    char32_t c = text::next_cp(digits, &pos);
    int d = u_charDigitValue(static_cast<UChar32>(c));
    v = v * 10 + (d < 0 ? 0 : d);
  }
  return v;
}

// ISO rendering of the first day of a month at midnight UTC.
std::string month_start_iso(int year, int month) {
  // Always midnight with offset +00:00, whatever offset the caller's time had.
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-01T00:00:00+00:00", year, month);
  return buf;
}

}  // namespace

// Wall time minus offset. Wall 12:00 with offset +3600 s is 11:00 UTC. A naive time is treated as
// if it were UTC.
int64_t DateTime::instant_us() const {
  return wall_us - (utc_offset ? static_cast<int64_t>(*utc_offset) * kUsPerSec : 0);
}

// floor_div keeps microseconds non-negative before the epoch: wall -1 µs gives second -1 and
// microsecond 999999.
timeutil::Civil civil_of(const DateTime& dt) {
  int64_t secs = floor_div(dt.wall_us, kUsPerSec);
  timeutil::Civil c = timeutil::to_civil(static_cast<double>(secs));
  c.microsecond = static_cast<int>(dt.wall_us - secs * kUsPerSec);
  return c;
}

// The fraction appears only when microseconds are nonzero. An offset of -19800 s renders as
// "-05:30", and seconds are added only when the offset is not a whole number of minutes.
std::string isoformat(const DateTime& dt) {
  timeutil::Civil c = civil_of(dt);
  int micro = c.microsecond;
  char buf[80];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
  if (micro != 0) n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06d", micro);
  if (dt.utc_offset) {
    int32_t off = *dt.utc_offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n += snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02d:%02d", sign, off / 3600,
                  off % 3600 / 60);
    if (off % 60 != 0) snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ":%02d", off % 60);
  }
  return buf;
}

DateTime utc_from_epoch_us(int64_t epoch_us) { return from_parts(epoch_us, 0); }

std::string now_iso() { return timeutil::now_iso(); }

// Always aware, with offset 0.
DateTime now_dt() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return utc_from_epoch_us(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::optional<DateTime> parse_ts_text(std::string_view ts) {
  std::optional<timeutil::IsoTime> t = timeutil::parse_iso_fields(ts);
  if (!t) return std::nullopt;
  // Whole seconds and microseconds apart, so the wall time stays exact far from 1970.
  timeutil::Civil whole = t->civil;
  whole.microsecond = 0;
  int64_t wall_us =
      static_cast<int64_t>(timeutil::from_civil(whole)) * kUsPerSec + t->civil.microsecond;
  std::optional<int32_t> offset;
  // An input without an offset stays naive (no utc_offset).
  if (t->offset_sec) offset = static_cast<int32_t>(*t->offset_sec);
  return from_parts(wall_us, offset);
}

std::optional<DateTime> parse_ts(const Json& ts) {
  if (!ts.is_string()) return std::nullopt;
  return parse_ts_text(ts.get_ref<const std::string&>());
}

// Every 'Z' is replaced by "+00:00" before parsing. A time and now that differ in awareness, an
// unparseable time, or a future time all give 0.
double age_days_text(std::string_view ts, const DateTime& now) {
  if (ts.empty()) return 0.0;
  std::optional<DateTime> t = parse_ts_text(text::replace(ts, "Z", "+00:00"));
  if (!t || t->aware() != now.aware()) return 0.0;
  // Two naive times are compared by wall time alone.
  int64_t diff = now.aware() ? now.instant_us() - t->instant_us() : now.wall_us - t->wall_us;
  double age = static_cast<double>(diff) / 1e6 / 86400.0;
  return age > 0.0 ? age : 0.0;
}

double age_days(const Json& ts, const DateTime& now) {
  if (!json::truthy(ts)) return 0.0;
  if (ts.is_string()) return age_days_text(ts.get_ref<const std::string&>(), now);
  // A non-text value is first rendered by json::py_str and then parsed as text.
  return age_days_text(json::py_str(ts), now);
}

// days_to_us rejects spans of 4e6 days or more, and minus_us rejects results outside the date
// range. Both throw std::overflow_error.
std::string iso_days_ago(const DateTime& now, double days) {
  return isoformat(minus_us(now, days_to_us(days)));
}

std::optional<TimeWindow> parse_time_window(std::string_view query,
                                            const std::optional<DateTime>& now_arg) {
  struct Fixed {
    const char* pattern;
    int days;
  };
  // The windows are wider than the phrase, for example 14 days for "last week" and 45 for "last
  // month".
  static const Fixed kFixed[] = {
      {"\\btoday\\b", 1},
      {"\\byesterday\\b", 2},
      {"\\bthis week\\b", 7},
      {"\\b(last|past) week\\b", 14},
      {"\\b(last|past) month\\b", 45},
      {"\\b(recently|lately)\\b", 14},
  };
  static const std::vector<Regex> fixed_res = [] {
    std::vector<Regex> v;
    for (const Fixed& f : kFixed) v.emplace_back(f.pattern);
    return v;
  }();
  static const Regex counted("\\b(?:last|past)\\s+(\\d{1,3})\\s+(day|week|month)s?\\b");
  static const Regex month_re = [] {
    std::string alt;
    for (const MonthName& m : MONTHS_EN) {
      if (!alt.empty()) alt += '|';
      alt += m.name;
    }
    return Regex("\\bin\\s+(" + alt + ")\\b");
  }();

  std::string q = text::lower(query);
  DateTime now = now_arg ? *now_arg : now_dt();

  std::optional<int64_t> days;
  // Patterns are tried in list order and the first hit wins, so a query with both "today" and
  // "last week" gets 1 day.
  for (size_t i = 0; i < std::size(kFixed) && !days; ++i) {
    if (fixed_res[i].test(q)) days = kFixed[i].days;
  }
  if (!days) {
    if (std::optional<Match> m = counted.search(q)) {
      int n = digits_value(m->group(1));
      std::string_view unit = m->group(2);
      int per = unit == "day" ? 1 : unit == "week" ? 7 : 31;
      // Scaled by 1.25 and rounded to even. "last 3 weeks" gives 21*1.25 = 26.25, so 26 days.
      // "past 2 months" gives 77.5, so 78. "last 0 days" is raised to 1.
      double scaled = std::nearbyint(static_cast<double>(n * per) * 1.25);
      days = std::max<int64_t>(1, static_cast<int64_t>(scaled));
    }
  }
  if (days) {
    // The window ends at now and starts whole 24-hour days earlier, both rendered in now's offset.
    return TimeWindow{isoformat(minus_us(now, *days * kUsPerDay)), isoformat(now)};
  }

  std::optional<Match> m = month_re.search(q);
  if (!m) return std::nullopt;
  int mon = 0;
  for (const MonthName& mn : MONTHS_EN) {
    // mon stays 0 if no name compares equal to the captured text.
    if (mn.name == m->group(1)) mon = mn.number;
  }
  timeutil::Civil c = civil_of(now);
  // A month after the current one means last year's: in June, "in august" picks the previous
  // year's August.
  int year = mon <= c.month ? c.year : c.year - 1;
  int end_year = mon == 12 ? year + 1 : year;
  int end_mon = mon == 12 ? 1 : mon + 1;
  // From the month's first day to the next month's first day, both at UTC midnight. December rolls
  // over into January of the following year.
  return TimeWindow{month_start_iso(year, mon), month_start_iso(end_year, end_mon)};
}

}  // namespace ostrel::scoring
