/*
 * Cleans and checks candidate memories before they are stored. clean_candidates runs each one
 * through coerce_candidate, completes its provenance and turns a session-gist item into a dated
 * episodic summary. step_span and episodic_recurrence are read by the store's duplicate and
 * same-subject checks and by reconciliation, so they decide whether two memories count as one. The
 * day helpers take the calendar day from a time's own wall-clock fields, which day_number turns
 * into comparable day counts.
 */
#include "engine/ingest_rules.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "core/timeutil.hpp"

namespace ostrel::ingest {

namespace {

// A JSON list holding only the text items of v (anything else in v is dropped).
Json text_list(const Json& v) {
  Json out = Json::array();
  // A value that is not a list yields an empty list.
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    if (item.is_string()) out.push_back(item);
  }
  return out;
}

// A relation edge derivation can take: an object whose src, rel and dst are texts or
// null; nullopt for anything else.
std::optional<Json> usable_relation(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  for (const char* key : {"src", "rel", "dst"}) {
    const Json* v = json::find(r, key);
    // A null or absent key passes; only a present value that is not text rejects the relation.
    if (v != nullptr && !v->is_null() && !v->is_string()) return std::nullopt;
  }
  return r;
}

// Python's int() of one date part; nullopt too when it is far outside any date.
std::optional<int> small_int(std::string_view s) {
  const std::optional<int64_t> v = text::py_int(s);
  // The bounds keep the value within int before the cast; any part this large fails the date
  // checks anyway.
  if (!v || *v < -999999999 || *v > 999999999) return std::nullopt;
  return static_cast<int>(*v);
}

// Days since 1970-01-01 of a "Y-M-D" text that names a real date (years 1 to 9999).
std::optional<int64_t> day_number(std::string_view s) {
  std::vector<std::string> parts = text::split(s, "-");
  // A leading minus sign adds a part, so "-5-1-1" splits into four parts and fails.
  if (parts.size() != 3) return std::nullopt;
  std::optional<int> y = small_int(parts[0]), m = small_int(parts[1]), d = small_int(parts[2]);
  if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 ||
      *d > timeutil::days_in_month(*y, *m)) {
    return std::nullopt;
  }
  timeutil::Civil c;
  c.year = *y;
  c.month = *m;
  c.day = *d;
  return static_cast<int64_t>(timeutil::from_civil(c)) / 86400;
}

// Reads a run of ASCII digits, which step_span guarantees. The check runs before each step so
// v*10+9 never overflows, and a longer run returns the int64 maximum instead of wrapping.
int64_t saturating_number(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10)
      return std::numeric_limits<int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string mark_goal(std::string_view transcript, std::string_view goal) {
  if (transcript.empty() || text::strip(goal).empty()) return std::string(transcript);
  // An already marked transcript is returned as is, so marking twice adds no second line.
  if (text::lstrip(transcript).substr(0, 6) == "[task]") return std::string(transcript);
  std::string words = text::join(text::split(goal), " ");
  std::string out = "[task] The agent in this session is working on: ";
  out += text::cp_head(words, kGoalMaxChars);
  out += "\n";
  out += transcript;
  return out;
}

bool coerce_candidate(Json& cand, Origin origin) {
  if (!cand.is_object()) return false;
  for (const char* key : {"text", "type", "subject", "supersedes"}) {
    const Json* v = json::find(cand, key);
    // A wrong-typed key is erased rather than converted; null is left in place.
    if (v != nullptr && !v->is_null() && !v->is_string()) cand.erase(key);
  }
  if (const Json* v = json::find(cand, "provenance"); v != nullptr && !v->is_object()) {
    cand.erase("provenance");
  }
  for (const char* key : {"tags", "files"}) {
    const Json* v = json::find(cand, key);
    // A present tags or files value that is not a list becomes an empty list.
    if (v != nullptr && !v->is_null()) cand[key] = text_list(*v);
  }
  if (const Json* v = json::find(cand, "relations"); v != nullptr && !v->is_null()) {
    Json kept = Json::array();
    if (v->is_array()) {
      for (const Json& r : *v) {
        if (auto ok = usable_relation(r)) kept.push_back(std::move(*ok));
      }
    }
    // Relations that are not a list become an empty list, and unusable items are dropped.
    cand["relations"] = std::move(kept);
  }
  // Applied after coercion, so a model candidate never keeps either key, whatever its shape.
  if (origin == Origin::kModel) {
    cand.erase("supersedes");
    cand.erase("provenance");
  }
  return true;
}

