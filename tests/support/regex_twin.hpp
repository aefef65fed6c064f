// A pattern rewritten to run in linear time checked against the plain pattern it stands
// for: both over many seeded random texts built from pieces that matter to them.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/regex.hpp"

namespace ostrel::testing {

// Every match of re in s (start, text and groups), as finditer gives them and as a
// search loop that resumes at each match's end gives them.
inline std::vector<std::string> regex_trace(const Regex& re, const std::string& s) {
  std::vector<std::string> out;
  for (const Match& m : re.finditer(s)) {
    std::string r = std::to_string(m.start()) + ":" + std::string(m.group());
    for (int g = 1; g <= m.groups(); ++g) r += "|" + std::string(m.group(g));
    out.push_back(std::move(r));
  }
  out.push_back("--");
  size_t pos = 0;
  while (pos <= s.size()) {
    std::optional<Match> m = re.search(s, pos);
    if (!m) break;
    out.push_back(std::to_string(m->start()) + ":" + std::string(m->group()));
    pos = m->end() > m->start() ? m->end() : m->start() + 1;
  }
  return out;
}

// Texts of up to max_pieces random pieces; fast must find exactly what plain finds.
inline void expect_same_matches(const Regex& plain, const Regex& fast,
                                const std::vector<std::string>& pieces, unsigned seed,
                                int texts = 20000, int max_pieces = 16) {
  std::mt19937 rng(seed);
  int reported = 0;
  for (int i = 0; i < texts; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % (max_pieces + 1)); n > 0; --n)
      s += pieces[rng() % pieces.size()];
    if (regex_trace(plain, s) != regex_trace(fast, s) && reported++ < 5) {
      ADD_FAILURE() << "seed " << seed << ": the patterns differ on \"" << s << "\"";
    }
  }
}

}  // namespace ostrel::testing
