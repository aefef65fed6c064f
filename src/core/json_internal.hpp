// What json's writers share with the Python-repr writer, which lives apart because it
// needs the Unicode character tables.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace ostrel::json::detail {

// Lower-case hexadecimal digits, for escapes.
inline constexpr char kHex[] = "0123456789abcdef";

// How scalars are spelt: JSON text for dumps, Python literals for py_repr.
struct Style {
  const char* null_word;
  const char* true_word;
  const char* false_word;
  void (*number)(std::string* out, double d);
  void (*string)(std::string* out, std::string_view s, Ascii ascii);
};

// Writes v with st's spelling of scalars.
void write_value(std::string* out, const Json& v, const Style& st, Ascii ascii);

}  // namespace ostrel::json::detail
