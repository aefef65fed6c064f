// Relevant events: the steps a question names and the events sharing its rarest terms.
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/recall.hpp"
#include "ledger/recall_internal.hpp"
#include "stores/factweb.hpp"

namespace ostrel::eventbook {

namespace recall_detail {

namespace {

bool is_path_cp(char32_t c) { return c == U'/' || c == U'.' || c == U'-' || text::is_word(c); }

// The leftmost match of "[\w/.-]{3,}\.\w{1,4}" in s[pos, end), where [pos, end) is all
// path characters: greedy, so it runs to the last dot that has three code points before
// it and a word character after it. Returns its end, or npos.
size_t fragment_end(std::string_view s, size_t pos, size_t end) {
  size_t i = pos, cps = 0, best = std::string_view::npos;
  while (i < end) {
    const size_t at = i;
    const char32_t c = text::next_cp(s, &i);
    if (c == U'.' && cps >= 3 && i < end) {
      size_t k = i;
      if (text::is_word(text::next_cp(s, &k))) best = at;
    }
    ++cps;
  }
  if (best == std::string_view::npos) return best;
  size_t j = best + 1;
  for (int taken = 0; taken < 4 && j < end; ++taken) {
    size_t k = j;
    if (!text::is_word(text::next_cp(s, &k))) break;
    j = k;
  }
  return j;
}

}  // namespace

// Scans one maximal run of path characters at a time, so a long question costs time in
// proportion to its length.
std::vector<std::string> file_fragments(std::string_view q) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < q.size() && out.size() < 4) {
    size_t next = pos;
    if (!is_path_cp(text::next_cp(q, &next))) {
      pos = next;
      continue;
    }
    size_t end = next;
    while (end < q.size()) {
      size_t k = end;
      if (!is_path_cp(text::next_cp(q, &k))) break;
      end = k;
    }
    const size_t stop = fragment_end(q, pos, end);
    if (stop == std::string_view::npos) {
      pos = end;
      continue;
    }
    out.emplace_back(q.substr(pos, stop - pos));
    pos = stop;
  }
  return out;
}

std::string_view str_field(const Json& ev, std::string_view key) {
  const Json* v = json::find(ev, key);
  if (!v || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

}  // namespace recall_detail

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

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

  // Only the question's terms are ever weighed, so only their frequencies are counted,
  // scanning each field for runs of term characters as terms() does.
  const std::vector<std::string> qlist(qterms.begin(), qterms.end());  // code-point order
  std::unordered_map<std::string_view, uint32_t> qindex;
  for (uint32_t i = 0; i < qlist.size(); ++i) qindex.emplace(qlist[i], i);
  std::vector<int64_t> df(qlist.size(), 0);
  std::vector<std::vector<uint32_t>> shared(r.events.size());
  std::string scratch, lowered, run;
  for (size_t i = 0; i < r.events.size(); ++i) {
    const EventFields row = event_fields(*r.events[i]);
    std::vector<uint32_t>& hits = shared[i];
    auto take = [&](std::string_view s) {
      recall_detail::for_each_term(s, &run, [&](std::string_view term) {
        auto it = qindex.find(term);
        if (it != qindex.end() && std::find(hits.begin(), hits.end(), it->second) == hits.end())
          hits.push_back(it->second);
      });
    };
    for (const Json* v : {row.cmd, row.path, row.symbol, row.new_, row.old, row.result}) {
      std::string_view t = text_of(v, &scratch);
      if (is_ascii(t)) {
        take(t);
      } else {
        lowered = text::lower(t);
        take(lowered);
      }
    }
    std::sort(hits.begin(), hits.end());
    for (uint32_t h : hits) ++df[h];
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
    for (uint32_t t : shared[i]) score += std::log(1.0 + n / static_cast<double>(df[t]));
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
