// The one reading of an entry's salience and pin.
#include "stores/entrylog_salience.hpp"

#include <cmath>

#include "core/json.hpp"

namespace ostrel::entrylog {

std::optional<double> salience_number(const Json* v, double fallback) {
  if (v == nullptr) return fallback;
  return json::py_float(*v);
}

std::optional<double> finite_salience(const Json& e) {
  // An absent salience counts as 0.5. Numeric text such as "0.7" passes, while an infinite or NaN
  // reading becomes nullopt like a non-number.
  const std::optional<double> s = salience_number(json::find(e, "salience"), 0.5);
  if (!s || !std::isfinite(*s)) return std::nullopt;
  return s;
}

std::string entry_time(const Json& e) {
  std::string t = json::get_str(e, "valid_from");
  if (t.empty()) t = json::get_str(e, "created_at");
  return t;
}

bool is_pinned(const Json& e) {
  const Json* p = json::find(e, "pinned");
  return p != nullptr && json::truthy(*p);
}

}  // namespace ostrel::entrylog
