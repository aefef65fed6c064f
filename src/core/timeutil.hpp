// Wall-clock and monotonic time, and ISO-8601 UTC timestamps as the system stores them
// ("2026-01-02T03:04:05+00:00", seconds precision). Month and day names are English
// whatever the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::timeutil {

// time.time(): seconds since the Unix epoch.
double now();
// time.monotonic(): seconds from an arbitrary origin; never goes back.
double monotonic();

// A broken-down UTC time (proleptic Gregorian).
struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};
// Microseconds rounded half to even. Times outside years 1 to 9999 are clamped to
// that range; NaN gives the epoch.
Civil to_civil(double epoch_seconds);
double from_civil(const Civil& c);
// Monday = 0 ... Sunday = 6 (datetime.weekday()).
int weekday(int year, int month, int day);
int days_in_month(int year, int month);
const char* month_name(int month);  // "January"
const char* month_abbr(int month);  // "Jan"
const char* day_name(int weekday);  // "Monday"
const char* day_abbr(int weekday);  // "Mon"

// datetime.fromtimestamp(t, timezone.utc).isoformat(timespec="seconds"):
// "YYYY-MM-DDTHH:MM:SS+00:00" (fractions truncated).
std::string iso_utc(double epoch_seconds);
std::string now_iso();

// datetime.fromisoformat as the system reads stored times: a date ("YYYY-MM-DD" or
// "YYYYMMDD"), or date, one separator character ("T", " ", ...) and a time "HH[:MM[:SS]]"
// (or "HH[MM[SS]]") with an optional fraction ("." or ",", digits past the sixth
// ignored) and an optional zone ("Z", "+HH", "+HH:MM", "+HHMM", "-HH:MM:SS");
// a time without zone counts as UTC. Returns seconds since the epoch, or nullopt when
// the text is not such a time.
std::optional<double> parse_iso(std::string_view s);

// The same reader, keeping what was written: the fields without any zone conversion,
// and the zone's offset east of UTC in seconds (nullopt for a naive time).
struct IsoTime {
  Civil civil;
  std::optional<int> offset_sec;
  // Seconds since the epoch; a naive time counts as UTC.
  double epoch() const;
};
std::optional<IsoTime> parse_iso_fields(std::string_view s);

// datetime.isoformat(): "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when the microseconds are
// not 0, then the offset ("+HH:MM", "+HH:MM:SS" when it has seconds) when one is given.
std::string isoformat(const Civil& c, std::optional<int> offset_sec = std::nullopt);

// strftime over a UTC time with English names, for the few formats the system
// prints: %Y %m %d %H %M %S %A %a %B %b %j %%.
std::string format_utc(double epoch_seconds, std::string_view fmt);

}  // namespace ostrel::timeutil
