// The indexed pairing of undone edits against the plain scan, over random edit histories
// of one path: reverts with and without context, repeats, near misses, short, empty,
// white space and non-ASCII texts, texts over the length cap, and groups extended after
// an earlier pairing.
#include "ledger/revert_pairing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/text.hpp"

namespace ostrel::eventbook::detail {
namespace {

unsigned test_seed() {
  std::optional<std::string> fixed = env::get("OSTREL_TEST_SEED");
  return fixed ? static_cast<unsigned>(std::stoul(*fixed)) : std::random_device{}();
}

class History {
 public:
  explicit History(unsigned seed) : rng_(seed) {}

  size_t below(size_t n) { return n ? rng_() % n : 0; }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }

  // One group's old and new texts, about half of the edits undoing or repeating others.
  void fill(size_t count, std::vector<std::string>* olds, std::vector<std::string>* news) {
    static const std::vector<std::string> kCode = {
        "return",      "self.items", "total",  "=",       "if", "not", "for",  "x",    "in", "def",
        "load(path):", "print(x)",   "'café'", "\"\\n\"", "+",  "1",   "日本", "🙂", "\t"};
    static const std::vector<std::string> kTiny = {"a", "b", "ab", " "};
    const std::vector<std::string>& words = chance(30) ? kTiny : kCode;
    auto text = [&] {
      switch (below(8)) {
        case 0:
          return std::string();
        case 1:
          return std::string(below(3), " \n"[below(2)]);
        case 2:
          return words[below(words.size())];
        default: {
          // Mostly short; now and then long enough for every piece length, or over the cap.
          const size_t n = chance(10) ? 60 + below(120) : 1 + below(20);
          std::string s;
          for (size_t i = 0; i < n; ++i) {
            if (i) s += chance(15) ? "\n    " : " ";
            s += words[below(words.size())];
          }
          return s;
        }
      }
    };
    auto context = [&](const std::string& s) {
      std::string out = s;
      if (chance(40)) out = text() + (chance(50) ? "\n" : "") + out;
      if (chance(40)) out += (chance(50) ? " " : "") + text();
      if (chance(20)) out = "  " + out + "\n";
      return out;
    };
    for (size_t i = 0; i < count; ++i) {
      const size_t k = below(i);
      const auto kind = i ? below(6) : 0;
      if (kind <= 1) {
        olds->push_back(text());
        news->push_back(text());
      } else if (kind <= 3) {  // undoes edit k, maybe inside more text
        olds->push_back(context((*news)[k]));
        news->push_back(context((*olds)[k]));
      } else if (kind == 4) {  // repeats edit k
        olds->push_back((*olds)[k]);
        news->push_back((*news)[k]);
      } else {  // nearly undoes edit k: one byte of its old text is missing
        std::string back = (*olds)[k];
        if (!back.empty()) back.erase(below(back.size()), 1);
        olds->push_back(context((*news)[k]));
        news->push_back(back);
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(RevertPairingTest, IndexedPairsAreThoseOfThePlainScan) {
  const unsigned seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with OSTREL_TEST_SEED)");
  History h(seed);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t count = h.chance(10) ? 300 + h.below(300) : h.below(120);
    std::vector<std::string> olds, news;
    h.fill(count, &olds, &news);
    std::vector<EditTexts> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(edit_texts(olds[i], news[i]));
    std::vector<const EditTexts*> members;
    for (const EditTexts& t : texts) members.push_back(&t);

    // A group that grew since an earlier pairing of its first members.
    const size_t first_new = h.chance(50) ? 0 : h.below(count + 1);
    std::vector<char> before(first_new, 0);
    const std::vector<const EditTexts*> earlier(members.begin(), members.begin() + first_new);
    pair_off_scan(earlier, &before, 0);
    before.resize(count, 0);

    std::vector<char> by_scan = before;
    const std::vector<size_t> scanned = pair_off_scan(members, &by_scan, first_new);
    for (IndexBuild when : {IndexBuild::kAtOnce, IndexBuild::kWhenPaid}) {
      std::vector<char> by_index = before;
      const std::vector<size_t> indexed = pair_off_indexed(members, &by_index, first_new, when);
      ASSERT_EQ(indexed, scanned) << "count " << count << ", first_new " << first_new;
      ASSERT_EQ(by_index, by_scan);
    }
  }
}

// The pairs of one group as a plain scan finds them from the stored texts, each pair's
// undone member first.
std::vector<size_t> reference_pairs(const std::vector<std::string>& olds,
                                    const std::vector<std::string>& news) {
  std::vector<char> dropped(olds.size(), 0);
  std::vector<size_t> pairs;
  for (size_t i = 0; i < olds.size(); ++i) {
    const std::string_view n = text::strip(news[i]), o = text::strip(olds[i]);
    if (n.empty() || dropped[i] || text::cp_len(n) >= 400 || text::cp_len(o) >= 400) continue;
    for (size_t j = i + 1; j < olds.size(); ++j) {
      if (!dropped[j] && olds[j].find(n) != std::string::npos &&
          news[j].find(o) != std::string::npos) {
        dropped[i] = dropped[j] = 1;
        pairs.push_back(i);
        pairs.push_back(j);
        break;
      }
    }
  }
  return pairs;
}

// Histories of one path, fixed seeds, against the plain scan written out: undoing edits
// hold the undone texts at any byte of their own (inside a word or a character), texts
// are made of pieces every edit shares, of punctuation alone, or are shorter than any
// long piece; groups are mostly large enough for the index.
TEST(RevertPairingTest, PairsAreThoseOfAPlainScanWhereverTheUndoneTextSits) {
  static const std::vector<std::vector<std::string>> kVocabularies = {
      {"return", "self.items", "total", "=", "if", "not", "for", "x", "in", "def", "+", "1",
       "load(path):", "'café'", "日本", "🙂"},
      {"a", "b", "ab", "a_b"},
      {"=", "+", "(", ")", "->", "==", "{}", ";"},
  };
  for (unsigned seed = 1; seed <= 240; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&](size_t n) { return n ? rng() % n : 0; };
    const std::vector<std::string>& words = kVocabularies[seed % kVocabularies.size()];
    auto text = [&] {
      // Empty, a few words (under any long piece), or many (now and then over the cap).
      const size_t n = std::vector<size_t>{0, 1, 3, 6, 12, 40, 90}[below(7)];
      std::string s = below(4) == 0 ? " " : "";
      for (size_t i = 0; i < n; ++i) {
        if (i) s += std::vector<std::string>{" ", "", "\n    ", ".", "\t"}[below(5)];
        s += words[below(words.size())];
      }
      return s;
    };
    // s inside other text, cut at any byte.
    auto inside = [&](const std::string& s) {
      if (below(3) == 0) return s;
      const std::string around = text();
      const size_t cut = below(around.size() + 1);
      return around.substr(0, cut) + s + around.substr(cut);
    };
    const size_t count = below(5) == 0 ? below(64) : 65 + below(140);
    std::vector<std::string> olds, news;
    for (size_t i = 0; i < count; ++i) {
      const size_t k = below(i);
      switch (i ? below(5) : 0) {
        case 0:
        case 1:
          olds.push_back(text());
          news.push_back(text());
          break;
        case 2:
        case 3:  // undoes edit k
          olds.push_back(inside(news[k]));
          news.push_back(inside(olds[k]));
          break;
        default: {  // nearly undoes edit k: one byte of its new text is changed
          std::string back = news[k];
          if (!back.empty()) back[below(back.size())] ^= 1;
          olds.push_back(inside(back));
          news.push_back(inside(olds[k]));
        }
      }
    }
    std::vector<EditTexts> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(edit_texts(olds[i], news[i]));
    std::vector<const EditTexts*> members;
    for (const EditTexts& t : texts) members.push_back(&t);

    const std::vector<size_t> expected = reference_pairs(olds, news);
    std::vector<char> dropped(count, 0);
    ASSERT_EQ(pair_off(members, &dropped, 0), expected);
    for (IndexBuild when : {IndexBuild::kAtOnce, IndexBuild::kWhenPaid}) {
      dropped.assign(count, 0);
      ASSERT_EQ(pair_off_indexed(members, &dropped, 0, when), expected);
    }
  }
}

// Groups whose texts defeat an index of their pieces: one piece repeated with no word
// start in it (a CJK phrase, one long ASCII word), `x = 1` lines against `x = 2` lines,
// prefixes of one code text, each 200 to 399 characters of its run, or 1,500 edits of
// the same two 399-character CJK texts. Every edit goes one way (nothing pairs) or either
// way (about half pair off); a group may have grown since an earlier pairing. The pairs
// are those of the plain scan, and an index is built only where it pays for itself.
TEST(RevertPairingTest, TextsOfOneRepeatedPiecePairAsThePlainScanDoes) {
  struct Runs {
    std::string a, b;
    int edits;
    bool identical;  // every text 399 characters long
  };
  static const std::vector<Runs> kRuns = {
      {"日本語の文章を書く", "中文的句子と言葉", 300, false},
      {"日本語の文章を書く", "中文的句子と言葉", 1500, true},
      {"abcdefghijklmnopqrstuvwxyz0123456789_", "ZYXWVUTSRQPONMLKJIHGFEDCBA_9876543210", 300,
       false},
      {"x = 1\n", "x = 2\n", 300, false},
      {"def load(path):\n    with open(path) as f:\n        return [line.strip() for line in f]\n",
       "def save(path, rows):\n    with open(path, 'w') as f:\n        f.writelines(rows)\n", 300,
       false},
  };
  // The first n characters of a run of s.
  auto run = [](const std::string& s, size_t n) {
    std::string runs;
    while (runs.size() < 4 * n) runs += s;
    return std::string(text::cp_head(runs, n));
  };
  for (size_t shape = 0; shape < kRuns.size(); ++shape) {
    for (const bool both_ways : {false, true}) {
      SCOPED_TRACE("run " + std::to_string(shape) + (both_ways ? ", both ways" : ", one way"));
      std::mt19937 rng(static_cast<unsigned>(shape * 2 + both_ways));
      std::vector<std::string> olds, news;
      const Runs& runs = kRuns[shape];
      for (int i = 0; i < runs.edits; ++i) {
        std::string o = run(runs.a, runs.identical ? 399 : 200 + rng() % 200);
        std::string n = run(runs.b, runs.identical ? 399 : 200 + rng() % 200);
        if (both_ways && rng() % 2) std::swap(o, n);
        olds.push_back(std::move(o));
        news.push_back(std::move(n));
      }
      std::vector<EditTexts> texts;
      for (size_t i = 0; i < olds.size(); ++i) texts.push_back(edit_texts(olds[i], news[i]));
      std::vector<const EditTexts*> members;
      for (const EditTexts& t : texts) members.push_back(&t);

      const std::vector<size_t> expected = reference_pairs(olds, news);
      EXPECT_EQ(expected.empty(), !both_ways);
      std::vector<char> dropped(members.size(), 0);
      PairingCost scan;
      ASSERT_EQ(pair_off_scan(members, &dropped, 0, &scan), expected);
      dropped.assign(members.size(), 0);
      ASSERT_EQ(pair_off(members, &dropped, 0), expected);
      for (IndexBuild when : {IndexBuild::kAtOnce, IndexBuild::kWhenPaid}) {
        dropped.assign(members.size(), 0);
        PairingCost indexed;
        ASSERT_EQ(pair_off_indexed(members, &dropped, 0, when, &indexed), expected);
        // Each such text holds its few keys at every byte: lists naming each member many
        // times are given up for the scan rather than walked to their end.
        EXPECT_LE(indexed.walked, 8 * scan.compared + 256 * members.size());
        EXPECT_LE(indexed.compared, 2 * scan.compared + members.size());
        // Where texts are as long as the needles a comparison is cheaper than keying a
        // place: an index of their every byte would cost more than the whole scan.
        if (when == IndexBuild::kWhenPaid) {
          EXPECT_LE(indexed.keyed, scan.units);
        }
        // Grown by more than an index's worth since the first 100 were paired.
        const std::vector<const EditTexts*> earlier(members.begin(), members.begin() + 100);
        std::vector<char> before(100, 0);
        pair_off_scan(earlier, &before, 0);
        before.resize(members.size(), 0);
        std::vector<char> by_scan = before, by_index = before;
        ASSERT_EQ(pair_off_indexed(members, &by_index, 100, when),
                  pair_off_scan(members, &by_scan, 100));
        ASSERT_EQ(by_index, by_scan);
      }
    }
  }
}

// Ordinary code edits of one path, few of them undone (each by one of the next five
// edits): scans that find no partner compare the rest of the group each, so the index is
// consulted after the first few rather than once they have cost as much as reading every
// text. The pairs are the plain scan's.
TEST(RevertPairingTest, OrdinaryEditsOfOnePathAreComparedWithFewOthers) {
  std::mt19937 rng(7);
  static const char* kWords[] = {"return", "self.items", "total",   "=",          "if",       "not",
                                 "for",    "x",          "in",      "def",        "print(x)", "+",
                                 "1",      "'café'",     "\"\\n\"", "load(path):"};
  auto body = [&] {
    std::string s;
    for (unsigned i = 0, n = 5 + rng() % 40; i < n; ++i) {
      if (i) s += rng() % 6 == 0 ? "\n    " : " ";
      s += kWords[rng() % std::size(kWords)];
    }
    return s;
  };
  std::vector<std::string> olds, news;
  for (size_t i = 0; i < 2000; ++i) {
    const size_t back = 1 + rng() % 5;
    const bool undo = i >= back && rng() % 20 == 0;
    olds.push_back(undo ? news[i - back] : body());
    news.push_back(undo ? olds[i - back] : body());
  }
  std::vector<EditTexts> texts;
  for (size_t i = 0; i < olds.size(); ++i) texts.push_back(edit_texts(olds[i], news[i]));
  std::vector<const EditTexts*> members;
  for (const EditTexts& t : texts) members.push_back(&t);
  std::vector<char> by_scan(members.size(), 0), by_index(members.size(), 0);
  PairingCost indexed;
  const std::vector<size_t> pairs = pair_off_scan(members, &by_scan, 0);
  EXPECT_GT(pairs.size(), 100u);
  EXPECT_EQ(pair_off_indexed(members, &by_index, 0, IndexBuild::kWhenPaid, &indexed), pairs);
  EXPECT_LE(indexed.compared, 8 * members.size());
}

// Many edits of one path where every short piece is common: pairs still form, in order.
TEST(RevertPairingTest, RevertsAmongManyAlikeEditsPairInOrder) {
  std::vector<std::string> olds, news;
  for (int i = 0; i < 400; ++i) {
    olds.push_back("total = total + " + std::to_string(i) + "\nreturn total");
    news.push_back("total = total + " + std::to_string(i + 1) + "\nreturn total");
  }
  // Edit 10 is undone twice over (the first undoing edit takes it); edit 20 with context.
  olds.push_back(news[10]);
  news.push_back(olds[10]);
  olds.push_back(news[10]);
  news.push_back(olds[10]);
  olds.push_back("def f():\n" + news[20] + "\n");
  news.push_back("def f():\n" + olds[20] + "\n");
  std::vector<EditTexts> texts;
  for (size_t i = 0; i < olds.size(); ++i) texts.push_back(edit_texts(olds[i], news[i]));
  std::vector<const EditTexts*> members;
  for (const EditTexts& t : texts) members.push_back(&t);
  std::vector<char> dropped(members.size(), 0);
  EXPECT_EQ(pair_off(members, &dropped, 0), (std::vector<size_t>{10, 400, 20, 402}));
}

}  // namespace
}  // namespace ostrel::eventbook::detail
