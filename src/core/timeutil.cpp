/*
 * Converts between epoch seconds and proleptic Gregorian UTC calendar fields, formats them as ISO
 * 8601 or strftime-style text, and parses ISO dates with an optional time and UTC offset. All
 * calendar arithmetic goes through days_from_civil and civil_from_days. to_civil clamps to years 1
 * to 9999 and rounds to microseconds; from_civil reverses it and IsoTime::epoch subtracts a parsed
 * offset. Parsing walks the input with a Scan cursor: parse_iso_fields reads and validates the
 * date, then hands the clock and the offset to parse_clock.
 */
#include "core/timeutil.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ostrel::timeutil {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), so no
// call depends on the process time zone or on timegm.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Counts years from March so the leap day falls at the end of the year; January and February
  // belong to the previous year.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, so negative years land in the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 =
  // 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil; z = 0 gives back 1970, 1, 1.
void civil_from_days(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Corrects the day-of-era count for the leap days inside the era before dividing by 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// Clamp bounds for to_civil, matching datetime's year range.
constexpr double kMinEpoch = -62135596800.0;  // 0001-01-01T00:00:00
constexpr double kMaxEpoch = 253402300799.0;  // 9999-12-31T23:59:59

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
const char* const kMonthAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Monday, matching the value weekday returns.
const char* const kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                             "Friday", "Saturday", "Sunday"};
const char* const kDayAbbr[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// A cursor over the text being parsed.
struct Scan {
  std::string_view s;
  // Byte index of the next unread character.
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  // Returns '\0' at the end so callers can compare without a bounds check.
  char peek() const { return done() ? '\0' : s[i]; }
  bool digit_at(size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  // Exactly n digits.
  bool digits(int n, int* out) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!digit_at(i + static_cast<size_t>(k))) return false;
      v = v * 10 + (s[i + static_cast<size_t>(k)] - '0');
    }
    i += static_cast<size_t>(n);
    *out = v;
    return true;
  }
  bool eat(char c) {
    // The done() test stops eat('\0') from matching the end-of-text value peek returns.
    if (peek() != c || done()) return false;
    ++i;
    return true;
  }
};

// HH[:MM[:SS[.fff]]] or HH[MM[SS[.fff]]]; the fraction takes its first six digits.
bool parse_clock(Scan* sc, int* h, int* mi, int* se, int* us) {
  *h = *mi = *se = *us = 0;
  if (!sc->digits(2, h)) return false;
  // The hour alone is a complete clock; anything other than a colon or digit is left to the
  // caller.
  if (sc->done() || !(sc->peek() == ':' || sc->digit_at(sc->i))) return true;
  // The first separator fixes the form: in "12:3045" the colon form stops after the minutes and
  // leaves "45" for the caller to reject.
  bool colon = sc->peek() == ':';
  if (colon) ++sc->i;
  if (!sc->digits(2, mi)) return false;
  if (sc->done()) return true;
  if (colon) {
    if (sc->peek() != ':') return true;
    ++sc->i;
  } else if (!sc->digit_at(sc->i)) {
    return true;
  }
  if (!sc->digits(2, se)) return false;
  if (sc->peek() == '.' || sc->peek() == ',') {
    ++sc->i;
    int n = 0;
    int v = 0;
    while (sc->digit_at(sc->i)) {
      // Digits past the sixth are consumed but dropped, so the fraction is truncated, not rounded.
      if (n < 6) v = v * 10 + (sc->s[sc->i] - '0');
      ++n;
      ++sc->i;
    }
    // A decimal mark with no digits after it fails.
    if (n == 0) return false;
    // Scales short fractions to microseconds: ".5" gives v = 5, n = 1, then 500000.
    for (int k = n; k < 6; ++k) v *= 10;
    *us = v;
  }
  return true;
}

}  // namespace

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonic() {
  struct timespec ts;
  // Unaffected by changes to the wall clock, so it suits measuring intervals.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Civil to_civil(double epoch_seconds) {
  Civil c;
  // NaN returns a default-constructed Civil.
  if (std::isnan(epoch_seconds)) return c;
  // datetime's range, years 1 to 9999; also keeps the integer conversions defined.
  epoch_seconds = std::clamp(epoch_seconds, kMinEpoch, kMaxEpoch);
  double whole = 0;
  // modf keeps the sign on the fraction: -1.25 gives whole -1 and frac -0.25, so us is -250000 and
  // the carry below makes it secs -2, us 750000.
  double frac = std::modf(epoch_seconds, &whole);
  int64_t secs = static_cast<int64_t>(whole);
  // Microseconds rounded half to even, carried into the seconds as datetime does.
  int64_t us = static_cast<int64_t>(std::nearbyint(frac * 1e6));
  // Rounding can reach a full second, e.g. a fraction of .9999996.
  if (us >= 1000000) {
    secs += 1;
    us -= 1000000;
  } else if (us < 0) {
    secs -= 1;
    us += 1000000;
  }
  // Floor division: secs = -1 gives days = -1 and rem = 86399, i.e. 1969-12-31 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  civil_from_days(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.microsecond = static_cast<int>(us);
  return c;
}

