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

constexpr int64_t kRelevantWindow = 4000;
// The index covers at most this many windows of rows before it is rebuilt from the
// current window: a grown ledger's index adds the new rows, so old ones pile up.
constexpr size_t kIndexedRelevantWindows = 3;

// Rows holding each term, for rows [from, from + rows) of the index. Layers are merged
// as in chain.hpp: a parent no larger than twice the newer layer is folded into it.
struct Postings {
  std::shared_ptr<const Postings> parent;
  size_t rows = 0;
  recall_detail::TextMap<std::vector<uint32_t>> own;  // ascending row ordinals
};

// The distinct terms of the durable rows' text fields (cmd, path, symbol, new, old,
// result), terms() as relevant_events weighs them, from a start row on.
struct TermIndex {
  std::shared_ptr<const RecordTable> table;
  size_t start = 0;                    // durable rows before the first indexed one
  std::vector<const RecordRow*> rows;  // durable rows from start on
  std::shared_ptr<const Postings> postings;

  // Calls fn(row ordinal) for every indexed row holding term.
  template <class F>
  void for_rows(std::string_view term, F&& fn) const {
    for (const Postings* p = postings.get(); p; p = p->parent.get()) {
      auto it = p->own.find(term);
      if (it == p->own.end()) continue;
      for (uint32_t r : it->second) fn(r);
    }
  }
};

// Adds rows [first, rows.size()) of index as one layer.
void index_rows(TermIndex* index, size_t first) {
  auto layer = std::make_shared<Postings>();
  layer->rows = index->rows.size() - first;
  std::string lowered, run;
  std::vector<std::string_view> seen;
  for (size_t i = first; i < index->rows.size(); ++i) {
    const RecordRow& r = *index->rows[i];
    const uint32_t ordinal = static_cast<uint32_t>(i);
    auto take = [&](std::string_view s) {
      recall_detail::for_each_term(s, &run, [&](std::string_view term) {
        auto [it, fresh] = layer->own.try_emplace(std::string(term));
        if (it->second.empty() || it->second.back() != ordinal) it->second.push_back(ordinal);
      });
    };
    for (std::string_view t : {r.cmd, r.path, r.symbol, r.new_, r.old, r.result}) {
      if (text::is_ascii(t)) {
        take(t);
      } else {
        lowered = text::lower(t);
        take(lowered);
      }
    }
  }
  std::shared_ptr<const Postings> base = index->postings;
  while (base && base->rows <= 2 * layer->rows) {
    for (const auto& [term, list] : base->own) {
      std::vector<uint32_t>& mine = layer->own[term];
      mine.insert(mine.begin(), list.begin(), list.end());
    }
    layer->rows += base->rows;
    base = base->parent;
  }
  layer->parent = std::move(base);
  index->postings = std::move(layer);
}

std::shared_ptr<const TermIndex> build_terms(const std::shared_ptr<const RecordTable>& table,
                                             const TermIndex* base) {
  auto out = std::make_shared<TermIndex>();
  size_t first = 0;
  if (base) {
    out->start = base->start;
    out->rows = base->rows;
    out->postings = base->postings;
    first = out->rows.size();
    for (size_t i = base->table->all.size(); i < table->all.size(); ++i)
      if (table->all[i]->durable) out->rows.push_back(table->all[i]);
  } else {
    std::vector<const RecordRow*> durable = record_rows(*table, true);
    const size_t keep = std::min<size_t>(durable.size(), kRelevantWindow);
    out->start = durable.size() - keep;
    out->rows.assign(durable.end() - static_cast<std::ptrdiff_t>(keep), durable.end());
  }
  index_rows(out.get(), first);
  out->table = table;
  return out;
}

std::shared_ptr<const TermIndex> term_index(const std::shared_ptr<const RecordTable>& table) {
  static GrowingMemo<TermIndex> memo(Reads::kRows);
  return memo.get(
      table, [](const std::shared_ptr<const RecordTable>& t, const TermIndex* base, bool grows) {
        const size_t added = t->all.size() - (base ? base->table->all.size() : 0);
        const bool roomy = base &&
                           base->rows.size() + added <= kIndexedRelevantWindows * kRelevantWindow &&
                           base->start + base->rows.size() + added <= kWholeRecordLimit;
        return build_terms(t, grows && roomy ? base : nullptr);
      });
}

}  // namespace

QueryResult relevant_events(std::string_view mem_dir, std::string_view q, int64_t k) {
  QueryArgs args;
  args.limit = kRelevantWindow;
  args.drop_scaffold = true;
  QueryResult r = query(mem_dir, args);
  const std::set<std::string> qterms = terms(q);
  if (qterms.empty() || r.events.empty()) {
    r.events.clear();
    return r;
  }
  // The rows of the same parse: the window is the last rows of its index.
  const std::shared_ptr<const TermIndex> index = term_index(record_table(r.view));
  const size_t window = r.events.size();
  const size_t lo = index->rows.size() - window;
  auto row_at = [&](size_t i) { return index->rows[lo + i]; };

  std::unordered_set<int64_t> pinned_steps;
  for (int64_t n : step_nums(q)) {
    pinned_steps.insert(n);
    int64_t next;
    if (!__builtin_add_overflow(n, 1, &next)) pinned_steps.insert(next);
  }
  std::unordered_set<int64_t> taken;
  EventList pinned;
  if (!pinned_steps.empty()) {
    std::vector<const RecordRow*> at_steps;
    for (size_t i = 0; i < window; ++i) {
      const RecordRow* row = row_at(i);
      if (row->step_int && pinned_steps.count(row->step_key) && taken.insert(row->step_key).second)
        at_steps.push_back(row);
    }
    std::stable_sort(at_steps.begin(), at_steps.end(), [](const RecordRow* a, const RecordRow* b) {
      return a->step_key < b->step_key;
    });
    for (const RecordRow* row : at_steps) pinned.push_back(&row->rec->json());
  }

  // Only the question's terms are ever weighed: their rows come from the index.
  const std::vector<std::string> qlist(qterms.begin(), qterms.end());  // code-point order
  std::vector<int64_t> df(qlist.size(), 0);
  std::vector<std::pair<uint32_t, uint32_t>> hits;  // (row in window, term), by term
  for (uint32_t t = 0; t < qlist.size(); ++t) {
    index->for_rows(qlist[t], [&](uint32_t ordinal) {
      if (ordinal < lo) return;
      hits.emplace_back(static_cast<uint32_t>(ordinal - lo), t);
      ++df[t];
    });
  }
  std::sort(hits.begin(), hits.end());
  const double n = static_cast<double>(window);

  struct Ranked {
    const Record* event;
    double score;
    std::string_view at;
  };
  std::vector<Ranked> ranked;
  for (size_t h = 0; h < hits.size();) {
    const uint32_t i = hits[h].first;
    double score = 0.0;
    for (; h < hits.size() && hits[h].first == i; ++h)
      score += std::log(1.0 + n / static_cast<double>(df[hits[h].second]));
    const RecordRow* row = row_at(i);
    if (row->step_int && taken.count(row->step_key)) continue;
    if (score > 0.0)
      ranked.push_back({row->rec, score, row->at_string ? row->at : std::string_view()});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.at > b.at;
  });

  EventList out = std::move(pinned);
  const size_t keep = static_cast<size_t>(std::max<int64_t>(k, 0));
  for (size_t i = 0; i < ranked.size() && i < keep; ++i) out.push_back(&ranked[i].event->json());
  r.events = std::move(out);
  return r;
}

}  // namespace ostrel::eventbook
