#include "engine/salience.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/json.hpp"
#include "core/text.hpp"

namespace ostrel::engine::salience {

namespace {

constexpr double kNegligibleDecay = 1e-6;
constexpr double kBoostPerUse = 0.05;
constexpr double kBoostCap = 0.35;

}  // namespace

std::optional<double> number(const Json* v, double fallback) {
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string s(text::strip(v->get_ref<const std::string&>()));
    char* end = nullptr;
    const double x = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return x;
  }
  return std::nullopt;
}

std::optional<double> finite_of(const Json& e) {
  const std::optional<double> s = number(json::find(e, "salience"), 0.5);
  if (!s || !std::isfinite(*s)) return std::nullopt;
  return s;
}

bool pinned(const Json& e) {
  const Json* p = json::find(e, "pinned");
  return p != nullptr && json::truthy(*p);
}

std::string entry_time(const Json& e) {
  std::string t = json::get_str(e, "valid_from");
  return t.empty() ? json::get_str(e, "created_at") : t;
}

scoring::RankKey rank_of(const Json& e) {
  return scoring::RankKey{pinned(e) ? 1 : 0, finite_of(e).value_or(0.5), entry_time(e)};
}

double decayed(const Json& e, double s, const scoring::DateTime& now) {
  std::string since = json::get_str(e, "_salience_at");
  if (since.empty()) since = entry_time(e);
  const double elapsed = scoring::age_days_text(since, now);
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
  const double reinforce =
      std::min(static_cast<double>(uses) * kBoostPerUse, kBoostCap) * (0.5 + 0.5 * recency);
  return std::max(0.0, std::min(1.0, fresh + reinforce));
}

}  // namespace ostrel::engine::salience
