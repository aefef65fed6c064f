// Relevant events: the steps a question names and the events sharing its rarest terms.
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/recall.hpp"
#include "ledger/recall_internal.hpp"
#include "stores/factweb.hpp"

namespace ostrel::eventbook {

namespace recall_detail {

std::vector<std::string> file_fragments(std::string_view q) {
  static const Regex re(R"([\w/.-]{3,}\.\w{1,4})");
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < 4) {
    std::optional<Match> m = re.search(q, pos);
    if (!m) break;
    out.emplace_back(m->group());
    // Matches are at least 5 characters long, so the search always moves on.
    pos = m->end();
  }
  return out;
}

bool path_has_fragment(const Json& ev, const std::vector<std::string>& frags) {
  if (frags.empty()) return false;
  const Json* p = json::find(ev, "path");
  if (!p || !json::truthy(*p)) return false;
  std::string scratch;
  std::string_view path;
  if (p->is_string()) {
    path = p->get_ref<const std::string&>();
  } else {
    scratch = json::py_str(*p);
    path = scratch;
  }
  for (const std::string& f : frags)
    if (path.find(f) != std::string_view::npos) return true;
  return false;
}

std::unordered_map<std::string, int64_t> folded_tid_index(const EventList& events) {
  std::unordered_map<std::string, int64_t> out;
  out.reserve(events.size());
  for (const Json* e : events) {
    std::optional<int64_t> step = event_step(*e);
    if (!step) continue;
    std::string tid = field_text(*e, "tid");
    if (tid.empty()) continue;
    out[factweb::norm(tid)] = *step;
  }
  return out;
}

std::string_view str_field(const Json& ev, std::string_view key) {
  const Json* v = json::find(ev, key);
  if (!v || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

}  // namespace recall_detail

QueryResult relevant_events(std::string_view mem_dir, std::string_view q, int64_t k) {
  QueryArgs args;
  args.limit = 4000;
  args.drop_scaffold = true;
  QueryResult r = query(mem_dir, args);
  const std::set<std::string> qterms = terms(q);
  if (qterms.empty() || r.events.empty()) {
    r.events.clear();
    return r;
  }

  std::unordered_set<int64_t> pinned_steps;
  for (int64_t n : step_nums(q)) {
    pinned_steps.insert(n);
    int64_t next;
    if (!__builtin_add_overflow(n, 1, &next)) pinned_steps.insert(next);
  }
  std::unordered_set<int64_t> taken;
  EventList pinned;
  if (!pinned_steps.empty()) {
    for (const Json* e : r.events) {
      std::optional<int64_t> s = event_step(*e);
      if (s && pinned_steps.count(*s) && taken.insert(*s).second) pinned.push_back(e);
    }
    std::stable_sort(pinned.begin(), pinned.end(),
                     [](const Json* a, const Json* b) { return step_key(*a) < step_key(*b); });
  }

  // Only the question's terms are ever weighed, so only their frequencies are counted.
  std::unordered_map<std::string_view, int64_t> df;
  for (const std::string& t : qterms) df.emplace(t, 0);
  std::vector<std::vector<std::string_view>> shared(r.events.size());
  for (size_t i = 0; i < r.events.size(); ++i) {
    const Json& e = *r.events[i];
    std::string txt;
    bool first = true;
    for (std::string_view key : {"cmd", "path", "symbol", "new", "old", "result"}) {
      if (!first) txt += ' ';
      txt += field_text(e, key);
      first = false;
    }
    for (const std::string& t : terms(txt)) {
      auto it = df.find(t);
      if (it == df.end()) continue;
      ++it->second;
      shared[i].push_back(it->first);  // sorted, as terms() is
    }
  }
  const double n = static_cast<double>(r.events.size());

  struct Ranked {
    const Json* event;
    double score;
    std::string_view at;
  };
  std::vector<Ranked> ranked;
  for (size_t i = 0; i < r.events.size(); ++i) {
    const Json& e = *r.events[i];
    std::optional<int64_t> s = event_step(e);
    if (s && taken.count(*s)) continue;
    double score = 0.0;
    for (std::string_view t : shared[i]) score += std::log(1.0 + n / static_cast<double>(df[t]));
    if (score > 0.0) ranked.push_back({&e, score, recall_detail::str_field(e, "at")});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.at > b.at;
  });

  EventList out = std::move(pinned);
  const size_t keep = static_cast<size_t>(std::max<int64_t>(k, 0));
  for (size_t i = 0; i < ranked.size() && i < keep; ++i) out.push_back(ranked[i].event);
  r.events = std::move(out);
  return r;
}

}  // namespace ostrel::eventbook
