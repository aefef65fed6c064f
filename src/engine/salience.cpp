/*
 * Computes how an entry's salience changes with time and use. decayed halves s once per half-life
 * of the entry's type, counting from "_salience_at" or else the entry's own time. with_owed_decay
 * applies that at the current clock but keeps s when the change is under a millionth. rescored
 * adds to the decayed value a capped reward for recent uses, weighted by how recent last_used is,
 * and holds the sum to [0, 1].
 */
#include "engine/salience.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/json.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::engine::salience {

namespace {

constexpr double kNegligibleDecay = 1e-6;
constexpr double kBoostPerUse = 0.05;
constexpr double kBoostCap = 0.35;

}  // namespace

double decayed(const Json& e, double s, const scoring::DateTime& now) {
  std::string since = json::get_str(e, "_salience_at");
  if (since.empty()) since = entrylog::entry_time(e);
  const double elapsed = scoring::age_days_text(since, now);
  // Example: s 0.8, ten days since the last write, a half-life of 20 days: 0.8 × 0.5^0.5 ≈ 0.566.
  return s * std::pow(0.5, elapsed / scoring::type_halflife_days(json::get_str(e, "type")));
}

double with_owed_decay(const Json& e, double s) {
  const double d = decayed(e, s, scoring::now_dt());
  return std::fabs(s - d) < kNegligibleDecay ? s : d;
}

double rescored(const Json& e, double old, const scoring::DateTime& now) {
  // The stored value already carries the decay up to its last write, so only the time
  // since then decays it further.
  const double fresh = decayed(e, old, now);
  const int64_t uses = std::max<int64_t>(json::get_int(e, "_uses_recent", 0), 0);
  const std::string last_used = json::get_str(e, "last_used");
  const double recency = last_used.empty() ? 0.0 : scoring::recency_score(Json(last_used), now);
  // Example: 10 recent uses give 0.5, capped at 0.35; recency 1 keeps all 0.35, recency 0 halves
  // it to 0.175; negative use counts were clamped to 0.
  const double reinforce =
      std::min(static_cast<double>(uses) * kBoostPerUse, kBoostCap) * (0.5 + 0.5 * recency);
  return std::max(0.0, std::min(1.0, fresh + reinforce));
}

}  // namespace ostrel::engine::salience
