/*
 * Checks the Regex wrapper against results taken from Python's re module. The behaviours covered
 * are iteration including empty matches, match, search and fullmatch with start positions,
 * numbered and named groups, template and function substitution, split, and pattern escaping. Each
 * table test builds a fresh Regex from a pattern and flags, runs one method on a UTF-8 subject,
 * and compares byte spans or strings. The safety tests cover bad patterns, invalid UTF-8, a
 * backtracking limit, deep backtracking on long input, one Regex shared by eight threads, and use
 * after a move.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Expected values in the tables below were produced by Python's re module; spans are
// byte offsets of the UTF-8 subject.

namespace ostrel {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;
using Strings = std::vector<std::string>;

// As the first row shows, an empty match may start right where a non-empty one ended: after (1,2)
// comes the empty (2,2), then (3,5), then the empty (5,5) at the end of the subject.
TEST(RegexIterate, FinditerMatchesPythonIncludingEmptyMatches) {
  struct Case {
    const char* pattern;
    unsigned flags;
    const char* subject;
    Spans want;
  };
  // In the \\w+ row the multi-byte letters and the two-byte digit stay inside words, giving spans
  // 0–6, 7–15 and 16–18. kDotAll lets . take the newline. Without kMultiline, a$ matches only
  // before the final newline, at 2–3. kIgnoreCase lets the two-byte pattern letter match both
  // cases but not the plain E.
  const Case cases[] = {
      {"x*", Regex::kNone, "axbxx", {{0, 0}, {1, 2}, {2, 2}, {3, 5}, {5, 5}}},
      {"\\b", Regex::kNone, "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"", Regex::kNone, "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"a|", Regex::kNone, "aab", {{0, 1}, {1, 2}, {2, 2}, {3, 3}}},
      // Empty matches advance by a whole code point.
      {"", Regex::kNone, "\xC3\xA9z", {{0, 0}, {2, 2}, {3, 3}}},
      {"\\w+",
       Regex::kNone,
       "h\xC3\xA9llo w\xC3\xB6rld_1 \xD9\xA3 x",
       {{0, 6}, {7, 15}, {16, 18}, {19, 20}}},
      {"^\\w",
       Regex::kMultiline,
       "a\x0A"
       "b\x0A"
       "c",
       {{0, 1}, {2, 3}, {4, 5}}},
      {"^\\w",
       Regex::kNone,
       "a\x0A"
       "b",
       {{0, 1}}},
      {".",
       Regex::kNone,
       "a\x0A"
       "b",
       {{0, 1}, {2, 3}}},
      {".",
       Regex::kDotAll,
       "a\x0A"
       "b",
       {{0, 1}, {1, 2}, {2, 3}}},
      {"\\d+", Regex::kNone, "12 \xD9\xA3\xD9\xA4 x", {{0, 2}, {3, 7}}},
      {"\xC3\xA9+",
       Regex::kIgnoreCase,
       "\xC3\x89\xC3\xA9"
       "E",
       {{0, 4}}},
      {"a$",
       Regex::kNone,
       "a\x0A"
       "a\x0A",
       {{2, 3}}},
      {"(?<=a)b", Regex::kNone, "abcb", {{1, 2}}},
      {"\\s+",
       Regex::kNone,
       "a \xE2\x80\xA8"
       "b\xC2\xA0\xE3\x80\x80"
       "c",
       {{1, 5}, {6, 11}}},
      {" a # comment\n | b", Regex::kVerbose, "xaybz", {{1, 2}, {3, 4}}},
      {"\\W", Regex::kNone, "a-\xC3\xA9!", {{1, 2}, {4, 5}}},
      // Python's \uXXXX escape in a pattern.
      {"\\u00e9", Regex::kNone, "a\xC3\xA9", {{1, 3}}},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.flags);
    Spans got;
    // Spans are gathered as (start, end) pairs so that a whole row compares in one EXPECT_EQ, with
    // the pattern and subject in the failure message.
    for (const auto& m : re.finditer(c.subject)) got.emplace_back(m.start(), m.end());
    EXPECT_EQ(got, c.want) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexIterate, FindallTakesGroupOneWhenThereIsOne) {
  struct Case {
    const char *pattern, *subject;
    Strings want;
  };
  // With no group, findall returns whole matches; with one group, it returns that group's text. A
  // group that took no part, as for b in (a)|b, yields an empty string. x* on axb gives four items
  // from the spans (0,0), (1,2), (2,2) and (3,3).
  const Case cases[] = {
      {"\\d", "a1b2", {"1", "2"}},
      {"(\\w)=", "a=b c=d", {"a", "c"}},
      {"x*", "axb", {"", "x", "", ""}},
      {"(a)|b", "ab", {"a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex(c.pattern).findall(c.subject), c.want) << c.pattern;
}

TEST(RegexMatch, SearchMatchFullmatchAndPositions) {
  Regex alt("a|ab");
  ASSERT_TRUE(alt.fullmatch("ab").has_value());  // backtracks into the longer branch
  // match accepts the first alternative that succeeds, so it stops at 1, while fullmatch must
  // reach the end and so takes ab.
  EXPECT_EQ(alt.match("ab")->end(), 1u);
  EXPECT_FALSE(alt.fullmatch("abc").has_value());
  EXPECT_FALSE(Regex("b").match("ab").has_value());
  // With a position, match anchors there rather than at 0.
  EXPECT_EQ(Regex("b").match("ab", 1)->start(), 1u);
  // ^ matches only at the real start, not at the search position.
  EXPECT_FALSE(Regex("^b").search("ab", 1).has_value());
  // Look-behind sees text before the search position, as in Python.
  EXPECT_EQ(Regex("(?<=a)b").search("ab", 1)->start(), 1u);
  // A start past the end is clamped to the subject's length, 2 here, where the empty pattern
  // matches.
  EXPECT_EQ(Regex("").search("ab", 9)->start(), 2u);
  // \\z matches only at the very end; $ also matches before one final newline.
  EXPECT_TRUE(Regex("end\\z").test("the end"));
  EXPECT_FALSE(Regex("end\\z").test("the end\n"));
  EXPECT_TRUE(Regex("end$").test("the end\n"));
}

TEST(RegexMatch, GroupsByNumberAndName) {
  Regex re("(?P<user>\\w+)@(?P<host>\\w+)(:(?P<port>\\d+))?");
  auto m = re.search("mail bob@host now");
  ASSERT_TRUE(m.has_value());
  // The count includes the unnamed wrapper: user is 1, host 2, the optional colon part 3 and port
  // 4.
  EXPECT_EQ(m->groups(), 4);
  EXPECT_EQ(m->group(), "bob@host");
  EXPECT_EQ(m->group("user"), "bob");
  EXPECT_EQ(m->group(2), "host");
  EXPECT_TRUE(m->matched("host"));
  EXPECT_FALSE(m->matched("port"));
  EXPECT_FALSE(m->matched(4));
  // A group that took no part has start npos and empty text. An unknown name or number gives empty
  // text and matched false instead of throwing.
  EXPECT_EQ(m->start(4), Match::npos);
  EXPECT_EQ(m->group("port"), "");
  EXPECT_EQ(m->group("nosuch"), "");
  EXPECT_FALSE(m->matched("nosuch"));
  EXPECT_FALSE(m->matched(9));
  EXPECT_EQ(m->group(-1), "");
}

TEST(RegexSub, TemplatesAndCounts) {
  struct Case {
    const char *pattern, *repl, *subject;
    int count;
    std::string want;
  };
  // \\n and \\t are escapes, and \\0 and \\101 are octal (101 octal is 65, the code of A). \\g<0>
  // is the whole match, \\10 reads as group ten before \\1, and an unknown punctuation escape such
  // as \\- is copied. Count 2 stops after two replacements, while -1 replaces all. x* on abxd
  // gives -a-b--d- because the empty match at 3, just after the x, is replaced too.
  const Case cases[] = {
      {"x*", "-", "abxd", 0, "-a-b--d-"},
      {"(\\w+)@(\\w+)", "\\2 at \\1", "bob@host, al@web", 0, "host at bob, web at al"},
      {"(?P<n>\\d)", "<\\g<n>>", "a1b22", 0, "a<1>b<2><2>"},
      {"a", "\\n\\t\\\\", "bab", 0, "b\n\t\\b"},
      {"(a)|b", "[\\1]", "ab", 0, "[a][]"},  // a group that did not take part gives ""
      {"a", "\\0", "a", 0, std::string(1, '\0')},
      {"a", "\\101", "a", 0, "A"},
      {"(a)", "\\g<0>\\g<1>", "a", 0, "aa"},
      {"a", "b", "aaaa", 2, "bbaa"},
      {"a", "b", "aaaa", -1, "bbbb"},
      {"\xC3\xA9", "e",
       "\xC3\xA9"
       "a\xC3\xA9",
       0, "eae"},
      {"\\b", "|", "ab cd", 0, "|ab| |cd|"},
      {"a", "\\-", "a", 0, "\\-"},
      {"", "-", "", 0, "-"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "\\10\\1", "abcdefghij", 0, "ja"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).sub(c.repl, c.subject, c.count), c.want)
        << c.pattern << " / " << c.repl;
  }
}

TEST(RegexSub, BadTemplatesThrow) {
  Regex re("(a)");
  // Group 2 and name x do not exist, \\g<1 and \\g1 are malformed, \\q is an unknown letter
  // escape, and a trailing backslash ends the template. 777 octal is 511, beyond one byte.
  for (const char* repl : {"\\2", "\\g<2>", "\\g<x>", "\\g<1", "\\g1", "\\q", "x\\", "\\777"}) {
    EXPECT_THROW(re.sub(repl, "a"), std::invalid_argument) << repl;
  }
}

TEST(RegexSub, WithFunction) {
  Regex re("\\d+");
  // The callback gets each Match and returns its replacement; the count argument limits it like a
  // template, so count 1 changes only the first number.
  auto doubled = [](const Match& m) {
    return std::to_string(2 * std::stoi(std::string(m.group())));
  };
  EXPECT_EQ(re.sub(doubled, "a1 b20 c3"), "a2 b40 c6");
  EXPECT_EQ(re.sub(doubled, "a1 b20 c3", 1), "a2 b20 c3");
}

TEST(RegexSplit, IncludesGroupsAndEmptyMatches) {
  struct Case {
    const char *pattern, *subject;
    int maxsplit;
    Strings want;
  };
  // Captured groups are inserted between pieces, with a group that took no part as an empty
  // string. Empty matches split too, so x* on axbc yields six pieces. maxsplit 1 leaves the rest
  // joined. A negative maxsplit splits nothing, unlike sub's negative count.
  const Case cases[] = {
      {",", "a,b,,c", 0, {"a", "b", "", "c"}},
      {"(,)", "a,b", 0, {"a", ",", "b"}},
      {"x*", "axbc", 0, {"", "a", "", "b", "c", ""}},
      {"\\b", "a b", 0, {"", "a", " ", "b", ""}},
      {"(a)|(b)", "xaybz", 0, {"x", "a", "", "y", "", "b", "z"}},
      {",", "a,b,c", 1, {"a", "b,c"}},
      {",", "", 0, {""}},
      {"\\s+", " a b ", 0, {"", "a", "b", ""}},
      {",", "a,b", -1, {"a,b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex(c.pattern).split(c.subject, c.maxsplit), c.want) << c.pattern;
}

TEST(RegexEscape, AsPythonAndMatchesItself) {
  struct Case {
    const char *in, *want;
  };
  // Letters, digits, underscore and non-ASCII bytes pass through. The listed punctuation, space
  // and control characters get a backslash, while / ' " ! @ % : ; , < > = are left as they are.
  const Case cases[] = {
      {"a-b#c d\x09&~\xC3\xA9", "a\\-b\\#c\\ d\\\x09\\&\\~\xC3\xA9"},
      {".^$*+?{}[]\\|()", "\\.\\^\\$\\*\\+\\?\\{\\}\\[\\]\\\\\\|\\(\\)"},
      {"plain_text123", "plain_text123"},
      {"\x0A\x0D\x0B\x0C/'\"!@%:;,<>=", "\\\x0A\\\x0D\\\x0B\\\x0C/'\"!@%:;,<>="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regex_escape(c.in), c.want) << c.in;
    // Each escaped text must match its input exactly, also under kVerbose, where an unescaped
    // space would be dropped and # would start a comment.
    EXPECT_TRUE(Regex(regex_escape(c.in)).fullmatch(c.in).has_value()) << c.in;
    EXPECT_TRUE(Regex(regex_escape(c.in), Regex::kVerbose).fullmatch(c.in).has_value()) << c.in;
  }
}

TEST(RegexSafety, BadPatternThrows) {
  EXPECT_THROW(Regex("(a"), std::invalid_argument);
  // A repeat whose lower bound exceeds its upper bound is a pattern error, like an unclosed group.
  EXPECT_THROW(Regex("a{2,1}"), std::invalid_argument);
}

TEST(RegexSafety, InvalidUtf8SubjectNeverErrors) {
  Regex re("b+");
  auto m = re.search(
      "\xFF\xC3"
      "bb\xE2\x82");
  ASSERT_TRUE(m.has_value());
  // Offsets stay in bytes past the two bad leading bytes, and the truncated tail is skipped
  // without throwing.
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(), 4u);
  // Two matches for three positions: the invalid byte between a and b is not matched by the dot.
  EXPECT_EQ(Regex(".")
                .finditer("a\xFF"
                          "b")
                .size(),
            2u);
}

TEST(RegexSafety, CatastrophicBacktrackingCountsAsNoMatch) {
  Regex re("(a+)+$");
  // The nested + has exponentially many ways to fail on 64 a's before !. The match limit turns
  // this into no match, so search and match return nothing and sub returns the subject unchanged.
  const std::string subject = std::string(64, 'a') + "!";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(re.search(subject).has_value());
  EXPECT_FALSE(re.match(subject).has_value());
  EXPECT_EQ(re.sub("x", subject), subject);
  // Not a timing test: the bound only shows the limit ended the run at all.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST(RegexSafety, DeepBacktrackingOnLongTextStillMatches) {
  // Each repetition leaves a backtracking point: more than the JIT stack holds.
  Regex re("(?:a|b)*c");
  // 200000 repetitions before the c; the match must still reach the end, so end equals the full
  // size, 200001.
  std::string subject(200000, 'a');
  subject += "c";
  auto m = re.match(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->end(), subject.size());
}

TEST(RegexSafety, SharedAcrossThreads) {
  // One static Regex is read from eight threads at once. Each thread builds its own subject, and
  // wrong results are tallied in an atomic checked after join.
  static const Regex re("(\\w+)=(\\d+)");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        std::string s = "k" + std::to_string(t) + "=" + std::to_string(i) + " x=1";
        auto all = re.finditer(s);
        // A subject such as k3=17 x=1 must give two matches, the first with i as group 2.
        if (all.size() != 2 || all[0].group(2) != std::to_string(i)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RegexSafety, MovedRegexKeepsWorking) {
  Regex a("(x)");
  // After the move only b is used, and it must keep both its compiled pattern and its source text.
  Regex b(std::move(a));
  EXPECT_EQ(b.sub("[\\1]", "axb"), "a[x]b");
  EXPECT_EQ(b.pattern(), "(x)");
}

}  // namespace
}  // namespace ostrel
