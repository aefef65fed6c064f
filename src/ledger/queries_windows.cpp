// Step windows: the events at and near chosen steps, and their trajectory block.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

// Saturation bounds: sums, differences and parsed digit runs that would overflow int64_t clamp to
// one of these instead of wrapping.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Adding b can only overflow in b's direction, so b's sign picks the bound; e.g. sat_add(kMax - 1,
// 5) gives kMax.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
// Subtracting a positive b can only go below kMin and a negative b only above kMax; e.g.
// sat_sub(kMin + 2, 10) gives kMin.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kMin : kMax;
  return r;
}

// Decimal digits (ASCII) as an integer, clamped to kMax.
int64_t parse_digits(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    // The only caller passes regex groups of [0-9]+, so every char is a digit. Once the value
    // overflows, the result is kMax: "99999999999999999999" gives kMax.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return kMax;
  }
  return v;
}

// Python's items[:n] with n possibly negative.
EventList head_slice(EventList items, std::optional<int64_t> n) {
  if (!n) return items;
  const int64_t size = static_cast<int64_t>(items.size());
  // A negative n drops -n items from the end. With size 5: n = -2 keeps 3, n = -9 clamps to -5 and
  // keeps 0, and n = 7 keeps all 5.
  int64_t keep = *n >= 0 ? std::min(*n, size) : std::max<int64_t>(0, size + std::max(*n, -size));
  items.resize(static_cast<size_t>(keep));
  return items;
}

}  // namespace

QueryResult step_window(std::string_view mem_dir, const std::vector<int64_t>& anchors,
                        int64_t radius, std::optional<int64_t> cap) {
  // With no anchors the ledger is never read: the coverage is {"n": 0} and the view is null.
  if (anchors.empty()) return QueryResult{{}, Json{{"n", 0}}, nullptr};
  const std::shared_ptr<const RecordTable> rows = record_table(mem_dir);
  QueryResult q{{}, coverage_of(*rows->view), rows->view};
  // The wanted steps as merged closed intervals: a huge radius from a request costs
  // nothing, where a set of every wanted step would not fit in memory.
  std::vector<std::pair<int64_t, int64_t>> spans;
  // A negative radius leaves spans empty, so no step is wanted and only the coverage and view come
  // back. The Json overload relies on this.
  if (radius >= 0) {
    // Saturating ends let a radius near kMax widen an anchor without wrapping around.
    for (int64_t a : anchors) spans.emplace_back(sat_sub(a, radius), sat_add(a, radius));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& s : spans) {
    // Overlapping spans and spans that share an endpoint merge: [1,3] and [3,6] become [1,6].
    // [1,3] and [4,6] stay apart.
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  auto wanted = [&merged](int64_t step) {
    // This finds the first span starting after step; the span before it is the only one that can
    // hold step. With [1,6],[10,12], step 8 lands after [1,6] and fails, and step 11 lands in
    // [10,12].
    auto it = std::upper_bound(merged.begin(), merged.end(), step,
                               [](int64_t v, const auto& span) { return v < span.first; });
    return it != merged.begin() && step <= std::prev(it)->second;
  };
  std::vector<const RecordRow*> kept;
  for (const RecordRow* r : record_rows(*rows, false))
    if (r->step_int && wanted(r->step_key)) kept.push_back(r);
  // The sort is stable, so events sharing a step keep their ledger order.
  std::stable_sort(kept.begin(), kept.end(), [](const RecordRow* a, const RecordRow* b) {
    return a->step_key < b->step_key;
  });
  EventList events;
  for (const RecordRow* r : kept) events.push_back(&r->rec->json());
  // The cap is applied after sorting, so it keeps the lowest steps.
  q.events = head_slice(std::move(events), cap);
  return q;
}

QueryResult step_window(std::string_view mem_dir, const Json& anchors, int64_t radius,
                        std::optional<int64_t> cap) {
  if (!json::truthy(anchors)) return QueryResult{{}, Json{{"n", 0}}, nullptr};
  std::vector<int64_t> ints;
  bool any = false;
  // Only integer anchors count. Unsigned values past int64_t clamp to kMax; floats, strings and
  // other kinds are skipped.
  auto take = [&ints](const Json& a) {
    if (a.is_number_unsigned()) {
      uint64_t u = a.get<uint64_t>();
      ints.push_back(u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u));
    } else if (a.is_number_integer()) {
      ints.push_back(a.get<int64_t>());
    }
  };
  if (anchors.is_array()) {
    any = !anchors.empty();
    for (const Json& a : anchors) take(a);
  }
  // Anchors that are not an array, or an empty array, return the same empty result as no anchors.
  if (!any) return QueryResult{{}, Json{{"n", 0}}, nullptr};
  // An array that holds no integer still reads the ledger: radius -1 selects no step, leaving only
  // coverage and view.
  if (ints.empty()) {
    // Read like any window: the coverage still describes the ledger.
    QueryResult q = step_window(mem_dir, std::vector<int64_t>{0}, -1, cap);
    return q;
  }
  return step_window(mem_dir, ints, radius, cap);
}

