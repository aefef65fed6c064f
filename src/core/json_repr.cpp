// Python's str() and repr() of JSON values. Apart from the JSON reader and writer because
// repr needs the Unicode character tables (which code points print), and programs that
// only read and write JSON (the hooks) should not link ICU.
#include <unicode/uchar.h>

#include <string>

#include "core/json.hpp"
#include "core/json_internal.hpp"
#include "core/text.hpp"

namespace ostrel::json {
namespace {

using detail::kHex;

bool is_printable(char32_t c) {
  // Python's str.isprintable: not in Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs (but " " is).
  if (c < 0x7F) return c >= 0x20;
  if (c < 0xA0) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

constexpr detail::Style kReprStyle = {
    "None", "True", "False", [](std::string* out, double d) { out->append(float_repr(d)); },
    [](std::string* out, std::string_view s, Ascii) { out->append(py_repr_str(s)); }};

}  // namespace

std::string py_str(const Json& v) {
  if (v.is_string()) return v.get_ref<const Json::string_t&>();
  return py_repr(v);
}

std::string py_repr(const Json& v) {
  std::string out;
  detail::write_value(&out, v, kReprStyle, Ascii::kKeep);
  return out;
}

std::string py_repr_str(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++pos;
      if (b == static_cast<unsigned char>(quote) || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\t') {
        out.append("\\t");
      } else if (b == '\n') {
        out.append("\\n");
      } else if (b == '\r') {
        out.append("\\r");
      } else if (b < 0x20 || b == 0x7F) {
        out.append("\\x");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    char32_t c = text::next_cp(s, &pos);
    if (is_printable(c)) {
      if (pos - at > 1 || c != 0xFFFD) {
        out.append(s.data() + at, pos - at);
      } else {
        out.append("\xEF\xBF\xBD");  // an invalid byte, read as U+FFFD
      }
    } else if (c < 0x100) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c < 0x10000) {
      out.append("\\u");
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(c >> sh) & 0xF]);
    } else {
      out.append("\\U");
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(c >> sh) & 0xF]);
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace ostrel::json
