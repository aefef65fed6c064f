// loads_line, loads_members, members_text and items_text against loads: the same
// acceptance and the same values, containers sized to their members.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::json {
namespace {

// Both readers on one text: equal acceptance and byte-equal values (dumps keeps
// integers, unsigned integers and floats apart, and -0.0, NaN and infinities visible).
void expect_same(std::string_view text, size_t spare = 0) {
  SCOPED_TRACE(std::string("text: ") + std::string(text.substr(0, 200)));
  auto present = loads(text);
  auto line = loads_line(text, spare);
  ASSERT_EQ(present.has_value(), line.has_value());
  // A few members of an object, the others read past.
  static constexpr std::string_view kSome[] = {"a", "ev", "", "n"};
  auto some = loads_members(text, kSome);
  ASSERT_EQ(some.has_value(), present && present->is_object());
  // The same members where they stand in the text.
  std::string_view raw[std::size(kSome)];
  ASSERT_EQ(members_text(text, kSome, raw), some.has_value());
  if (some) {
    for (size_t k = 0; k < std::size(kSome); ++k) {
      const Json* m = find(*some, kSome[k]);
      ASSERT_EQ(m != nullptr, !raw[k].empty()) << kSome[k];
      if (!m) continue;
      EXPECT_EQ(dumps(loads(raw[k]).value()), dumps(*m));
      if (const std::optional<std::string_view> s = plain_string(raw[k])) {
        ASSERT_TRUE(m->is_string());
        EXPECT_EQ(*s, m->get_ref<const std::string&>());
      }
    }
  }
  // The elements of an array where they stand in the text.
  std::vector<std::string_view> items;
  ASSERT_EQ(items_text(text, &items), present && present->is_array());
  if (present && present->is_array()) {
    ASSERT_EQ(items.size(), present->size());
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(dumps(loads(items[i]).value()), dumps((*present)[i])) << i;
  }
  if (!present) return;
  EXPECT_EQ(line->type(), present->type());
  EXPECT_EQ(dumps(*line), dumps(*present));
  if (!some) return;
  Json want = Json::object();
  for (auto it = present->begin(); it != present->end(); ++it) {
    if (std::find(std::begin(kSome), std::end(kSome), it.key()) != std::end(kSome))
      want[it.key()] = *it;
  }
  EXPECT_EQ(dumps(*some), dumps(want));
}

TEST(JsonLoadsLine, TrickyLinesReadAsLoadsReadsThem) {
  const char* const cases[] = {
      // Escapes, surrogate pairs, lone surrogates and a high one before a plain escape.
      R"({"a": "\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d"})",
      R"({"s": "\ud83d\ude00", "lone": "\ud800x", "low": "\udc00", "pair?": "\ud800\u0041"})",
      R"(["\u", "\u12", "\uZZZZ"])",
      "{\"raw\": \"caf\xC3\xA9 \xE2\x80\xA8 \xFF\"}",
      "{\"ctl\": \"a\x01b\"}",
      // Numbers: -0, big and small, beyond 64 bits, out of double range, bad forms.
      R"({"z": -0, "zf": -0.0, "i": 9223372036854775807, "u": 18446744073709551615})",
      R"({"big": 18446744073709551616, "neg": -9223372036854775809})",
      R"([1e400, -1e400, 1e-400, 2.5E+3, 1E2, 0.1, 123456789012345678901234567890])",
      "[NaN, Infinity, -Infinity]",
      "[nan]",
      "[-NaN]",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[1e]",
      "[-]",
      "[0x10]",
      // Members asked for as plain and as escaped strings, an escaped key, a repeat.
      R"({"ev": "plain", "a": "x", "n": "\u0041", "": "", "\u0061": "y", "ev": " last"})",
      // Duplicate keys: first position, last value, also nested and in arrays.
      R"({"a": 1, "b": 2, "a": {"x": 3, "x": 4}})",
      R"([{"k": 1, "k": [1, {"k": 2, "k": 3}]}, {"k": null}])",
      // White space, empty containers, scalars at the top.
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \n",
      " [ 1 , \"a\" , { \"k\" : [ ] } , [ [ ] ] ]\n",
      "{}",
      "[]",
      "\"s\"",
      "7",
      "null",
      "true",
      // A BOM, trailing garbage, cut lines, stray commas.
      "\xEF\xBB\xBF{\"a\": 1}",
      "{\"a\": 1} x",
      "{\"a\": 1}}",
      "{\"a\": 1,}",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\": ",
      "{\"a",
      "[1, 2",
      "",
      "   ",
      "{'a': 1}",
      "{\"a\": tru}",
      "{\"a\": True}",
  };
  for (const char* c : cases) expect_same(c);
}

TEST(JsonLoadsLine, EveryFixtureCaseReadsAsLoadsReadsIt) {
  const std::string data = testing::read_all(testing::fixture_path("core/loads_cases.jsonl"));
  size_t start = 0, n = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    auto row = loads(std::string_view(data).substr(start, nl - start));
    start = nl + 1;
    if (!row || !row->is_array() || row->empty() || !(*row)[0].is_string()) continue;
    expect_same((*row)[0].get_ref<const std::string&>());
    ++n;
  }
  EXPECT_GT(n, 50u);
}