std::string render_step_window(const EventList& events, std::optional<int64_t> body_chars) {
  if (events.empty()) return {};
  std::string out = "## Trajectory window (exact turns, in order, around the relevant steps)";
  for (const Json* ep : events) {
    const Json& e = *ep;
    const Json* step = json::find(e, "step");
    out += "\n";
    out += (step && !step->is_null()) ? "[step " + json::py_str(*step) + "]" : "[event]";
    const Json* ev = json::find(e, "ev");
    out += " " + (ev ? json::py_str(*ev) : std::string("None")) + ": " + event_subject(e);
    const Json* ok = json::find(e, "ok");
    // An event counts as failed only when ok is a boolean false; a missing or non-boolean ok gets
    // no tag.
    const bool failed = ok && ok->is_boolean() && !ok->get<bool>();
    if (ok && ok->is_boolean()) out += failed ? " [FAILED]" : " [ok]";
    // The body is the first non-empty of new, result and old, and continuation lines are indented
    // under the arrow.
    std::string body = field_text(e, "new");
    if (body.empty()) body = field_text(e, "result");
    if (body.empty()) body = field_text(e, "old");
    if (!body.empty()) out += "\n    → " + text::replace(cut(body, body_chars), "\n", "\n      ");
    std::string obs = failed ? field_text(e, "obs") : std::string();
    // obs is shown only for failed events, and is skipped when its first 80 characters already
    // appear in the body.
    if (!obs.empty() && (body.empty() || body.find(text::cp_head(obs, 80)) == std::string::npos))
      out += "\n    ✗ " + text::replace(text::cp_head(obs, 400), "\n", " ");
  }
  return out;
}

std::optional<std::vector<int64_t>> parse_step_range(std::string_view text) {
  // This accepts "12" or "12-15", with optional blanks around each part.
  static const Regex re(R"(^\s*([0-9]+)\s*(?:-\s*([0-9]+))?\s*$)");
  std::optional<Match> m = re.match(text);
  if (!m) return std::nullopt;
  int64_t a = parse_digits(m->group(1));
  int64_t b = m->matched(2) ? parse_digits(m->group(2)) : a;
  if (b < a) std::swap(a, b);
  // At most 25 steps are returned: "10-100" gives 10 through 34.
  b = std::min(b, sat_add(a, 24));
  std::vector<int64_t> steps;
  // The loop stops on s == b rather than testing s <= b, so a range ending at kMax never
  // increments past it.
  for (int64_t s = a;; ++s) {
    steps.push_back(s);
    if (s == b) break;
  }
  return steps;
}

int64_t request_count(const Json& v, int64_t fallback) {
  int64_t n = fallback;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    n = u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN keeps the fallback, floored at 0.
    if (std::isnan(d)) return std::max<int64_t>(fallback, 0);
    // 2^63 is exactly representable; anything at or past it saturates.
    n = d >= 9223372036854775808.0 ? kMax : d <= 0 ? 0 : static_cast<int64_t>(d);
  } else if (v.is_string()) {
    // A string that does not parse leaves the fallback in place.
    if (std::optional<int64_t> t = text::py_int_saturated(v.get_ref<const std::string&>())) n = *t;
  }
  // Negative counts become 0.
  return std::max<int64_t>(n, 0);
}

}  // namespace ostrel::eventbook
