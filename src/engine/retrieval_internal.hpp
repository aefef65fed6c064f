// Ranking pieces shared by the id-map and the place-by-place paths of retrieval.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "engine/retrieval.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::engine::detail {

// The hybrid score of each entry from its facts and its similarity sem(i), as
// scoring::hybrid_score adds the terms.
template <class Sem>
std::vector<double> hybrid_scores(const FactsList& facts,
                                  const std::optional<scoring::DateTime>& now, Sem&& sem) {
  const double ref = static_cast<double>((now ? *now : scoring::now_dt()).instant_us()) / 1e6;
  const size_t n = facts.size();
  std::vector<double> score(n);
  const scoring::Weights& w = scoring::WEIGHTS;
  const double half = std::max(scoring::RECENCY_HALFLIFE_DAYS, 0.000001);
  for (size_t i = 0; i < n; ++i) {
    const EntryFacts& f = *facts[i];
    const double semantic = sem(i);
    const double age = std::max(0.0, (ref - f.epoch) / 86400.0);
    const double recency = std::isnan(f.epoch) ? 0.0 : std::pow(0.5, age / half);
    if (!f.salience) throw std::invalid_argument("salience is not a number");
    score[i] = w.semantic * semantic + w.recency * recency + w.salience * *f.salience +
               w.type_prior * f.prior + (f.pinned ? scoring::PINNED_BOOST : 0.0);
  }
  return score;
}

// The first `limit` entries by score, best first, equal scores in input order (as a
// stable sort gives them).
Ranked best_of(const EntryList& entries, const std::vector<double>& score, size_t limit);

// The ids of the three best similarities, ties in the order visited; an id visited twice
// (listed in two directories) counts once, at its first place.
class BestThree {
 public:
  void offer(std::string_view id, double sim) {
    if (best_.size() == 3 && !(sim > best_.back().second)) return;
    if (std::any_of(best_.begin(), best_.end(), [&](const auto& b) { return b.first == id; }))
      return;
    auto at =
        std::find_if(best_.begin(), best_.end(), [&](const auto& b) { return sim > b.second; });
    best_.insert(at, {id, sim});
    if (best_.size() > 3) best_.pop_back();
  }
  std::unordered_set<std::string> ids() const {
    std::unordered_set<std::string> out;
    for (const auto& b : best_) out.emplace(b.first);
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, double>> best_;
};

// Raises the similarity of each id used together with a seed, once per id; find gives an
// id's similarity to change, or null when it has none.
void boost_associated(const std::vector<AssocPair>& merged,
                      const std::unordered_set<std::string>& seeds,
                      const std::function<double*(const std::string&)>& find);

// A substring test for one needle over many short texts: sixteen candidate places at a
// time are those whose first and last bytes match, and only they are compared whole.
class NeedleScan {
 public:
  explicit NeedleScan(std::string needle) : n_(std::move(needle)) {}
  bool in(std::string_view h) const {
    const size_t k = n_.size();
    if (k < 2 || h.size() < k) return text::contains(h, n_);
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(n_.front());
    const __m128i last = _mm_set1_epi8(n_.back());
    const size_t starts = h.size() - k + 1;
    size_t p = 0;
    for (; p + 16 <= starts; p += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + p + k - 1));
      auto bits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      for (; bits != 0; bits &= bits - 1) {
        const size_t at = p + static_cast<size_t>(__builtin_ctz(bits));
        if (std::memcmp(h.data() + at + 1, n_.data() + 1, k - 2) == 0) return true;
      }
    }
    for (; p < starts; ++p) {
      if (h[p] == n_.front() && h[p + k - 1] == n_.back() &&
          std::memcmp(h.data() + p + 1, n_.data() + 1, k - 2) == 0) {
        return true;
      }
    }
    return false;
#else
    return text::contains(h, n_);
#endif
  }

 private:
  std::string n_;
};

}  // namespace ostrel::engine::detail
