// JSON text written as Python's json module writes it, and the accessors; the parser
// is in json_parse.cpp.
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "core/json_internal.hpp"
#include "core/text.hpp"

namespace ostrel::json {
namespace {

using detail::kHex;

void append_u4(std::string* out, unsigned v) {
  char buf[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out->append(buf, 6);
}

// Copies bytes that need no escape in runs: run marks where the pending run starts, and it is
// flushed with one append only when a byte needing an escape is met, or at the end.
void dump_string(std::string* out, std::string_view s, Ascii ascii) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Printable ASCII other than the quote and the backslash passes through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x7F) {
      ++i;
      continue;
    }
    if (c == 0x7F && ascii == Ascii::kKeep) {
      ++i;
      continue;
    }
    // The pending run has to be flushed before the escape, or the output would be out of order.
    out->append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        default:
          append_u4(out, c);
          break;
      }
      ++i;
    } else {
      // A length of 0 means no valid UTF-8 sequence starts at i. Only that one byte is consumed,
      // so each bad byte gives its own U+FFFD and the next byte is tried afresh.
      size_t len = text::seq_len(s, i);
      if (len == 0) {
        if (ascii == Ascii::kEscape) {
          out->append("\\ufffd");
        } else {
          out->append("\xEF\xBF\xBD");
        }
        ++i;
      } else if (ascii == Ascii::kKeep) {
        out->append(s.data() + i, len);
        i += len;
      } else {
        size_t at = i;
        char32_t cp = text::next_cp(s, &at);
        // A code point above the BMP is split into a surrogate pair. For example, U+1F600 minus
        // 0x10000 is 0xF600, giving high 0xD800+0x3D = 0xD83D and low 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000) {
          cp -= 0x10000;
          append_u4(out, 0xD800 + (cp >> 10));
          append_u4(out, 0xDC00 + (cp & 0x3FF));
        } else {
          append_u4(out, cp);
        }
        i += len;
      }
    }
    // The next run starts just after the bytes that were escaped or copied.
    run = i;
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

// Non-finite values are written as the bare words NaN, Infinity and -Infinity, which are not
// strict JSON. Finite values use the repr layout.
void append_float(std::string* out, double d) {
  if (std::isnan(d)) {
    out->append("NaN");
  } else if (std::isinf(d)) {
    out->append(d > 0 ? "Infinity" : "-Infinity");
  } else {
    out->append(float_repr(d));
  }
}

template <typename Int>
void append_int(std::string* out, Int v) {
  // 24 bytes hold any 64-bit integer with its sign, which is at most 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace

namespace detail {

// Walks the tree recursively, so the stack depth follows the nesting depth. The Style supplies the
// words for null and booleans and the writers for floats and strings. Integers and containers are
// always written the same way.
void write_value(std::string* out, const Json& v, const Style& st, Ascii ascii) {
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value is written just as null is.
    case Json::value_t::discarded:
      out->append(st.null_word);
      break;
    case Json::value_t::boolean:
      out->append(v.get_ref<const Json::boolean_t&>() ? st.true_word : st.false_word);
      break;
    case Json::value_t::number_integer:
      append_int(out, v.get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_unsigned:
      append_int(out, v.get_ref<const Json::number_unsigned_t&>());
      break;
    case Json::value_t::number_float:
      st.number(out, v.get_ref<const Json::number_float_t&>());
      break;
    case Json::value_t::string:
      st.string(out, v.get_ref<const Json::string_t&>(), ascii);
      break;
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out->append(", ");
        first = false;
        write_value(out, item, st, ascii);
      }
      out->push_back(']');
      break;
    }
    case Json::value_t::object: {
      out->push_back('{');
      bool first = true;
      // Members are written in their stored order; nothing is sorted.
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out->append(", ");
        first = false;
        st.string(out, key, ascii);
        out->append(": ");
        write_value(out, item, st, ascii);
      }
      out->push_back('}');
      break;
    }
    case Json::value_t::binary: {
      // Never produced by loads; written as the list of its byte values.
      out->push_back('[');
      bool first = true;
      for (auto b : v.get_ref<const Json::binary_t&>()) {
        if (!first) out->append(", ");
        first = false;
        append_int(out, static_cast<unsigned>(b));
      }
      out->push_back(']');
      break;
    }
  }
}

}  // namespace detail

namespace {

using detail::Style;
using detail::write_value;

// The plain JSON words, with floats written through append_float and strings through dump_string.
constexpr Style kJsonStyle = {"null", "true", "false", append_float, dump_string};

}  // namespace

std::string dumps(const Json& v, Ascii ascii) {
  std::string out;
  dump_to(&out, v, ascii);
  return out;
}

// Appends without clearing *out, so several values can be written into one buffer.
void dump_to(std::string* out, const Json& v, Ascii ascii) {
  write_value(out, v, kJsonStyle, ascii);
}