double from_civil(const Civil& c) {
  int64_t days = days_from_civil(c.year, c.month, c.day);
  // No range check; out-of-range fields roll over through plain arithmetic.
  int64_t secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  return static_cast<double>(secs) + c.microsecond / 1e6;
}

int weekday(int year, int month, int day) {
  int64_t days = days_from_civil(year, month, day);
  // 1970-01-01 was a Thursday (3).
  return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

int days_in_month(int year, int month) {
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returns 0 for a bad month, so the day check in parse_iso_fields fails.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap(year) ? 29 : kDaysIn[month - 1];
}

// These name lookups return "" for an out-of-range index.
const char* month_name(int month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : ""; }
const char* month_abbr(int month) { return month >= 1 && month <= 12 ? kMonthAbbr[month - 1] : ""; }
const char* day_name(int wd) { return wd >= 0 && wd <= 6 ? kDays[wd] : ""; }
const char* day_abbr(int wd) { return wd >= 0 && wd <= 6 ? kDayAbbr[wd] : ""; }

// Drops microseconds and writes the fixed "+00:00" suffix.
std::string iso_utc(double epoch_seconds) {
  Civil c = to_civil(epoch_seconds);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", c.year, c.month, c.day, c.hour,
           c.minute, c.second);
  return buf;
}

std::string now_iso() { return iso_utc(now()); }

// A time without an offset is taken as UTC; 12:00+02:00 becomes 10:00 UTC.
double IsoTime::epoch() const { return from_civil(civil) - offset_sec.value_or(0); }

std::optional<IsoTime> parse_iso_fields(std::string_view s) {
  Scan sc{s};
  IsoTime out;
  Civil& c = out.civil;
  // The character after the year chooses between extended YYYY-MM-DD and basic YYYYMMDD.
  if (!sc.digits(4, &c.year)) return std::nullopt;
  if (sc.eat('-')) {
    if (!sc.digits(2, &c.month) || !sc.eat('-') || !sc.digits(2, &c.day)) return std::nullopt;
  } else if (!sc.digits(2, &c.month) || !sc.digits(2, &c.day)) {
    return std::nullopt;
  }
  // Validated after parsing: year 0, month 13 and 2023-02-29 all fail.
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month))
    return std::nullopt;
  if (!sc.done()) {
    // Any single character separates date and time, as datetime.fromisoformat allows.
    char sep = sc.peek();
    // A digit would be ambiguous with basic format, and a byte of 0x80 or above would split a
    // multi-byte character.
    if ((sep >= '0' && sep <= '9') || static_cast<unsigned char>(sep) >= 0x80) return std::nullopt;
    ++sc.i;
    if (!parse_clock(&sc, &c.hour, &c.minute, &c.second, &c.microsecond)) return std::nullopt;
    // Rejects 24:00 and a leap second of 60.
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
    if (sc.eat('Z')) {
      out.offset_sec = 0;
    } else if (sc.peek() == '+' || sc.peek() == '-') {
      int sign = sc.peek() == '-' ? -1 : 1;
      ++sc.i;
      int h, mi, se, us;
      // The offset reuses parse_clock, so "+05", "+0530" and "+05:30:15" are accepted; an offset
      // fraction is parsed and discarded.
      if (!parse_clock(&sc, &h, &mi, &se, &us)) return std::nullopt;
      if (h > 23 || mi > 59 || se > 59) return std::nullopt;
      out.offset_sec = sign * (h * 3600 + mi * 60 + se);
    }
    // Any trailing text fails; with no offset, offset_sec stays empty.
    if (!sc.done()) return std::nullopt;
  }
  return out;
}