Json clean_candidates(Json candidates, const CleanContext& ctx) {
  Json out = Json::array();
  if (!candidates.is_array()) return out;
  // Computed once, so every summary of the call carries the same day.
  const std::string day = day_text(ctx.now);
  // One session summary per call, the last: each window of a long turn sums up its own
  // stretch, and stored one after another they only retire each other, while a replay
  // (whose earlier summaries are retired, so no longer duplicates) would store them all
  // again.
  std::optional<size_t> summary_at;
  for (Json& c : candidates) {
    if (!coerce_candidate(c, Origin::kCaller)) continue;
    if (text::strip(json::get_str(c, "text")).empty()) continue;

    const Json* given = json::find(c, "provenance");
    // An empty or false-like provenance is replaced, not filled.
    Json prov = given != nullptr && json::truthy(*given) ? *given : Json{{"source", "auto-local"}};
    auto fill = [&prov](const char* key, const Json& value) {
      // Never overwrites: keys the candidate already carries win over the context.
      if (json::find(prov, key) == nullptr) prov[key] = value;
    };
    if (json::truthy(ctx.source_ref)) fill("steps", json::py_str(ctx.source_ref));
    if (!ctx.ws.empty()) fill("channel", ctx.ws);
    fill("domain", ctx.domain);
    if (ctx.model) fill("model", *ctx.model);
    if (ctx.extracted_here) fill("curator", LOCAL_EXTRACTOR);
    c["provenance"] = std::move(prov);

    // Matched after stripping and lower-casing, so " Session-Gist " counts too.
    if (text::lower(text::strip(json::get_str(c, "subject"))) == "session-gist") {
      const std::string body(text::strip(json::get_str(c, "text")));
      if (body.find('<') != std::string::npos || text::cp_len(body) < 20) continue;
      c["subject"] = "session:" + (ctx.ws.empty() ? std::string("na") : ctx.ws) + ":" + day;
      c["type"] = "episodic";
      Json tags = text_list(c.value("tags", Json()));
      bool has = false;
      for (const Json& t : tags) has = has || t == "session-summary";
      if (!has) tags.push_back("session-summary");
      c["tags"] = std::move(tags);
      // For out = [A, S1, B], a second summary S2 erases S1, giving [A, B]. summary_at then
      // becomes 2, S2's index once pushed.
      if (summary_at) out.erase(*summary_at);
      summary_at = out.size();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::pair<int64_t, int64_t>> step_span(const Json& record) {
  const Json* prov = json::find(record, "provenance");
  const Json* steps = prov != nullptr && prov->is_object() ? json::find(*prov, "steps") : nullptr;
  if (steps == nullptr || !json::truthy(*steps)) return std::nullopt;
  const std::string t = json::py_str(*steps);
  std::vector<int64_t> nums;
  // Scanning stops after two digit runs: "12-7" gives 12 and 7, hence the span (7, 12); a single
  // run "5" gives (5, 5).
  for (size_t i = 0; i < t.size() && nums.size() < 2;) {
    if (t[i] < '0' || t[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    // An overlong run saturates rather than overflowing.
    nums.push_back(saturating_number(std::string_view(t).substr(i, j - i)));
    i = j;
  }
  if (nums.empty()) return std::nullopt;
  const int64_t a = nums.front(), b = nums.back();
  return std::make_pair(std::min(a, b), std::max(a, b));
}

bool episodic_recurrence(const Json& cand, const Json& entry, const scoring::DateTime& now) {
  if (json::get_str(cand, "type") != "episodic" || json::get_str(entry, "type") != "episodic") {
    return false;
  }
  std::string stamp = json::get_str(entry, "valid_from");
  if (stamp.empty()) stamp = json::get_str(entry, "created_at");
  // The first ten characters, the date part of an ISO stamp; a shorter stamp fails day_number.
  const std::string day(text::cp_head(stamp, 10));
  if (day.empty()) return false;
  std::optional<int64_t> then = day_number(day);
  std::optional<int64_t> today = day_number(day_text(now));
  if (!then || !today) return false;
  // Strictly more than two days: an entry three days away recurs, one two days away does not.
  return std::llabs(*then - *today) > 2;
}

double floor_seconds(int64_t us) {
  int64_t s = us / 1000000;
  // Division truncates toward zero, so negative counts need a step down: -1500000 gives -1 and
  // remainder -500000, hence -2.
  if (us % 1000000 < 0) --s;
  return static_cast<double>(s);
}

double wall_seconds(const scoring::DateTime& t) { return floor_seconds(t.wall_us); }

std::string day_text(const scoring::DateTime& t) {
  // Formatting the wall-clock seconds as UTC prints the day in the time's own offset.
  return timeutil::format_utc(wall_seconds(t), "%Y-%m-%d");
}

}  // namespace ostrel::ingest
