// Backfill pace kept across restarts: the rate and the text ratio files.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "realms/realms.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {

namespace {

std::string data_root_file(std::string_view name, std::string_view home_name) {
  try {
    return pathx::join(realms::OSTREL_ROOT(), name);
  } catch (const std::exception&) {
    return pathx::join(pathx::expanduser("~"), home_name);
  }
}

// A decimal number with optional sign, fraction and exponent; nullopt for anything else.
std::optional<double> parse_decimal(std::string_view s) {
  static const Regex number_re("[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?");
  if (!number_re.fullmatch(s)) return std::nullopt;
  bool negative = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

double load_value(const std::string& path) {
  std::optional<std::string> data;
  try {
    data = fsx::read_file(path);
  } catch (const std::system_error&) {
    return 0.0;
  }
  if (!data || !text::is_valid_utf8(*data)) return 0.0;
  std::string_view s = text::strip(*data);
  if (s.empty()) return 0.0;
  std::optional<double> v = parse_decimal(s);
  // A value that is not finite would stick: every blend with it stays the same.
  return v && std::isfinite(*v) ? *v : 0.0;
}

std::string format_fixed(double v, int decimals) {
  char buf[400];  // the largest finite double has 309 integer digits
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void save_blended(const std::string& path, double measured, int decimals, bool unit_range) {
  if (!std::isfinite(measured)) return;
  const double old = load_value(path);
  double v = old != 0.0 ? 0.6 * old + 0.4 * measured : measured;
  if (unit_range) v = v >= 1.0 ? 1.0 : (v <= 0.0 ? 0.0 : v);
  try {
    fsx::write_file_atomic(path, format_fixed(v, decimals));
  } catch (const std::system_error&) {
    // An estimate only: the next save tries again.
  }
}

}  // namespace

std::string rate_file() { return data_root_file("backfill-rate", ".ostrel-backfill-rate"); }

std::string text_ratio_file() {
  return data_root_file("backfill-text-ratio", ".ostrel-text-ratio");
}

double load_backfill_rate() { return load_value(rate_file()); }

double load_text_ratio() { return load_value(text_ratio_file()); }

void save_backfill_rate(double bps) { save_blended(rate_file(), bps, 1, false); }

void save_text_ratio(double ratio) { save_blended(text_ratio_file(), ratio, 4, true); }

}  // namespace ostrel::catchup
