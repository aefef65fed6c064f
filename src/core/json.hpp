// JSON text exactly as Python's json module writes and reads it, plus Python's
// truthiness, str() and repr() of JSON values. One writer serves the whole code base.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace ostrel::json {

enum class Ascii {
  kKeep,    // json.dumps(v, ensure_ascii=False): non-ASCII written raw
  kEscape,  // json.dumps(v) / ensure_ascii=True: non-ASCII as \uXXXX (surrogate pairs)
};

// json.dumps(v) with the default separators ", " and ": ": members in stored order,
// integers and floats kept apart, floats in Python repr, NaN/Infinity/-Infinity bare.
// Strings are taken as UTF-8; an invalid byte is written as U+FFFD.
std::string dumps(const Json& v, Ascii ascii = Ascii::kKeep);
// Appends dumps(v, ascii) to *out.
void dump_to(std::string* out, const Json& v, Ascii ascii = Ascii::kKeep);

// json.loads(text). Returns nullopt when the text is not one JSON value (surrounding
// white space allowed). Accepts NaN, Infinity and -Infinity as Python does. A repeated
// key keeps its first position and its last value. Where Python's value has no exact
// counterpart: an integer beyond 64 bits becomes the nearest double, an escaped lone
// surrogate becomes U+FFFD, bytes that are not UTF-8 are kept as they are, and nesting
// of objects and arrays deeper than max_depth levels is refused (Python stops near
// 1000 too; input from peers asks for less).
// Safe for concurrent use (per-thread scratch buffers).
std::optional<Json> loads(std::string_view text, int max_depth = 1000);

// loads(line) for the lines of a JSON-lines file: the same acceptance and the same
// values, with every object and array holding exactly its members (loads leaves room
// that growing needed), plus room for spare_members more in a top-level object, so a
// caller that adds keys moves none. For values that are kept: at most a tenth slower to
// read than loads, and a tenth smaller in memory for the stores' records.
// Safe for concurrent use (per-thread scratch buffers).
std::optional<Json> loads_line(std::string_view line, size_t spare_members = 0,
                               int max_depth = 1000);

// The members of loads(text) named by keys, as an object (the others are left out);
// nullopt where loads would fail or give anything but an object. For the few fields a
// caller needs of many records: the other values are read past, never built.
std::optional<Json> loads_members(std::string_view text, std::span<const std::string_view> keys,
                                  int max_depth = 1000);

// Where each value loads_members(text, keys) would give stands in text: raw[i] the text
// of keys[i]'s value (of its last member when repeated), empty when absent; false where
// loads_members gives nullopt. For a reader of a few fields of many lines that needs
// few of them as values. REQUIRES: raw.size() == keys.size().
bool members_text(std::string_view text, std::span<const std::string_view> keys,
                  std::span<std::string_view> raw, int max_depth = 1000);
// Where each element of the array loads(text) would give stands in text, in order;
// false (and no items) where loads would fail or give anything but an array. For a
// reader that builds only some of many elements.
bool items_text(std::string_view text, std::vector<std::string_view>* items, int max_depth = 1000);
// The string a value's text from members_text holds, when it is a string written without
// escapes (its bytes as they stand); nullopt for any other value.
std::optional<std::string_view> plain_string(std::string_view raw);

// Python repr() of a float: the shortest text that reads back to the same double
// ("0.1", "1e-05", "1e+16", "123.0", "-0.0", "nan", "inf", "-inf").
std::string float_repr(double d);

// Python truthiness: null, false, 0, 0.0, "", [] and {} are false; all else true.
bool truthy(const Json& v);
// Python float() of the value: a number, a boolean (1.0, 0.0), or text that spells a
// decimal number, inf or nan once trimmed (underscores between digits allowed); nullopt
// where float() raises (null, containers, other text).
std::optional<double> py_float(const Json& v);

// Python str() of the value json.loads would give: None, True, False, 3, 0.1, the
// string itself, ['a', 1], {'k': None}.
std::string py_str(const Json& v);
// Python repr() of the same value: strings quoted as Python quotes them ('a', "it's").
std::string py_repr(const Json& v);
// Python repr() of a str.
std::string py_repr_str(std::string_view s);

// Convenience readers over a Json that may be anything. They never throw: a missing
// key, a null or a value of another type gives the fallback.
const Json* find(const Json& obj, std::string_view key);
std::string get_str(const Json& obj, std::string_view key, std::string_view fallback = "");
int64_t get_int(const Json& obj, std::string_view key, int64_t fallback = 0);
double get_num(const Json& obj, std::string_view key, double fallback = 0.0);
bool get_bool(const Json& obj, std::string_view key, bool fallback = false);

// A tree made on first use and kept by its holder, for readers on many threads: puts
// made in *slot unless another thread put one first, and returns the tree kept there.
// The holder deletes *slot.
const Json& keep_once(std::atomic<Json*>* slot, Json made);

}  // namespace ostrel::json
