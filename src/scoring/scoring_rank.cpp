// Hybrid score, ranking, the query-free sort key and diversification by source.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/json.hpp"
#include "scoring/scoring.hpp"
#include "scoring/scoring_internal.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::scoring {
namespace {

// Returns e itself so the call can wrap an argument in place. The message names the calling
// function.
const Json& require_object(const Json& e, const char* what) {
  if (!e.is_object()) throw std::invalid_argument(std::string(what) + ": entry is not an object");
  return e;
}

// recency for an instant; age and power as the score defines them.
double recency_at(int64_t time_us, int64_t now_us, double half_life_days) {
  // Age is in days. A time in the future is clamped to age 0, so recency is 1.
  double age = static_cast<double>(now_us - time_us) / 1e6 / 86400.0;
  if (age < 0.0) age = 0.0;
  // Halves once per half-life: age 7 with half-life 7 gives 0.5, age 14 gives 0.25. The 1e-6 floor
  // keeps a zero or negative half-life from dividing by zero.
  return std::pow(0.5, age / std::max(half_life_days, 0.000001));
}

// The salience the hybrid score reads: 0.5 absent, 0.0 null or false-like. Its own rule,
// not entrylog::salience_number's: text, even numeric, is refused.
double score_salience(const Json& e) {
  const Json* s = json::find(e, "salience");
  if (s == nullptr) return 0.5;
  if (!json::truthy(*s)) return 0.0;
  // true gives 1.0; false is false-like and already returned 0.0. Numbers pass through unclamped,
  // so values outside 0..1 reach the score as they are.
  if (s->is_number() || s->is_boolean()) return s->is_boolean() ? 1.0 : s->get<double>();
  throw std::invalid_argument("salience is not a number: " + json::dumps(*s));
}

// Non-text or missing types get the neutral prior 0.5.
double entry_prior(const Json& e) {
  const Json* t = json::find(e, "type");
  return t != nullptr && t->is_string() ? type_prior(t->get_ref<const std::string&>()) : 0.5;
}

// A weighted sum of the four signals. Pinned entries get PINNED_BOOST on top.
double combine(const Weights& w, double semantic, double rec, double sal, double prior,
               bool pinned) {
  double score = w.semantic * semantic + w.recency * rec + w.salience * sal + w.type_prior * prior;
  if (pinned) score += PINNED_BOOST;
  return score;
}

// Only now is checked. Entry times without an offset are compared as if their wall time were UTC
// (see instant_us).
void require_aware(const DateTime& now) {
  if (!now.aware()) {
    throw std::invalid_argument("can't compare a time without an offset with one that has one");
  }
}

// Best first, NaN last; equal scores keep their order under a stable sort.
struct Better {
  // NaN is never better than anything, and any number beats NaN. This keeps the ordering strict
  // and weak, which std::stable_sort needs.
  bool operator()(const RankedPair& a, const RankedPair& b) const {
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score > b.score;
  }
};

// A source key that keeps values of different JSON types apart.
std::string source_key(const Json& v) {
  // Text "1" becomes "s1" while the number 1 becomes "j1", so the two stay in different buckets.
  return v.is_string() ? "s" + v.get<std::string>() : "j" + json::dumps(v);
}

}  // namespace

const Json& entry_ref(const Json* p) {
  if (p == nullptr) throw std::invalid_argument("ranked pair without an entry");
  return *p;
}

// An empty or otherwise false-like valid_from falls through to created_at.
const Json* entry_time(const Json& e) {
  for (const char* key : {"valid_from", "created_at"}) {
    const Json* v = json::find(e, key);
    if (v != nullptr && json::truthy(*v)) return v;
  }
  return nullptr;
}

// A non-text or unparseable time gives 0.0 before now is even looked at. Without now, the current
// UTC time is used.
double recency_score(const Json& iso_ts, const std::optional<DateTime>& now,
                     double half_life_days) {
  std::optional<DateTime> t = parse_ts(iso_ts);
  if (!t) return 0.0;
  DateTime n = now ? *now : now_dt();
  require_aware(n);
  return recency_at(t->instant_us(), n.instant_us(), half_life_days);
}

double hybrid_score(const Json& entry, double semantic, const std::optional<DateTime>& now,
                    const Weights& w) {
  const Json& e = require_object(entry, "hybrid_score");
  const Json* ts = entry_time(e);
  // An entry with no usable time contributes no recency.
  double rec = ts == nullptr ? 0.0 : recency_score(*ts, now, RECENCY_HALFLIFE_DAYS);
  return combine(w, semantic, rec, score_salience(e), entry_prior(e), entrylog::is_pinned(e));
}

// Stores pointers into entries, so the caller's storage must outlive the view. Per-entry signals
// are read once, in build.
RankView::RankView(std::span<const Json> entries) {
  entries_.reserve(entries.size());
  for (const Json& e : entries) entries_.push_back(&e);
  build();
}

RankView::RankView(std::vector<const Json*> entries) : entries_(std::move(entries)) { build(); }

