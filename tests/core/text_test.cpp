/*
 * Checks the UTF-8 text helpers against results from Python 3: code point counting and slicing,
 * decoding and lossy repair, Unicode character classes, strip, the split family, replace and
 * count, case mapping, join and repeat, and Python-style integer parsing. The helpers take byte
 * strings holding UTF-8, but counts and positions in the calls are in code points. Most tests are
 * tables of input and expected output, with the input printed on failure.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Expected values in the tables below were produced by Python 3 itself.

namespace ostrel::text {
namespace {

using Strings = std::vector<std::string>;

TEST(TextCodePoints, LengthAndCutsCountCodePoints) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  // The five code points take 1 + 2 + 3 + 4 + 1 = 11 bytes.
  EXPECT_EQ(cp_len(s), 5u);
  EXPECT_EQ(cp_len(""), 0u);
  // Invalid bytes count one each, a truncated sequence too.
  EXPECT_EQ(cp_len("\xFF\xFE"), 2u);
  // \xE2\x82 counts as two here, one per byte, although decode_lossy turns the same pair into a
  // single replacement character.
  EXPECT_EQ(cp_len("\xE2\x82z"), 3u);
  EXPECT_EQ(cp_head(s, 0), "");
  EXPECT_EQ(cp_head(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cp_head(s, 99), s);
  EXPECT_EQ(cp_tail(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(cp_tail(s, 0), "");
  EXPECT_EQ(cp_tail(s, 99), s);
  // a, é and € take 1 + 2 + 3 = 6 bytes; a count past the end gives the byte size.
  EXPECT_EQ(cp_offset(s, 3), 6u);
  EXPECT_EQ(cp_offset(s, 99), s.size());
  struct Slice {
    long long start, stop;
    const char* want;
  };
  // Negative indexes count from the end, bounds are clamped, and a start at or after the stop
  // gives an empty string, as in 3:1 and -1:-1.
  const Slice slices[] = {
      {1, 3, "\xC3\xA9\xE2\x82\xAC"},
      {-2, 99, "\xF0\x9F\x98\x80z"},
      {0, -1, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {3, 1, ""},
      {-99, 1, "a"},
      {5, 9, ""},
      {-1, -1, ""},
  };
  for (const auto& c : slices)
    EXPECT_EQ(cp_slice(s, c.start, c.stop), c.want) << c.start << ":" << c.stop;
}

TEST(TextCodePoints, DecodeAndEncode) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(to_u32(s), U"a\u00e9\U0001F600");
  EXPECT_EQ(from_u32(U"a\u00e9\U0001F600"), s);
  // Each invalid byte decodes to U+FFFD and decoding resumes at the next byte, so the ( survives.
  EXPECT_EQ(to_u32("\xC3(\xFF"), U"\uFFFD(\uFFFD");
  size_t pos = 0;
  // Past a truncated sequence, pos moves by one byte, not by the sequence's two bytes.
  EXPECT_EQ(next_cp("\xE2\x82", &pos), U'\uFFFD');
  EXPECT_EQ(pos, 1u);
  std::string out;
  append_cp(&out, 0xD800);  // a surrogate has no UTF-8 form
  append_cp(&out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
  // seq_len gives the byte length of a valid sequence that starts at the offset, and 0 at a
  // continuation byte or at the end.
  EXPECT_EQ(seq_len("\xF0\x9F\x98\x80", 0), 4u);
  EXPECT_EQ(seq_len("\xF0\x9F\x98\x80", 1), 0u);
  EXPECT_EQ(seq_len("ab", 2), 0u);
}

TEST(TextValidity, DecodeLossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A truncated but so far valid prefix such as \xF0\x9F\x98 becomes one U+FFFD. A byte that no
  // valid sequence can continue ends the subpart, so a surrogate, an overlong form or a value
  // above U+10FFFF yields one U+FFFD per byte. The last row has a truncated prefix before a full
  // sequence: one replacement, then the sequence kept.
  const Case cases[] = {
      {"abc", "abc"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82(", "\xEF\xBF\xBD("},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x90\x80\xF0\x90\x80\x80", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.want) << c.in;
    // A string counts as valid exactly when repair leaves it unchanged, and repaired output must
    // be valid in every row.
    EXPECT_EQ(is_valid_utf8(c.in), std::string(c.in) == c.want) << c.in;
    EXPECT_TRUE(is_valid_utf8(decode_lossy(c.in)));
  }
}

TEST(TextClasses, IsSpaceIsExactlyPythonsSet) {
  const char32_t spaces[] = {0x9,    0xA,    0xB,    0xC,    0xD,    0x1C,   0x1D,   0x1E,
                             0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                             0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // spaces must stay ascending: the loop walks all 0x110000 code points once and advances next
  // only on a hit, so an entry out of order would never be reached.
  size_t next = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    bool want = next < std::size(spaces) && spaces[next] == c;
    if (want) ++next;
    // ASSERT ends the test at the first wrong code point instead of reporting up to a million
    // failures.
    ASSERT_EQ(is_space(c), want) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TextClasses, LettersDigitsAndWordCharacters) {
  EXPECT_TRUE(is_alpha(U'\u00e9'));
  EXPECT_TRUE(is_alpha(U'\u4e2d'));
  EXPECT_FALSE(is_alpha(U'1'));
  EXPECT_FALSE(is_alpha(U'\u0301'));  // combining mark
  EXPECT_TRUE(is_digit(U'\u0663'));   // Arabic-Indic three
  EXPECT_TRUE(is_digit(U'\u00b2'));   // superscript two
  EXPECT_FALSE(is_digit(U'\u00bd'));  // vulgar half: numeric, not a digit
  EXPECT_TRUE(is_alnum(U'\u00bd'));
  // is_alnum leaves out underscore, which is_word adds.
  EXPECT_FALSE(is_alnum(U'_'));
  EXPECT_TRUE(is_word(U'_'));
  EXPECT_FALSE(is_word(U'-'));
}

TEST(TextStrip, UnicodeWhiteSpace) {
  struct Case {
    const char *in, *both, *left, *right;
  };
  // The default strip removes white space by whole code point, including the multi-byte kinds in
  // the fourth row and \x1C to \x1F.
  const Case cases[] = {
      {"", "", "", ""},
      {"  ", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {"\xE3\x80\x80\xE2\x80\xA8"
       "a\xC2\x85\xC2\xA0",
       "a", "a\xC2\x85\xC2\xA0",
       "\xE3\x80\x80\xE2\x80\xA8"
       "a"},
      // Zero width space is not white space.
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},
      {"\x1F\x1C"
       "a\x1E",
       "a", "a\x1E",
       "\x1F\x1C"
       "a"},
      // An invalid byte is no white space and is kept whole.
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in), c.right) << c.in;
  }
}

TEST(TextStrip, GivenCharacters) {
  struct Case {
    const char *in, *chars, *both, *left, *right;
  };
  // chars is a set of code points, not bytes, and an empty set strips nothing. abcba with ab is
  // stripped from both ends down to c.
  const Case cases[] = {
      {"xxaxx", "x", "a", "axx", "xxa"},
      {"\xC3\xA9"
       "a\xC3\xA9",
       "\xC3\xA9", "a", "a\xC3\xA9",
       "\xC3\xA9"
       "a"},
      {"ab", "", "ab", "ab", "ab"},
      {"abcba", "ab", "c", "cba", "abc"},
      {"\xE2\x82\xAC"
       "a\xE2\x82\xAC",
       "\xE2\x82\xAC", "a", "a\xE2\x82\xAC",
       "\xE2\x82\xAC"
       "a"},
      // Sharing a lead byte with a stripped character strips nothing.
      {"\xC3\xA8"
       "a",
       "\xC3\xA9",
       "\xC3\xA8"
       "a",
       "\xC3\xA8"
       "a",
       "\xC3\xA8"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in, c.chars), c.right) << c.in;
  }
}

TEST(TextSplit, OnWhiteSpace) {
  struct Case {
    const char* in;
    int maxsplit;
    Strings want;
  };
  // Runs of white space count as one separator, and leading or trailing runs give no empty pieces,
  // so empty or blank input gives none. The zero width space stays inside a piece. With maxsplit 1
  // the rest keeps its trailing spaces, and maxsplit 0 still drops the leading run.
  const Case cases[] = {
      {"", -1, {}},
      {"   ", -1, {}},
      {"  a  b\x09"
       "c\x0A ",
       -1,
       {"a", "b", "c"}},
      {"a\xE3\x80\x80"
       "b\xC2\xA0"
       "c\xE2\x80\x8B"
       "d",
       -1,
       {"a", "b",
        "c\xE2\x80\x8B"
        "d"}},
      {"\x1C"
       "a\x1F"
       "b\xC2\x85"
       "c",
       -1,
       {"a", "b", "c"}},
      {"  a  b  c  ", 1, {"a", "b  c  "}},
      {"a b c", 0, {"a b c"}},
      {"  a b", 0, {"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, c.maxsplit), c.want) << c.in;
}

TEST(TextSplit, OnSeparatorFromBothEnds) {
  struct Case {
    const char *in, *sep;
    int maxsplit;
    Strings want, want_r;
  };
  // split scans from the left and rsplit from the right; the two differ only under a maxsplit
  // limit or with overlapping matches. aa in aaa is found at 0 from the left and at 1 from the
  // right. Empty input gives one empty piece, unlike the white space split.
  const Case cases[] = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}, {"a", "b", "", "c"}},
      {"", ",", -1, {""}, {""}},
      {",", ",", -1, {"", ""}, {"", ""}},
      {"a,b,c", ",", 1, {"a", "b,c"}, {"a,b", "c"}},
      {"a::b::c", "::", -1, {"a", "b", "c"}, {"a", "b", "c"}},
      {"abc", "x", -1, {"abc"}, {"abc"}},
      {"a,b,c", ",", 0, {"a,b,c"}, {"a,b,c"}},
      {"aaa", "aa", -1, {"", "a"}, {"a", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.in, c.sep, c.maxsplit), c.want) << c.in;
    EXPECT_EQ(rsplit(c.in, c.sep, c.maxsplit), c.want_r) << c.in;
  }
}

TEST(TextSplit, SplitlinesBoundaries) {
  struct Case {
    const char* in;
    Strings want, keep;
  };
  // A \r\n pair is one boundary, and a boundary at the end adds no empty line. With keepends each
  // line keeps its own terminator.
  const Case cases[] = {
      {"", {}, {}},
      {"\x0A", {""}, {"\x0A"}},
      {"a\x0A"
       "b",
       {"a", "b"},
       {"a\x0A", "b"}},
      {"a\x0D\x0A"
       "b\x0D"
       "c\x0A",
       {"a", "b", "c"},
       {"a\x0D\x0A", "b\x0D", "c\x0A"}},
      {"a\x0A\x0A"
       "b\x0A",
       {"a", "", "b"},
       {"a\x0A", "\x0A", "b\x0A"}},
      // \x1f is white space but no line boundary.
      {"a\x0B"
       "b\x0C"
       "c\x1C"
       "d\x1D"
       "e\x1E"
       "f\x1Fg",
       {"a", "b", "c", "d", "e", "f\x1Fg"},
       {"a\x0B", "b\x0C", "c\x1C", "d\x1D", "e\x1E", "f\x1Fg"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"},
       {"a\xC2\x85", "b\xE2\x80\xA8", "c\xE2\x80\xA9", "d"}},
      {"a\x0D", {"a"}, {"a\x0D"}},
      {"\x0D\x0A\x0D\x0A", {"", ""}, {"\x0D\x0A", "\x0D\x0A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitlines(c.in), c.want) << c.in;
    EXPECT_EQ(splitlines(c.in, true), c.keep) << c.in;
  }
}

TEST(TextSplit, RecordsEndOnlyAtNewlineAndCarriageReturn) {
  struct Case {
    std::string in;
    Strings want;
    size_t complete_end;
  };
  // complete_end is the byte offset just past the last record terminator. An unterminated last
  // piece is still returned but lies beyond it: in a\r\nb\rc it is 5, before c. The sixth row has
  // 8 bytes of JSON plus a newline, hence 9, and the U+2028 row adds up 1+3+1+2+1+1 = 9.
  const Case cases[] = {
      {"", {}, 0},
      {"a\nb\n", {"a", "b"}, 4},
      {"a\r\nb\rc", {"a", "b", "c"}, 5},
      {"a\n\nb", {"a", "", "b"}, 3},
      // U+2028, U+2029, U+0085 and form feed live inside records.
      {"a\xE2\x80\xA8"
       "b\xC2\x85\x0C\n",
       {"a\xE2\x80\xA8"
        "b\xC2\x85\x0C"},
       9},
      {"{\"a\": 1}\n{\"a\"", {"{\"a\": 1}", "{\"a\""}, 9},
      {"\r\n\r\n", {"", ""}, 4},
  };
  for (const auto& c : cases) {
    // end starts at 99 so the empty case shows that 0 is written.
    size_t end = 99;
    auto got = split_records(c.in, &end);
    EXPECT_EQ(Strings(got.begin(), got.end()), c.want) << c.in;
    EXPECT_EQ(end, c.complete_end) << c.in;
  }
  // The out pointer may be left out.
  EXPECT_EQ(split_records("x\ny").size(), 2u);
}

TEST(TextReplace, ReplaceAndCount) {
  struct Case {
    const char *in, *old, *repl;
    long long count;
    const char* want;
  };
  // An empty old matches at each code point boundary, never inside é, and the count limits those
  // insertions too: -a-b stops after two. Matches don't overlap, so aaaa with aa gives two
  // replacements.
  const Case cases[] = {
      {"aaa", "a", "b", -1, "bbb"},
      {"aaa", "a", "b", 2, "bba"},
      {"aaa", "a", "b", 0, "aaa"},
      {"ab", "", "-", -1, "-a-b-"},
      {"ab", "", "-", 2, "-a-b"},
      {"", "", "x", -1, "x"},
      {"\xC3\xA9"
       "a",
       "", "-", -1, "-\xC3\xA9-a-"},
      {"abab", "ab", "", -1, ""},
      {"aaaa", "aa", "x", -1, "xx"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace(c.in, c.old, c.repl, c.count), c.want) << c.in;
  EXPECT_EQ(count("aaaa", "aa"), 2u);
  // An empty needle is found once before each code point and once at the end: two code points give
  // 3.
  EXPECT_EQ(count("a\xC3\xA9", ""), 3u);
  EXPECT_EQ(count("", "a"), 0u);
  EXPECT_TRUE(contains("hello", "ll"));
  EXPECT_TRUE(contains("hello", ""));
  EXPECT_FALSE(contains("hello", "lo!"));
}

TEST(TextCase, LowerUpperCasefoldAsPython) {
  struct Case {
    const char *in, *lower, *upper, *fold;
  };
  // Case mapping may change length: upper and casefold can turn one code point into several, as in
  // the STRASSE and FIX rows, and lower depends on context for a final sigma.
  const Case cases[] = {
      {"Hello", "hello", "HELLO", "hello"},
      // Final sigma.
      {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCF\x83\xCE\xB1\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCF\x83\xCE\xB1\xCF\x83 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
      {"\xCE\xA3", "\xCF\x83", "\xCE\xA3", "\xCF\x83"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL", "i\xCC\x87stanbul"},
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE", "strasse"},
      {"\xEF\xAC\x81x", "\xEF\xAC\x81x", "FIX", "fix"},
      {"\xC7\x85", "\xC7\x86", "\xC7\x84", "\xC7\x86"},
      {"\xCE\x90", "\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81", "\xCE\xB9\xCC\x88\xCC\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.lower) << c.in;
    EXPECT_EQ(upper(c.in), c.upper) << c.in;
    EXPECT_EQ(casefold(c.in), c.fold) << c.in;
  }
  // Only A to Z change; the multi-byte letter is kept as is.
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(TextJoin, JoinAndRepeat) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, "-"), "a--b");
  EXPECT_EQ(repeat("ab", 3), "ababab");
  EXPECT_EQ(repeat("ab", 0), "");
}

// Surrounding white space, one sign and single underscores between digits are accepted. Values
// outside int64, a base prefix, stray letters or an empty text give nullopt. Decimal digits of any
// script count by their value.
TEST(TextNumbers, PyIntReadsDecimalTextAsPython) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {" -7\n", -7},
      {"+1_000", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // beyond int64
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"\uFF11\uFF12", 12},      // fullwidth digits count by value
      {"\u0663_0", 30},          // an Arabic-Indic three
      {"\u00B2", std::nullopt},  // a superscript is a digit but no decimal digit
  };
  for (const Case& c : cases) EXPECT_EQ(py_int(c.in), c.want) << c.in;
}

// Overflow saturates to INT64_MAX or INT64_MIN by sign. Text that is not an integer, such as 1e19
// or a trailing x, still gives nullopt.
TEST(TextNumbers, PyIntSaturatedHoldsValuesBeyondRangeAtTheEnds) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"+99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19"
       "\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19\uFF19",
       INT64_MAX},
      {"1e19", std::nullopt},
      {"99999999999999999999x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(py_int_saturated(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::text
