// The parts of text that need the Unicode character tables: letter and digit classes,
// case mapping and int(). Kept apart from the byte-level rest so that programs using only
// that (the hooks) do not link ICU.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>

#include "core/text.hpp"

namespace ostrel::text {

// Scans bytes as unsigned values and stops at the first one of 0x80 or above; an empty string
// counts as ASCII. The case functions below use it to skip ICU.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ---- Character classes ------------------------------------------------------------

bool is_alpha(char32_t c) {
  // ASCII takes a direct range test; any other code point is a letter when its general category is
  // one of the five letter categories (Lu, Ll, Lt, Lm, Lo).
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Outside ASCII, numeric type Decimal or Digit qualifies, so a superscript digit counts while a
  // numeric-only character such as a fraction does not.
  int t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // str.isalnum: isalpha, isdecimal, isdigit or isnumeric.
  return is_alpha(c) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_word(char32_t c) { return c == '_' || is_alnum(c); }

// ---- Case -------------------------------------------------------------------------

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string lower(std::string_view s) {
  // ASCII input takes the byte-wise path and skips the UTF-16 round trip; the root locale keeps
  // the mapping free of language-specific rules.
  if (is_ascii(s)) return ascii_lower(s);
  icu::UnicodeString u = from_utf8(s);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string upper(std::string_view s) {
  // A full mapping may change the length: upper("ß") gives "SS".
  if (is_ascii(s)) return ascii_upper(s);
  icu::UnicodeString u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string casefold(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  icu::UnicodeString u = from_utf8(s);
  // Default folding, not the Turkic variant, in line with the root locale used by lower and upper.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(u);
}

namespace {

// Chooses whether a value outside int64's range makes parse_int fail or clamp.
enum class IntRange { kRefuse, kSaturate };

std::optional<int64_t> parse_int(std::string_view s, IntRange range) {
  s = strip(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accumulated as a negative number so that INT64_MIN itself fits.
  int64_t v = 0;
  // last_digit is false at the start and after each underscore, so a leading, doubled or trailing
  // underscore fails, as does input with no digits at all.
  bool last_digit = false;
  bool beyond = false;
  size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_cp(s, &pos);
    if (c == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    // Every decimal digit counts by its value, as int() reads "１２" or "١٢".
    const int d = c < 0x80 ? (c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1)
                           : u_charDigitValue(static_cast<UChar32>(c));
    if (d < 0) return std::nullopt;
    last_digit = true;
    // Once beyond is set, later digits are still checked for validity but no longer accumulated.
    if (beyond) continue;
    // Trips exactly when v * 10 - d would fall below INT64_MIN, since division truncates toward
    // zero. With v = -922337203685477580, d = 8 passes and gives INT64_MIN, while d = 9 makes the
    // bound -922337203685477579 and trips.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      if (range == IntRange::kRefuse) return std::nullopt;
      beyond = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (!last_digit) return std::nullopt;
  // A positive magnitude of exactly 2^63, as in "9223372036854775808", fits the negative
  // accumulator but has no positive int64.
  if (!neg && v == std::numeric_limits<int64_t>::min()) beyond = true;
  if (beyond) {
    if (range == IntRange::kRefuse) return std::nullopt;
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return neg ? v : -v;
}

}  // namespace

std::optional<int64_t> py_int(std::string_view s) { return parse_int(s, IntRange::kRefuse); }

std::optional<int64_t> py_int_saturated(std::string_view s) {
  return parse_int(s, IntRange::kSaturate);
}

}  // namespace ostrel::text