std::optional<double> parse_iso(std::string_view s) {
  auto t = parse_iso_fields(s);
  if (!t) return std::nullopt;
  return t->epoch();
}

// Microseconds appear only when nonzero, offset seconds only when nonzero; an offset of -19800
// writes "-05:30".
std::string isoformat(const Civil& c, std::optional<int> offset_sec) {
  char buf[80];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (c.microsecond != 0) {
    snprintf(buf, sizeof buf, ".%06d", c.microsecond);
    out += buf;
  }
  if (offset_sec) {
    int off = *offset_sec;
    out.push_back(off < 0 ? '-' : '+');
    // Negated before dividing so hours and minutes both print as positive.
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%02d:%02d", off / 3600, off % 3600 / 60);
    out += buf;
    if (off % 60) {
      snprintf(buf, sizeof buf, ":%02d", off % 60);
      out += buf;
    }
  }
  return out;
}

// UTC-only subset of strftime; an unknown directive is copied with its '%', and a trailing lone
// '%' is copied as is.
std::string format_utc(double epoch_seconds, std::string_view fmt) {
  Civil c = to_civil(epoch_seconds);
  int wd = weekday(c.year, c.month, c.day);
  std::string out;
  char buf[32];
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out.push_back(fmt[i]);
      continue;
    }
    char f = fmt[++i];
    switch (f) {
      case 'Y':
        snprintf(buf, sizeof buf, "%d", c.year);
        out += buf;
        break;
      case 'y':
        snprintf(buf, sizeof buf, "%02d", c.year % 100);
        out += buf;
        break;
      case 'm':
        snprintf(buf, sizeof buf, "%02d", c.month);
        out += buf;
        break;
      case 'd':
        snprintf(buf, sizeof buf, "%02d", c.day);
        out += buf;
        break;
      case 'H':
        snprintf(buf, sizeof buf, "%02d", c.hour);
        out += buf;
        break;
      case 'I':
        // Twelve-hour clock: hour 0 gives 12, hour 13 gives 01.
        snprintf(buf, sizeof buf, "%02d", c.hour % 12 == 0 ? 12 : c.hour % 12);
        out += buf;
        break;
      case 'p':
        out += c.hour < 12 ? "AM" : "PM";
        break;
      case 'M':
        snprintf(buf, sizeof buf, "%02d", c.minute);
        out += buf;
        break;
      case 'S':
        snprintf(buf, sizeof buf, "%02d", c.second);
        out += buf;
        break;
      case 'f':
        snprintf(buf, sizeof buf, "%06d", c.microsecond);
        out += buf;
        break;
      case 'A':
        out += day_name(wd);
        break;
      case 'a':
        out += day_abbr(wd);
        break;
      case 'B':
        out += month_name(c.month);
        break;
      case 'b':
        out += month_abbr(c.month);
        break;
      case 'j': {
        // Day of the year from 1: March 1 of a leap year gives 61.
        int64_t doy = days_from_civil(c.year, c.month, c.day) - days_from_civil(c.year, 1, 1) + 1;
        snprintf(buf, sizeof buf, "%03d", static_cast<int>(doy));
        out += buf;
        break;
      }
      // Fixed values, since every time here is UTC.
      case 'z':
        out += "+0000";
        break;
      case 'Z':
        out += "UTC";
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(f);
    }
  }
  return out;
}

}  // namespace ostrel::timeutil