// Throws on a null pointer or a non-object entry. any_time_ records whether at least one time
// parsed, which decides whether rank must insist on an aware now.
void RankView::build() {
  rows_.reserve(entries_.size());
  for (const Json* ep : entries_) {
    const Json& e = require_object(entry_ref(ep), "RankView");
    Row row{0, score_salience(e), entry_prior(e), false, entrylog::is_pinned(e)};
    if (const Json* ts = entry_time(e)) {
      if (std::optional<DateTime> t = parse_ts(*ts)) {
        row.time_us = t->instant_us();
        row.has_time = true;
        any_time_ = true;
      }
    }
    rows_.push_back(row);
  }
}

std::vector<RankedPair> RankView::rank(std::span<const double> sims, const DateTime& now,
                                       const Weights& w) const {
  if (sims.size() != rows_.size()) {
    throw std::invalid_argument("RankView::rank: one similarity per entry is required");
  }
  // When no entry has a time, now's offset is never used, so a naive now is accepted.
  if (any_time_) require_aware(now);
  const int64_t now_us = now.instant_us();
  std::vector<RankedPair> out(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    double rec = r.has_time ? recency_at(r.time_us, now_us, RECENCY_HALFLIFE_DAYS) : 0.0;
    out[i] = RankedPair{entries_[i], combine(w, sims[i], rec, r.salience, r.prior, r.pinned)};
  }
  // Stable, so entries with equal scores keep their input order.
  std::stable_sort(out.begin(), out.end(), Better());
  return out;
}

namespace {

// An entry whose id is missing, not text, or not in the map gets similarity 0.
std::vector<RankedPair> rank_in_view(const RankView& view,
                                     const std::unordered_map<std::string, double>& semantic_by_id,
                                     const std::optional<DateTime>& now) {
  std::vector<double> sims(view.size(), 0.0);
  for (size_t i = 0; i < view.size(); ++i) {
    const Json* id = json::find(view.entry(i), "id");
    if (id == nullptr || !id->is_string()) continue;
    auto it = semantic_by_id.find(id->get_ref<const std::string&>());
    if (it != semantic_by_id.end()) sims[i] = it->second;
  }
  return view.rank(sims, now ? *now : now_dt());
}

}  // namespace

std::vector<RankedPair> rank_entries(std::span<const Json> entries,
                                     const std::unordered_map<std::string, double>& semantic_by_id,
                                     const std::optional<DateTime>& now) {
  return rank_in_view(RankView(entries), semantic_by_id, now);
}

std::vector<RankedPair> rank_entries(std::vector<const Json*> entries,
                                     const std::unordered_map<std::string, double>& semantic_by_id,
                                     const std::optional<DateTime>& now) {
  return rank_in_view(RankView(std::move(entries)), semantic_by_id, now);
}

// Ascending order where the greatest key is pinned first, then higher salience, then later time. A
// NaN salience sorts below every number.
bool operator<(const RankKey& a, const RankKey& b) {
  if (a.pinned != b.pinned) return a.pinned < b.pinned;
  double sa = std::isnan(a.salience) ? -INFINITY : a.salience;
  double sb = std::isnan(b.salience) ? -INFINITY : b.salience;
  if (sa != sb) return sa < sb;
  return a.time < b.time;
}

RankKey rank_key(const Json& entry) {
  const Json& e = require_object(entry, "rank_key");
  RankKey key;
  key.pinned = entrylog::is_pinned(e) ? 1 : 0;
  // An unreadable salience ranks as an unset one: one damaged entry must not stop a
  // consolidation pass.
  key.salience = entrylog::finite_salience(e).value_or(0.5);
  key.time = entrylog::entry_time(e);
  return key;
}

// Nothing is dropped. The first per_source entries of each source keep their places, and the rest
// are appended in their original order. With per_source 2, A1 A2 A3 B1 becomes A1 A2 B1 A3.
std::vector<RankedPair> diversify_ranked(std::span<const RankedPair> ranked, int per_source) {
  std::vector<RankedPair> kept;
  std::vector<RankedPair> overflow;
  std::unordered_map<std::string, int> counts;
  for (const RankedPair& p : ranked) {
    const Json& e = require_object(entry_ref(p.entry), "diversify_ranked");
    // Entries with no channel or session share the one bucket "s"; source_key can only produce "s"
    // from empty text, which is false-like and never reaches it.
    std::string src = "s";
    if (const Json* prov = json::find(e, "provenance"); prov != nullptr && json::truthy(*prov)) {
      if (!prov->is_object()) throw std::invalid_argument("provenance is not an object");
      // channel takes precedence; session is only used when channel is absent or false-like.
      for (const char* key : {"channel", "session"}) {
        const Json* v = json::find(*prov, key);
        if (v != nullptr && json::truthy(*v)) {
          src = source_key(*v);
          break;
        }
      }
    }
    // operator[] starts a new source at 0.
    int& n = counts[src];
    if (n < per_source) {
      kept.push_back(p);
      ++n;
    } else {
      overflow.push_back(p);
    }
  }
  kept.insert(kept.end(), overflow.begin(), overflow.end());
  return kept;
}

}  // namespace ostrel::scoring
