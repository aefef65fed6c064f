/*
 * Checks the core JSON module against fixtures and against its own round trips. fixture_lines
 * reads a fixture file as lines, and parse_hex_double with bits_of turns the hex column of the
 * float fixture into doubles that are compared bit for bit. The tests cover float repr and dumps,
 * what loads accepts or refuses, integer and float types, duplicate keys, lone surrogates, nesting
 * depth and random round trips, then Python-style truthiness, str, repr and the typed readers. The
 * random tests put their seed in SCOPED_TRACE, so a failing run can be repeated with that seed.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/tmpdir.hpp"

// The fixtures under tests/fixtures/core/ hold what Python itself writes; they are
// regenerated with gen_json_fixtures.py there.

namespace ostrel::json {
namespace {

// Splits the whole file on '\n' only, so any '\r' stays in the line; a final newline adds no empty
// last line because the loop stops once start reaches the size, but an empty line in the middle is
// kept as "".
std::vector<std::string> fixture_lines(std::string_view name) {
  std::string data =
      testing::read_all(testing::fixture_path(std::string("core/") + std::string(name)));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    lines.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Takes "nan", "inf" and "-inf" literally; otherwise an optional '-' and then two prefix
// characters are dropped, because from_chars in hex format reads neither a sign nor "0x". Example:
// "-0x1.8p+1" leaves "1.8p+1", which reads as 3.0, so -3.0 is returned. A parse failure is only an
// EXPECT, and d then stays 0.
double parse_hex_double(std::string_view h) {
  if (h == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (h == "inf") return std::numeric_limits<double>::infinity();
  if (h == "-inf") return -std::numeric_limits<double>::infinity();
  bool neg = !h.empty() && h[0] == '-';
  if (neg) h.remove_prefix(1);
  h.remove_prefix(2);  // "0x"
  double d = 0;
  auto r = std::from_chars(h.data(), h.data() + h.size(), d, std::chars_format::hex);
  EXPECT_EQ(r.ec, std::errc()) << h;
  return neg ? -d : d;
}

// Copies the bytes so that doubles compare by their bits; == would call -0.0 and 0.0 equal and NaN
// unequal to itself.
uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(JsonFloat, ReprAndDumpsMatchPythonForEveryFixtureValue) {
  auto lines = fixture_lines("float_repr.txt");
  ASSERT_GT(lines.size(), 2000u);
  // Each line holds hex value, TAB, expected float_repr, TAB, expected dumps text.
  for (const auto& line : lines) {
    size_t t1 = line.find('\t');
    size_t t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    double d = parse_hex_double(std::string_view(line).substr(0, t1));
    std::string repr = line.substr(t1 + 1, t2 - t1 - 1);
    std::string dumped = line.substr(t2 + 1);
    EXPECT_EQ(float_repr(d), repr) << line;
    EXPECT_EQ(dumps(Json(d)), dumped) << line;
    // What was written reads back as the very same double.
    auto back = loads(dumped);
    ASSERT_TRUE(back.has_value()) << line;
    ASSERT_TRUE(back->is_number_float()) << line;
    double b = back->get<double>();
    // A NaN is checked only for being NaN, so its sign and payload bits may differ after the round
    // trip.
    if (std::isnan(d)) {
      EXPECT_TRUE(std::isnan(b));
    } else {
      EXPECT_EQ(bits_of(b), bits_of(d)) << line;
    }
  }
}

TEST(JsonDumps, MatchesPythonByteForByte) {
  auto lines = fixture_lines("dumps_cases.txt");
  ASSERT_EQ(lines.size() % 5, 0u);
  ASSERT_GT(lines.size(), 50u);
  // Records come five lines at a time: name, input, dumps with non-ASCII kept (also the default),
  // dumps with ASCII escapes, then py_repr; the modulo assert and i + 4 < size keep every index in
  // range.
  for (size_t i = 0; i + 4 < lines.size(); i += 5) {
    const std::string& name = lines[i];
    auto v = loads(lines[i + 1]);
    ASSERT_TRUE(v.has_value()) << name;
    EXPECT_EQ(dumps(*v), lines[i + 2]) << name;
    EXPECT_EQ(dumps(*v, Ascii::kKeep), lines[i + 2]) << name;
    EXPECT_EQ(dumps(*v, Ascii::kEscape), lines[i + 3]) << name;
    EXPECT_EQ(py_repr(*v), lines[i + 4]) << name;
    // The raw form reads back to the same value.
    auto again = loads(lines[i + 2]);
    ASSERT_TRUE(again.has_value()) << name;
    EXPECT_EQ(dumps(*again, Ascii::kEscape), lines[i + 3]) << name;
  }
}

TEST(JsonDumps, DumpToAppends) {
  std::string out = "x=";
  dump_to(&out, Json::array({1, "a"}));
  EXPECT_EQ(out, "x=[1, \"a\"]");
}

TEST(JsonDumps, InvalidUtf8IsWrittenAsReplacementCharacter) {
  Json v = std::string(
      "a\xFF"
      "b\xC3");
  EXPECT_EQ(dumps(v),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_EQ(dumps(v, Ascii::kEscape), "\"a\\ufffdb\\ufffd\"");
}

TEST(JsonLoads, AcceptsAndRefusesWhatPythonDoes) {
  auto lines = fixture_lines("loads_cases.jsonl");
  ASSERT_GT(lines.size(), 50u);
  for (const auto& line : lines) {
    // Each row must be a two-element array [text, expected]; a null expected means loads must
    // refuse the text, otherwise its ASCII-escaped dump must equal expected.
    auto row = loads(line);
    ASSERT_TRUE(row.has_value() && row->is_array() && row->size() == 2) << line;
    const std::string text = (*row)[0].get<std::string>();
    auto v = loads(text);
    if ((*row)[1].is_null()) {
      EXPECT_FALSE(v.has_value()) << "accepted: " << line;
    } else {
      ASSERT_TRUE(v.has_value()) << "refused: " << line;
      EXPECT_EQ(dumps(*v, Ascii::kEscape), (*row)[1].get<std::string>()) << line;
    }
  }
}

TEST(JsonLoads, KeepsIntegersAndFloatsApart) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  // The boundaries: 9223372036854775807 is the int64 maximum and stays signed, one more becomes
  // unsigned up to 18446744073709551615, and one past that becomes a double.
  const Case cases[] = {
      {"0", Json::value_t::number_integer},
      {"-0", Json::value_t::number_integer},
      {"9223372036854775807", Json::value_t::number_integer},
      {"9223372036854775808", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      // Beyond 64 bits an integer is kept as the nearest double.
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = loads(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(loads("18446744073709551616")->get<double>(), 18446744073709551616.0);
}

TEST(JsonLoads, DuplicateKeyKeepsFirstPositionAndLastValue) {
  auto v = loads(R"({"a": 1, "b": 2, "a": {"x": 3}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dumps(*v), R"({"a": {"x": 3}, "b": 2})");
  EXPECT_EQ(v->size(), 2u);
}

TEST(JsonLoads, LargeObjectsWithRepeatsAfterSmallOnes) {
  // 1000 members over 300 keys: the repeated-key lookup changes method as objects grow.
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) text += ", ";
    text += "\"k" + std::to_string(i % 300) + "\": " + std::to_string(i);
  }
  text += "}";
  ASSERT_TRUE(loads("{\"a\": 1}").has_value());  // a small object first on this thread
  auto v = loads(text);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 300u);
  int k = 0;
  for (const auto& [key, value] : v->items()) {
    EXPECT_EQ(key, "k" + std::to_string(k));
    EXPECT_EQ(value.get<int>(), k < 100 ? k + 900 : k + 600);
    ++k;
  }
  // And small again after the large one.
  EXPECT_EQ(dumps(*loads(R"({"b": 1, "a": 2, "b": 3})")), R"({"b": 3, "a": 2})");
}

TEST(JsonLoads, BytesThatAreNotUtf8PassThrough) {
  auto v = loads("\"a\xFF\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->get<std::string>(), "a\xFF");
}

TEST(JsonLoads, LoneSurrogateEscapeBecomesReplacementCharacter) {
  EXPECT_EQ(loads(R"("\ud800x")")->get<std::string>(), "\xEF\xBF\xBDx");
  EXPECT_EQ(loads(R"("\udc00")")->get<std::string>(), "\xEF\xBF\xBD");
  // A high surrogate followed by an escape that is not a low one stands alone.
  EXPECT_EQ(loads(R"("\ud800\u0041")")->get<std::string>(),
            "\xEF\xBF\xBD"
            "A");
}

TEST(JsonLoads, DeepNestingIsRefusedWithoutCrashing) {
  // 500 levels of arrays are accepted, but 200000 levels, and an unclosed run of 200000 object
  // openings, must come back refused rather than exhaust the stack.
  auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(loads(nest(500)).has_value());
  EXPECT_FALSE(loads(nest(200000)).has_value());
  std::string objs;
  for (int i = 0; i < 200000; ++i) objs += "{\"a\": ";
  EXPECT_FALSE(loads(objs).has_value());
}

// Seeded random values survive dumps -> loads -> dumps unchanged, and every prefix
// of a line is either refused or parses without crashing.
TEST(JsonLoads, RandomValuesRoundTripAndTruncationsNeverCrash) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const char32_t alphabet[] = {'a',  'Z',  '0',  ' ',    '"',    '\\',   '\n',    '\t',    0x01,
                               0x1F, 0x7F, 0xE9, 0x2028, 0x4E2D, 0xFEFF, 0x1F600, 0x10FFFF};
  std::function<Json(int)> gen = [&](int depth) -> Json {
    // Past depth 3 only cases 0 to 5 can be drawn, so containers stop nesting after a few levels.
    // Doubles come from random bit patterns, which covers subnormals, infinities and -0.0; any NaN
    // pattern is swapped for 0.5.
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        return static_cast<int64_t>(rng());
      case 3: {
        uint64_t b = rng();
        double d;
        std::memcpy(&d, &b, sizeof d);
        return std::isnan(d) ? 0.5 : d;
      }
      case 4:
      case 5: {
        std::string s;
        size_t n = rng() % 12;
        for (size_t i = 0; i < n; ++i) {
          char32_t c = alphabet[rng() % std::size(alphabet)];
          s += text::from_u32(std::u32string(1, c));
        }
        return s;
      }
      case 6: {
        Json a = Json::array();
        size_t n = rng() % 5;
        for (size_t i = 0; i < n; ++i) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        size_t n = rng() % 5;
        // Keys come from only seven names, so repeats are common and operator[] overwrites the
        // earlier value in place.
        for (size_t i = 0; i < n; ++i) o["k" + std::to_string(rng() % 7)] = gen(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    Json v = gen(0);
    for (Ascii a : {Ascii::kKeep, Ascii::kEscape}) {
      std::string line = dumps(v, a);
      auto back = loads(line);
      ASSERT_TRUE(back.has_value()) << line;
      EXPECT_EQ(dumps(*back, a), line);
      // Every tenth value also feeds each proper prefix of its line to loads; the result is thrown
      // away, so only that parsing returns normally is tested.
      if (i % 10 == 0) {
        for (size_t cut = 0; cut < line.size(); ++cut) (void)loads(line.substr(0, cut));
      }
    }
  }
}

TEST(JsonValues, TruthyFollowsPython) {
  // As in Python, NaN counts as true and -0.0 as false, and an unsigned value too large for int64
  // is still true.
  const char* falsy[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
  const char* truthy_[] = {
      "true", "1", "-1", "0.5", "NaN", "\" \"", "[0]", "{\"\": null}", "18446744073709551615"};
  for (const char* t : falsy) EXPECT_FALSE(truthy(*loads(t))) << t;
  for (const char* t : truthy_) EXPECT_TRUE(truthy(*loads(t))) << t;
}

TEST(JsonValues, PyStrLeavesTopLevelStringsBare) {
  // Only a top-level string is left bare; inside containers strings take repr quoting, null
  // becomes None, true becomes True, and floats follow Python's str, so 1e16 gives "1e+16".
  EXPECT_EQ(py_str(Json("it's")), "it's");
  EXPECT_EQ(py_str(*loads(R"(["it's", 1.0, null, {"k": true}])")),
            R"(["it's", 1.0, None, {'k': True}])");
  EXPECT_EQ(py_str(Json(1e16)), "1e+16");
  EXPECT_EQ(py_str(Json(std::numeric_limits<double>::infinity())), "inf");
}

TEST(JsonValues, PyReprStrEscapesAsPython) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "''"},
      {"a'b", "\"a'b\""},
      {"a\"b", "'a\"b'"},
      {"a'\"b", "'a\\'\"b'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r\x01\x7f", "'\\t\\n\\r\\x01\\x7f'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"\xC2\xA0\xC2\x85", "'\\xa0\\x85'"},              // no-break space, NEL
      {"\xE2\x80\xA8\xE2\x80\x8B", "'\\u2028\\u200b'"},  // line sep, zero width
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},             // tag character (Cf)
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},        // emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr_str(c.in), c.out) << c.in;
}

TEST(JsonValues, ReadersGiveFallbackForWrongTypes) {
  // The readers return the fallback when the key is missing, the value is not an object, or the
  // type is wrong: get_int refuses unsigned values beyond int64, floats and bools, get_num widens
  // integers, and get_bool on a non-bool gives its fallback.
  auto v = *loads(R"({"s": "x", "i": 7, "u": 18446744073709551615, "f": 2.5, "b": true,
                      "n": null})");
  EXPECT_EQ(get_str(v, "s"), "x");
  EXPECT_EQ(get_str(v, "i", "fb"), "fb");
  EXPECT_EQ(get_str(v, "missing", "fb"), "fb");
  EXPECT_EQ(get_int(v, "i"), 7);
  EXPECT_EQ(get_int(v, "u", -1), -1);  // does not fit int64
  EXPECT_EQ(get_int(v, "f", -1), -1);
  EXPECT_EQ(get_int(v, "b", -1), -1);
  EXPECT_EQ(get_num(v, "f"), 2.5);
  EXPECT_EQ(get_num(v, "i"), 7.0);
  EXPECT_EQ(get_num(v, "s", -1.0), -1.0);
  EXPECT_TRUE(get_bool(v, "b"));
  EXPECT_TRUE(get_bool(v, "i", true));
  EXPECT_EQ(find(v, "n")->type(), Json::value_t::null);
  EXPECT_EQ(find(v, "zz"), nullptr);
  EXPECT_EQ(find(Json::array({1}), "s"), nullptr);
  EXPECT_EQ(get_str(Json("str"), "s", "fb"), "fb");
}

}  // namespace
}  // namespace ostrel::json
