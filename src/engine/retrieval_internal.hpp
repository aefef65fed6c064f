// What the retrieval files share and no caller sees: the shapes the Retriever's steps pass
// between them, the slot helpers, and the ranking pieces of the id-map and the
// place-by-place paths.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "core/text.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_caches.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::engine {

// c lower-cased when it is an ASCII capital: how a viewed ASCII text is read.
inline unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
// Whether c is a byte of a query identifier (lower-cased).
inline bool ident_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/';
}

}  // namespace ostrel::engine

namespace ostrel::engine::detail {

// Threads that compute the similarities of a big store together: as many as the shared
// pool has at most (four left the memory bus far from full).
constexpr size_t kSimThreads = 8;

// The entry's id as text: a string id as it is, another id as JSON, none as "".
inline std::string id_of(const entrylog::Entry& entry) {
  if (!entry.id().empty()) return entry.id();
  const Json& e = entry.json();
  const Json* id = json::find(e, "id");
  if (!id || id->is_null()) return {};
  return id->is_string() ? id->get<std::string>() : json::dumps(*id);
}

// The recency term of an entry of this epoch (NaN: none) at ref, as scoring::hybrid_score
// works it out.
inline double recency_at(double ref, double epoch, double half) {
  const double age = std::max(0.0, (ref - epoch) / 86400.0);
  return std::isnan(epoch) ? 0.0 : std::pow(0.5, age / half);
}

// The hybrid score from its terms, added as scoring::hybrid_score adds them.
inline double hybrid_of(double semantic, double recency, double salience, double prior,
                        bool pinned) {
  const scoring::Weights& w = scoring::WEIGHTS;
  return w.semantic * semantic + w.recency * recency + w.salience * salience +
         w.type_prior * prior + (pinned ? scoring::PINNED_BOOST : 0.0);
}

inline double reference_seconds(const std::optional<scoring::DateTime>& now) {
  return static_cast<double>((now ? *now : scoring::now_dt()).instant_us()) / 1e6;
}

inline double halflife_days() { return std::max(scoring::RECENCY_HALFLIFE_DAYS, 0.000001); }

// The hybrid score of each entry from its facts and its similarity sem(i), as
// scoring::hybrid_score adds the terms.
template <class Sem>
std::vector<double> hybrid_scores(const FactsList& facts,
                                  const std::optional<scoring::DateTime>& now, Sem&& sem) {
  const double ref = reference_seconds(now);
  const double half = halflife_days();
  std::vector<double> score(facts.size());
  for (size_t i = 0; i < facts.size(); ++i) {
    const EntryFacts& f = *facts[i];
    const double semantic = sem(i);
    const double recency = recency_at(ref, f.epoch, half);
    if (!f.salience) throw std::invalid_argument("salience is not a number");
    score[i] = hybrid_of(semantic, recency, *f.salience, f.prior, f.pinned);
  }
  return score;
}

// The same over a pool's flat facts, in one pass over their arrays.
template <class Sem>
std::vector<double> hybrid_scores(const FlatPool& pool, const std::optional<scoring::DateTime>& now,
                                  Sem&& sem) {
  const double ref = reference_seconds(now);
  const double half = halflife_days();
  size_t n = 0;
  for (const auto& part : pool) n += part->size();
  std::vector<double> score(n);
  size_t i = 0;
  for (const auto& part : pool) {
    const FlatFacts& f = *part;
    for (size_t k = 0; k < f.size(); ++k, ++i) {
      const double semantic = sem(i);
      const double recency = recency_at(ref, f.epoch[k], half);
      if (!(f.flags[k] & FlatFacts::kSalienceOk)) {
        throw std::invalid_argument("salience is not a number");
      }
      score[i] = hybrid_of(semantic, recency, f.salience[k], f.prior[k],
                           (f.flags[k] & FlatFacts::kPinned) != 0);
    }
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
  // Whether an offer of sim could change the three (so the id need not be fetched).
  bool wants(double sim) const { return best_.size() < 3 || sim > best_.back().second; }
  void offer(std::string_view id, double sim) {
    if (!wants(sim)) return;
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

// A set of ids to look entries up in; a test of the first two bytes keeps the lookup off
// most entries.
class IdFilter {
 public:
  explicit IdFilter(const std::vector<std::string>& ids)
      : wanted_(ids.begin(), ids.end()), maybe_(1 << 16, false) {
    for (std::string_view id : wanted_) maybe_[head(id)] = true;
  }
  bool has(std::string_view id) const { return maybe_[head(id)] && wanted_.count(id); }

 private:
  static size_t head(std::string_view id) {
    return id.size() < 2
               ? id.size()
               : (static_cast<unsigned char>(id[0]) << 8 | static_cast<unsigned char>(id[1]));
  }
  std::unordered_set<std::string_view> wanted_;
  std::vector<bool> maybe_;
};

// How many of the tokens each entry of a pool names, in pool order: from each list's
// words, or from the texts of a list whose words are worked out behind the requests
// (FlatFacts::words_behind) and are not known yet.
std::vector<uint32_t> named_counts(const CandidateSet& cs, const std::set<std::string>& tokens);

// Raises the similarity of each id used together with a seed, once per id; find gives an
// id's similarity to change, or null when it has none.
void boost_associated(const std::vector<AssocPair>& merged,
                      const std::unordered_set<std::string>& seeds,
                      const std::function<double*(const std::string&)>& find);

// A substring test for one lower-case ASCII needle over many short texts: sixteen
// candidate places at a time are those whose first and last bytes match, and only they
// are compared whole.
class NeedleScan {
 public:
  explicit NeedleScan(std::string needle) : n_(std::move(needle)) {}
  bool in(std::string_view h) const { return find<false>(h); }
  // The same test of an ASCII text as its lower-cased copy would answer it.
  bool in_folded(std::string_view h) const { return find<true>(h); }

 private:
  static char fold(char c) { return static_cast<char>(fold_ascii(static_cast<unsigned char>(c))); }
  template <bool kFold>
  static bool same(const char* h, const char* n, size_t k) {
    if constexpr (!kFold) {
      return std::memcmp(h, n, k) == 0;
    } else {
      for (size_t i = 0; i < k; ++i) {
        if (fold(h[i]) != n[i]) return false;
      }
      return true;
    }
  }
  template <bool kFold>
  bool find(std::string_view h) const {
    const size_t k = n_.size();
    if (h.size() < k) return false;
    if (k == 0) return true;
    const size_t starts = h.size() - k + 1;
    size_t p = 0;
#if defined(__SSE2__)
    if (k >= 2) {
      const __m128i first = _mm_set1_epi8(n_.front());
      const __m128i last = _mm_set1_epi8(n_.back());
      for (; p + 16 <= starts; p += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + p + k - 1));
        if constexpr (kFold) {
          a = fold16(a);
          b = fold16(b);
        }
        auto bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        for (; bits != 0; bits &= bits - 1) {
          const size_t at = p + static_cast<size_t>(__builtin_ctz(bits));
          if (same<kFold>(h.data() + at + 1, n_.data() + 1, k - 2)) return true;
        }
      }
    }
#endif
    for (; p < starts; ++p) {
      const char c = kFold ? fold(h[p]) : h[p];
      if (c == n_.front() && same<kFold>(h.data() + p + 1, n_.data() + 1, k - 1)) return true;
    }
    return false;
  }
#if defined(__SSE2__)
  // fold() of sixteen bytes; bytes of 0x80 and above compare as negative and stay.
  static __m128i fold16(__m128i a) {
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(a, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(a, _mm_set1_epi8('Z' + 1)));
    return _mm_or_si128(a, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  }
#endif

 private:
  std::string n_;
};

}  // namespace ostrel::engine::detail

namespace ostrel::engine {

// ---- The shapes of the Retriever's steps ------------------------------------------------------

// A source directory as loaded: its slot (list, facts, places) under its path.
struct Retriever::DirView {
  std::string dir;
  EntriesSlot slot;
};

// Similarity of each entry of a pool by its place; has[i] == 0: no vector.
struct Retriever::PoolSims {
  std::vector<double> sim;
  std::vector<char> has;
};

// An entry's vector for the similarity kernel: a cache row with its inverse norm, or a
// fresh vector (inv null).
struct Retriever::SimInput {
  std::span<const float> vec;
  const float* inv = nullptr;
};

// Ids whose similarity a query raises: near and far in the fact graph, naming its files.
struct Retriever::Boosts {
  std::set<std::string> near, far, files;
};

// A ranked head of the pool and the similarity each id had in it.
struct Retriever::PoolRanking {
  Ranked pool;
  std::function<double(const std::string&)> sem_of;  // null: no ranking made
};

namespace detail {

// ---- What a slot keeps of its list
// ----------------------------------------------------------------

// What places_of and rows_of keep, made without touching a view (they may be made side by
// side); make_rows when fresh_rows says the slot's rows do not serve cache.
std::shared_ptr<const IdPlaces> make_places(const FactsList& facts);
bool fresh_rows(const EntriesSlot& slot, const embedbank::EmbedCachePtr& cache);
std::shared_ptr<const RowPlaces> make_rows(const EntriesSlot& slot,
                                           const embedbank::EmbedCachePtr& cache);
// What was worked out for prev's places (ids, rows) carried over to out's list: from[k] is
// the place in prev's list of out's entry at place k, or kNoPlace.
void carry_places(const EntriesSlot& prev, const std::vector<uint32_t>& from, EntriesSlot* out);
// The row of id in cache, or kNoPlace.
uint32_t row_in(const embedbank::EmbedCache& cache, std::string_view id);

}  // namespace detail

template <class Input>
std::vector<double> Retriever::sims_of(std::span<const float> q, size_t n, size_t work,
                                       const Input& input) {
  const double qn = std::sqrt(scoring::dot_f32(q, q));
  std::vector<double> sims(n, 0.0);
  auto run = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const SimInput x = input(i);
      // A vector of another length (an older embedding model) scores 0 until re-embedded.
      if (!(qn > 0.0) || x.vec.size() != q.size()) continue;
      const double sim =
          x.inv ? scoring::dot_f32(x.vec, q) * *x.inv / qn : scoring::cosine(x.vec, q);
      sims[i] = sim > 0.0 ? sim : 0.0;  // NaN gives 0.0
    }
  };
  // A store of more than 4 MB of rows is read by a few threads: a core streams them at
  // about a fifth of a millisecond per 4 MB, and waking a worker costs far less.
  constexpr size_t kWorkPerThread = size_t{1} << 20;
  const size_t parts = std::clamp<size_t>(work / kWorkPerThread, 1, detail::kSimThreads);
  parallel::split(n, parts, run);
  return sims;
}

}  // namespace ostrel::engine