// Worked examples: 123.0 gives "1.23e+02", so digits are "123" and exp is 2. The integer part is
// then 3 long and equals all the digits, giving "123.0". 0.0001 gives "1e-04", so exp is -4 and
// the result is "0." + "000" + "1".
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then laid out as Python's repr does: positional
  // when the decimal exponent is in [-4, 16), else d.ddde+XX.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp = 0;
  // The '+' is skipped because from_chars accepts no leading plus sign.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent is padded to at least two digits, e.g. 1e-05 and 1e+16.
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    append_int(&out, a);
    return out;
  }
  // Negative zero comes out as "-0e+00": the sign is already in out, digits is "0" and exp is 0,
  // so the positional branch gives "-0.0".
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len, std::string::npos);
  }
  return out;
}

// The final return is reached only if the type is none of the listed cases.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get_ref<const Json::boolean_t&>();
    case Json::value_t::number_integer:
      return v.get_ref<const Json::number_integer_t&>() != 0;
    case Json::value_t::number_unsigned:
      return v.get_ref<const Json::number_unsigned_t&>() != 0;
    case Json::value_t::number_float:
      // NaN is true in Python; only +-0.0 is false.
      return v.get_ref<const Json::number_float_t&>() != 0.0 ||
             std::isnan(v.get_ref<const Json::number_float_t&>());
    case Json::value_t::string:
      return !v.get_ref<const Json::string_t&>().empty();
    case Json::value_t::array:
      return !v.get_ref<const Json::array_t&>().empty();
    case Json::value_t::object:
      return !v.get_ref<const Json::object_t&>().empty();
    case Json::value_t::binary:
      return !v.get_ref<const Json::binary_t&>().empty();
  }
  return false;
}

// Booleans and numbers convert directly. Text is trimmed, checked and stripped of underscores
// before strtod, and strtod must consume all of it. For example, " 1_000.5 " becomes "1000.5",
// which gives 1000.5. "_1", "1__0" and "1_" are refused because an underscore needs a digit on
// both sides.
std::optional<double> py_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = text::strip(v.get_ref<const std::string&>());
  const auto digit = [&s](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::string spelled;
  for (size_t i = 0; i < s.size(); ++i) {
    // strtod also reads hex and "nan(...)"; float() reads neither.
    if (s[i] == 'x' || s[i] == 'X' || s[i] == '(') return std::nullopt;
    if (s[i] != '_') {
      spelled.push_back(s[i]);
    } else if (i == 0 || !digit(i - 1) || !digit(i + 1)) {
      return std::nullopt;
    }
  }
  // A string that is empty or only white space is refused, as float("") raises.
  if (spelled.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(spelled.c_str(), &end);
  if (end != spelled.c_str() + spelled.size()) return std::nullopt;
  return d;
}

// A linear scan in stored order that returns the first matching key. The pointer points into obj
// and stays valid only while obj is unchanged.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string get_str(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = find(obj, key);
  if (v && v->is_string()) return v->get_ref<const Json::string_t&>();
  return std::string(fallback);
}

int64_t get_int(const Json& obj, std::string_view key, int64_t fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  // nlohmann counts unsigned numbers as integers too, so they are excluded here and range-checked
  // below.
  if (v->is_number_integer() && !v->is_number_unsigned())
    return v->get_ref<const Json::number_integer_t&>();
  if (v->is_number_unsigned()) {
    auto u = v->get_ref<const Json::number_unsigned_t&>();
    // An unsigned value above INT64_MAX cannot be returned as int64_t and falls back. A float also
    // falls back, even one that holds a whole number.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
  }
  return fallback;
}

double get_num(const Json& obj, std::string_view key, double fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  if (v->is_number_float()) return v->get_ref<const Json::number_float_t&>();
  // Integers are converted to double, so those beyond 2^53 may be rounded.
  if (v->is_number_unsigned())
    return static_cast<double>(v->get_ref<const Json::number_unsigned_t&>());
  if (v->is_number_integer())
    return static_cast<double>(v->get_ref<const Json::number_integer_t&>());
  return fallback;
}

bool get_bool(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  if (v && v->is_boolean()) return v->get_ref<const Json::boolean_t&>();
  return fallback;
}

// The tree is built before the race. Only the thread whose exchange succeeds publishes its copy; a
// losing thread deletes its own copy. On failure the acquire part of acq_rel loads the winner's
// pointer into first, making the winner's finished tree visible to the loser.
const Json& keep_once(std::atomic<Json*>* slot, Json made) {
  auto* mine = new Json(std::move(made));
  Json* first = nullptr;
  if (!slot->compare_exchange_strong(first, mine, std::memory_order_acq_rel)) {
    delete mine;  // another thread made it first
    return *first;
  }
  return *mine;
}

}  // namespace ostrel::json