TEST(JsonLoadsLine, WideObjectsAndDeepNestingMatchLoads) {
  // Past the width the sized reader handles, with repeats on both sides of it.
  for (int members : {63, 64, 65, 300}) {
    std::string text = "{\"n\": {";
    for (int i = 0; i < members; ++i) {
      if (i > 0) text += ", ";
      text += "\"k" + std::to_string(i % (members - 1)) + "\": " + std::to_string(i);
    }
    text += "}, \"after\": [1]}";
    expect_same(text, 2);
  }
  auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (size_t depth : {999u, 1000u, 1001u, 200000u}) expect_same(nest(depth));
  EXPECT_TRUE(loads_line(nest(10), 0, 10).has_value());
  EXPECT_FALSE(loads_line(nest(11), 0, 10).has_value());
  // Nesting under a member that is read past counts the same.
  static constexpr std::string_view kNone[] = {"b"};
  EXPECT_TRUE(loads_members("{\"a\": " + nest(9) + "}", kNone, 10).has_value());
  EXPECT_FALSE(loads_members("{\"a\": " + nest(10) + "}", kNone, 10).has_value());
  EXPECT_FALSE(loads_members("{\"a\": " + nest(200000) + "}", kNone).has_value());
  std::string_view raw[1];
  EXPECT_TRUE(members_text("{\"a\": " + nest(9) + "}", kNone, raw, 10));
  EXPECT_FALSE(members_text("{\"a\": " + nest(10) + "}", kNone, raw, 10));
  std::vector<std::string_view> items;
  EXPECT_TRUE(items_text(nest(10), &items, 10));
  EXPECT_FALSE(items_text(nest(11), &items, 10));
  EXPECT_TRUE(items.empty());
}

TEST(JsonLoadsLine, ContainersHoldExactlyTheirMembersPlusTheSpare) {
  auto v = loads_line(R"({"a": {"x": 1, "y": [1, 2, 3]}, "b": [], "a": {"z": {}}})", 3);
  ASSERT_TRUE(v.has_value());
  const auto& top = v->get_ref<const Json::object_t&>();
  EXPECT_EQ(top.size(), 2u);
  EXPECT_GE(top.capacity(), top.size() + 3);
  EXPECT_EQ((*v)["a"].get_ref<const Json::object_t&>().capacity(), 1u);
  // A wide object read by the growing reader still gets its spare room.
  std::string wide = "{";
  for (int i = 0; i < 100; ++i) wide += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
  auto w = loads_line(wide + "}", 1);
  ASSERT_TRUE(w.has_value());
  EXPECT_GE(w->get_ref<const Json::object_t&>().capacity(), 101u);
}

// Seeded random lines, and random damage to them: loads_line accepts what loads
// accepts and reads the same values.
TEST(JsonLoadsLine, RandomLinesAndDamagedLinesMatchLoads) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const char* const scalars[] = {"null",
                                 "true",
                                 "false",
                                 "0",
                                 "-0",
                                 "-0.0",
                                 "1e400",
                                 "-1e-400",
                                 "NaN",
                                 "-Infinity",
                                 "3.14",
                                 "1E+2",
                                 "123456789012345678901234567890",
                                 "\"\"",
                                 "\"a\\\"b\"",
                                 "\"\\ud800\"",
                                 "\"\\ud83d\\ude00\"",
                                 "\"\\u00e9\"",
                                 "\"caf\xC3\xA9\"",
                                 "\"x\\ny\""};
  const char* const keys[] = {"a", "b", "ev", "tid", "\\u0061", "", "k\\n"};
  const char* const spaces[] = {"", " ", "\n", " \t "};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const auto sp = [&] { return std::string(spaces[rng() % std::size(spaces)]); };
    switch (rng() % (depth > 4 ? 1 : 3)) {
      case 0:
        return scalars[rng() % std::size(scalars)];
      case 1: {
        std::string s = "[" + sp();
        const size_t n = rng() % 5;
        for (size_t i = 0; i < n; ++i) s += (i ? "," + sp() : "") + gen(depth + 1) + sp();
        return s + "]";
      }
      default: {
        std::string s = "{" + sp();
        const size_t n = rng() % (rng() % 10 == 0 ? 80 : 6);
        for (size_t i = 0; i < n; ++i) {
          s += (i ? "," + sp() : "") + "\"" + keys[rng() % std::size(keys)];
          if (n > 6) s += std::to_string(rng() % 70);
          s += "\"" + sp() + ":" + sp() + gen(depth + 1);
        }
        return s + sp() + "}";
      }
    }
  };
  const char damage[] = {'"', '\\', ',', ':', '}', ']', '{', '[', ' ', 'x', '\0', '\xFF'};
  for (int i = 0; i < 3000; ++i) {
    std::string line = gen(0);
    expect_same(line, i % 3);
    if (line.empty()) continue;
    std::string bad = line;
    bad[rng() % bad.size()] = damage[rng() % std::size(damage)];
    expect_same(bad);
    expect_same(line.substr(0, rng() % line.size()));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ostrel::json
