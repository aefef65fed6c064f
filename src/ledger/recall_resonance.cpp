// Resonance profile, first half: seeds from the question and the record, spreading to
// neighbouring steps and along graph links, and the optional weightings.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/recall.hpp"
#include "ledger/recall_internal.hpp"
#include "stores/factweb.hpp"

namespace ostrel::eventbook {

namespace {

// Spans of fewer than 2^20 steps get a dense slot table in StepActivation; wider spans fall back
// to the sparse map. For example, steps 10..20 give a span of 10 and 11 dense cells.
constexpr int64_t kDenseMax = int64_t{1} << 20;

// s + d when it fits in int64 (steps come from the file and may be extreme).
bool shifted(int64_t s, int64_t d, int64_t* out) { return !__builtin_add_overflow(s, d, out); }

// Holds the shared state for one profile pass. resonance_state calls its stages in a fixed order,
// and every later stage reads st.act as the earlier ones left it. Stages after gather_links also
// read st.links.
struct Run {
  const ResonanceOptions& opts;
  ResonanceState& st;
  bool trace;
  const std::vector<const RecordRow*>& rows;

  bool in_range(int64_t s) const { return st.smin <= s && s <= st.smax; }
  // Steps outside [smin, smax] are dropped, so activation spread past either end of the record is
  // lost when merged back into st.act.
  void bump(int64_t s, double a) {
    if (in_range(s)) st.act.add(s, a);
  }
  void bump(const Json* v, double a) {
    if (!v) return;
    if (std::optional<int64_t> s = json_int(*v)) bump(*s, a);
  }
  // Neighbour maps reach 3 steps past either end.
  StepActivation fresh_map() const {
    // Each bound is widened by 3 unless that would overflow, in which case it stays put. For
    // example, smin 5 and smax 9 give a map over [2, 12].
    int64_t lo, hi;
    if (!shifted(st.smin, -3, &lo)) lo = st.smin;
    if (!shifted(st.smax, 3, &hi)) hi = st.smax;
    return StepActivation(lo, hi);
  }
  // Copies the whole activation map, and only when tracing.
  void snapshot(const char* name) {
    if (trace) st.stages.emplace_back(name, st.act);
  }

  void seeds(std::string_view mem_dir, std::string_view q) {
    // Each step number written in the question seeds 3.0; repeated numbers add again.
    for (int64_t n : step_nums(q)) bump(n, 3.0);
    QueryResult rel = relevant_events(mem_dir, q, 10);
    // Weight falls with rank: index 0 gets 1.6, index 6 gets 0.8, index 10 gets about 0.27. Events
    // without a step are skipped.
    for (size_t i = 0; i < rel.events.size(); ++i) {
      // Positions past 12 get a negative weight; kept as the weighting rules have it.
      if (std::optional<int64_t> s = event_step(*rel.events[i]))
        bump(*s, 1.6 * (1.0 - static_cast<double>(i) / 12.0));
    }
    // Both ends of each flip get 1.2; missing or non-integer fields are ignored by the Json
    // overload of bump.
    for (const Json& f : flips(mem_dir, nullptr, 8).flips) {
      bump(json::find(f, "step"), 1.2);
      bump(json::find(f, "since_step"), 1.2);
    }
    for (int64_t s : st.index->think_steps) bump(s, 1.0);
    std::vector<std::string> frags = recall_detail::file_fragments(q);
    if (!frags.empty()) {
      // Each returned row adds 0.9 to its step, so several matching rows at one step add up.
      for (uint32_t i : st.index->rows_with_fragment(frags)) bump(rows[i]->step_key, 0.9);
    }
  }

  // Turns graph link edges into (source step, destination step) pairs. An edge is skipped when
  // either end has no step.
  void gather_links(std::string_view mem_dir) {
    try {
      std::shared_ptr<const recall_detail::GraphEdges> graph = recall_detail::graph_edges(mem_dir);
      std::shared_ptr<const recall_detail::EndpointSteps> steps =
          recall_detail::endpoint_steps(st.index, graph);
      for (const recall_detail::EdgeView& v : graph->views) {
        if (!recall_detail::is_link_rel(v.rel)) continue;
        // One malformed edge ends the whole gathering, keeping the links found so far;
        // deliberate, the weighting is tuned on that behaviour.
        if (recall_detail::unhashable(v.src) || recall_detail::unhashable(v.dst)) break;
        const int64_t* a = steps->find(v.src_id);
        if (!a) continue;
        const int64_t* b = steps->find(v.dst_id);
        if (!b) continue;
        st.links.emplace_back(*a, *b);
      }
    } catch (const std::exception&) {
      // Graph links are optional data: without them the profile still renders.
    }
  }

  // With relational off, the decay is 0.5 and there are two waves. A lone step holding 3.0 gives
  // 1.5 to s±1, 0.75 to s±2 and 0.375 to s±3 in wave one. Each wave reads st.act only as it stood
  // before that wave, and merges in afterwards. The second wave therefore also spreads back onto
  // the origin.
  void spread() {
    const double d_factor = opts.relational ? 0.35 : 0.5;
    const double link_w = opts.relational ? 1.0 : 0.6;
    const int waves = opts.relational ? 3 : 2;
    // f[0] is never read, because distances start at 1.
    const double f[4] = {0.0, std::pow(d_factor, 1), std::pow(d_factor, 2), std::pow(d_factor, 3)};
    for (int w = 0; w < waves; ++w) {
      StepActivation nxt = fresh_map();
      for (const auto& [s, a] : st.act.entries()) {
        for (int d = 1; d <= 3; ++d) {
          int64_t n;
          if (shifted(s, -d, &n)) nxt.add(n, a * f[d]);
          if (shifted(s, d, &n)) nxt.add(n, a * f[d]);
        }
      }
      // Activation passes both ways along each link. A link to an inactive end still creates a
      // zero entry in nxt.
      for (const auto& [x, y] : st.links) {
        nxt.add(y, st.act.get(x) * link_w);
        nxt.add(x, st.act.get(y) * link_w);
      }
      // The cap bounds one step's gain per wave, not its total.
      for (const auto& [n, v] : nxt.entries()) bump(n, std::min(v, 3.0));
    }
  }

  // Pairs edits of different paths when the later edit in row order is within 4 steps of the
  // earlier one; the inner loop stops at the first edit beyond that.
  void induction() {
    std::vector<std::pair<int64_t, std::string>> edits;
    for (const RecordRow* r : rows)
      if (r->is_change() && !r->path.empty()) edits.emplace_back(r->step_key, std::string(r->path));
    std::map<std::pair<std::string, std::string>, size_t> pair_index;
    std::vector<std::pair<std::pair<std::string, std::string>, int>> counts;  // first-count order
    for (size_t i = 0; i < edits.size(); ++i) {
      for (size_t j = i + 1; j < edits.size(); ++j) {
        if (edits[j].first - edits[i].first > 4) break;
        if (edits[j].second == edits[i].second) continue;
        // minmax orders the two paths, so (a, b) and (b, a) share one count.
        auto key = std::minmax(edits[i].second, edits[j].second);
        std::pair<std::string, std::string> k(key.first, key.second);
        auto [it, fresh] = pair_index.emplace(k, counts.size());
        if (fresh) counts.emplace_back(std::move(k), 0);
        ++counts[it->second].second;
      }
    }
    std::unordered_map<std::string, std::vector<int64_t>> steps_of;
    for (const auto& [s, p] : edits) steps_of[p].push_back(s);
    // Only pairs seen at least twice count. The weight is 0.2 per sighting, capped at 0.6.
    // Example: count 3 gives w 0.6; paths A with ea 2.0 and B with two edit steps give each B step
    // min(0.6*2/2, 1) = 0.6. ea and eb are taken before this pair's bumps.
    for (const auto& [paths, count] : counts) {
      if (count < 2) continue;
      const double w = std::min(0.2 * count, 0.6);
      const std::vector<int64_t>& sa = steps_of[paths.first];
      const std::vector<int64_t>& sb = steps_of[paths.second];
      double ea = 0.0, eb = 0.0;
      for (int64_t x : sa) ea += st.act.get(x);
      for (int64_t x : sb) eb += st.act.get(x);
      const double nb = static_cast<double>(std::max<size_t>(1, sb.size()));
      const double na = static_cast<double>(std::max<size_t>(1, sa.size()));
      for (int64_t x : sb) bump(x, std::min(w * ea / nb, 1.0));
      for (int64_t x : sa) bump(x, std::min(w * eb / na, 1.0));
    }
  }

  // Power iteration over a step graph. Edges are record neighbours within 3 steps, weighted 0.5^d;
  // links at 0.6 each way; and each path's rows paired with up to 5 later rows of that path at
  // 0.2. After 20 normalised rounds, 0.9 times the result is added.
  void eigen_prior() {
    // neigh: u -> (t -> weight), both levels in first-entry order.
    std::vector<std::pair<int64_t, std::vector<std::pair<int64_t, double>>>> neigh;
    std::unordered_map<int64_t, size_t> row_of;
    // Rows are short (record and same-file neighbours) and searched in place; a row
    // that grows long (a step with many links) gets a hash index of its cells.
    constexpr size_t kShortRow = 32;
    std::unordered_map<size_t, std::unordered_map<int64_t, size_t>> long_rows;
    auto add = [&](int64_t u, int64_t v, double w) {
      if (u == v) return;
      auto [r, fresh_row] = row_of.emplace(u, neigh.size());
      if (fresh_row) neigh.emplace_back(u, std::vector<std::pair<int64_t, double>>{});
      auto& row = neigh[r->second].second;
      // Rows under 32 cells are scanned linearly. On reaching 32, a hash of every existing cell is
      // built once and then kept in step with the row.
      if (row.size() < kShortRow) {
        for (auto& [t, x] : row) {
          if (t == v) {
            x += w;
            return;
          }
        }
        row.emplace_back(v, w);
        return;
      }
      auto& cells = long_rows[r->second];
      if (cells.empty())
        for (size_t i = 0; i < row.size(); ++i) cells.emplace(row[i].first, i);
      auto [c, fresh] = cells.emplace(v, row.size());
      if (fresh)
        row.emplace_back(v, w);
      else
        row[c->second].second += w;
    };
    for (const RecordRow* r : rows) {
      const int64_t s = r->step_key;
      for (int d = 1; d <= 3; ++d) {
        const double w = std::pow(0.5, d);
        int64_t n;
        // Unlike spread, neighbours must lie inside the record's range. Each row adds its weights,
        // so three rows at step s give s+1 a weight of 1.5.
        if (shifted(s, -d, &n) && in_range(n)) add(s, n, w);
        if (shifted(s, d, &n) && in_range(n)) add(s, n, w);
      }
    }
    for (const auto& [x, y] : st.links) {
      add(x, y, 0.6);
      add(y, x, 0.6);
    }
    std::vector<std::pair<std::string, std::vector<int64_t>>> chains;
    std::unordered_map<std::string, size_t> chain_of;
    for (const RecordRow* r : rows) {
      std::string path(r->path);
      if (path.empty()) continue;
      auto [it, fresh] = chain_of.emplace(path, chains.size());
      if (fresh) chains.emplace_back(std::move(path), std::vector<int64_t>{});
      chains[it->second].second.push_back(r->step_key);
    }
    for (const auto& [path, ss] : chains) {
      for (size_t i = 0; i < ss.size(); ++i) {
        // j < i + 6, so each occurrence links to at most the next 5 occurrences of the same path.
        for (size_t j = i + 1; j < std::min(i + 6, ss.size()); ++j) {
          add(ss[i], ss[j], 0.2);
          add(ss[j], ss[i], 0.2);
        }
      }
    }
    if (neigh.empty()) return;  // no neighbours: nothing to iterate
    StepActivation v = fresh_map();
    // Starts at 1.0 on every distinct row step.
    for (const RecordRow* r : rows)
      if (!v.find(r->step_key)) v.add(r->step_key, 1.0);
    // A step with no incoming edges receives nothing, so it drops out after the first round.
    for (int it = 0; it < 20; ++it) {
      StepActivation nv = fresh_map();
      for (const auto& [u, targets] : neigh) {
        const double vu = v.get(u);
        for (const auto& [t, w] : targets) nv.add(t, vu * w);
      }
      double m = -std::numeric_limits<double>::infinity();
      for (const auto& [t, x] : nv.entries()) m = std::max(m, x);
      // Keeps the division defined when every entry is zero.
      if (m == 0.0) m = 1.0;
      for (auto& [t, x] : nv.entries()) x /= m;
      v = std::move(nv);
    }
    for (const auto& [s, x] : v.entries()) bump(s, 0.9 * x);
  }

  // Builds a second map from end states. Each changed path's last edit gets 2.0, both ends of each
  // flip to "pass" get 1.6, and the newest test run gets 1.5. After two spreading passes, only
  // steps already active gain min(2.5, 0.8*a*back). For example, a 2 with back 1 gives +1.6.
  void standing_wave(std::string_view mem_dir) {
    StepActivation back = fresh_map();
    auto bbump = [&](int64_t s, double a) {
      if (in_range(s)) back.add(s, a);
    };
    auto bbump_json = [&](const Json* v, double a) {
      if (!v) return;
      if (std::optional<int64_t> s = json_int(*v)) bbump(*s, a);
    };
    std::vector<std::pair<std::string, int64_t>> last_edit;  // path order of first edit
    std::unordered_map<std::string, size_t> edit_of;
    for (const RecordRow* r : rows) {
      if (!r->is_change()) continue;
      std::string path(r->path);
      if (path.empty()) continue;
      auto [it, fresh] = edit_of.emplace(path, last_edit.size());
      if (fresh) last_edit.emplace_back(std::move(path), 0);
      // Later edits overwrite, leaving each path's last edit step in row order.
      last_edit[it->second].second = r->step_key;
    }
    for (const auto& [path, s] : last_edit) bbump(s, 2.0);
    for (const Json& f : flips(mem_dir, nullptr, 8).flips) {
      if (recall_detail::str_field(f, "to") != "pass") continue;
      bbump_json(json::find(f, "step"), 1.6);
      bbump_json(json::find(f, "since_step"), 1.6);
    }
    // Scans from the end, so only the newest test-run row counts.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if ((*it)->kind == RecordRow::Kind::kTestRun) {
        bbump((*it)->step_key, 1.5);
        break;
      }
    }
    // Each pass spreads from back's total so far, so the second pass also spreads the first pass's
    // gains.
    for (int pass = 0; pass < 2; ++pass) {
      StepActivation contrib = fresh_map();
      for (const auto& [s, a] : back.entries()) {
        for (int d = 1; d <= 3; ++d) {
          int64_t n;
          if (shifted(s, -d, &n)) contrib.add(n, a * std::pow(0.5, d));
          if (shifted(s, d, &n)) contrib.add(n, a * std::pow(0.5, d));
        }
      }
      for (const auto& [u, v] : st.links) {
        contrib.add(v, 0.6 * back.get(u));
        contrib.add(u, 0.6 * back.get(v));
      }
      for (const auto& [t, c] : contrib.entries()) bbump(t, std::min(c, 3.0));
    }
    for (auto& [s, a] : st.act.entries()) {
      const double x = a * back.get(s);
      // Steps with zero activation or zero back value gain nothing.
      if (x > 0) a += std::min(2.5, 0.8 * x);
    }
  }

  // Finds rare long words in the eight most active steps' texts, boosts other steps containing
  // them, then spreads everything by ±2 steps.
  void pulse_echo() {
    std::vector<std::pair<int64_t, double>> top = st.act.entries();
    std::stable_sort(top.begin(), top.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // The stable sort keeps first-activation order among equal scores before the list is cut to
    // eight.
    if (top.size() > 8) top.resize(8);
    // Step texts, one per step (a later event of the same step replaces the text).
    std::vector<std::pair<int64_t, std::string>> texts;
    std::unordered_map<int64_t, size_t> text_of;
    for (const RecordRow* r : rows) {
      std::string t;
      bool first = true;
      for (std::string_view v : {r->cmd, r->path, r->symbol, r->new_, r->old, r->result}) {
        if (!first) t += ' ';
        t += v;
        first = false;
      }
      const int64_t s = r->step_key;
      auto [it, fresh] = text_of.emplace(s, texts.size());
      if (fresh) texts.emplace_back(s, std::string());
      texts[it->second].second = text::lower(t);
    }
    // Only the terms of the top steps can echo, so only theirs are counted.
    std::vector<std::set<std::string>> top_terms;
    std::unordered_map<std::string_view, int64_t> df2;
    for (const auto& [s, a] : top) {
      auto it = text_of.find(s);
      top_terms.push_back(it == text_of.end() ? std::set<std::string>{}
                                              : terms(texts[it->second].second));
    }
    // df2's keys view the strings inside top_terms, which is complete by now and never grows
    // again, so the views stay valid.
    for (const std::set<std::string>& ts : top_terms)
      for (const std::string& w : ts)
        if (!FS_STOP.count(w) && w.size() > 4) df2.emplace(w, 0);
    {
      std::string run;
      // Pointers to df2 counters already bumped for this text, so a term counts at most once per
      // step text.
      std::vector<const int64_t*> seen;
      for (const auto& [s, t] : texts) {
        seen.clear();
        recall_detail::for_each_term(t, &run, [&](std::string_view term) {
          auto it = df2.find(term);
          if (it == df2.end() || std::find(seen.begin(), seen.end(), &it->second) != seen.end())
            return;
          seen.push_back(&it->second);
          ++it->second;
        });
      }
    }
    // Example: 120 events give max_df 10, while 24 events give 3.
    const int64_t max_df = std::max<int64_t>(3, static_cast<int64_t>(st.events.size()) / 12);
    std::set<std::string> echo;
    std::unordered_set<int64_t> top_steps;
    for (size_t ti = 0; ti < top.size(); ++ti) {
      top_steps.insert(top[ti].first);
      std::vector<std::pair<int64_t, std::string>> cands;
      for (const std::string& w : top_terms[ti]) {
        if (FS_STOP.count(w) || w.size() <= 4) continue;
        const int64_t f = df2.at(w);
        if (f > 0 && f <= max_df) cands.emplace_back(f, w);
      }
      // Equal frequencies keep code-point order (the order among them is free).
      std::stable_sort(cands.begin(), cands.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // Each top step contributes at most its three rarest candidates.
      for (size_t i = 0; i < cands.size() && i < 3; ++i) echo.insert(cands[i].second);
    }
    for (const auto& [s, t] : texts) {
      if (top_steps.count(s)) continue;
      int h = 0;
      for (const std::string& w : echo)
        if (t.find(w) != std::string::npos) ++h;
      // Matching is by substring, so an echo word inside a longer word also counts. Three hits
      // give min(1.2, 1.5) = 1.2.
      if (h > 0) bump(s, std::min(1.2, 0.5 * h));
    }
    // Spreads from activation after the echo bumps, halving per step out to distance 2, capped at
    // 2.0 per step when merged.
    StepActivation echo_map = fresh_map();
    for (const auto& [s, a] : st.act.entries()) {
      for (int d = 1; d <= 2; ++d) {
        int64_t n;
        if (shifted(s, -d, &n)) echo_map.add(n, a * std::pow(0.5, d));
        if (shifted(s, d, &n)) echo_map.add(n, a * std::pow(0.5, d));
      }
    }
    for (const auto& [t, a] : echo_map.entries()) bump(t, std::min(a, 2.0));
  }
};

}  // namespace

// dense_ holds 1-based indices into entries_, with 0 meaning empty. If hi < lo, the subtraction
// overflows, or the span reaches kDenseMax, dense_ stays empty and every step goes to sparse_.
StepActivation::StepActivation(int64_t lo, int64_t hi) : lo_(lo) {
  int64_t span;
  if (hi >= lo && !__builtin_sub_overflow(hi, lo, &span) && span < kDenseMax)
    dense_.assign(static_cast<size_t>(span) + 1, 0);
}

int64_t StepActivation::slot(int64_t s) const {
  // Unsigned wrap makes any s below lo_ a huge offset, so one comparison rejects both sides. For
  // example, lo_ 100 and s 99 give 2^64-1.
  uint64_t off = static_cast<uint64_t>(s) - static_cast<uint64_t>(lo_);
  if (off < dense_.size()) return static_cast<int64_t>(dense_[off]) - 1;
  auto it = sparse_.find(s);
  return it == sparse_.end() ? -1 : it->second;
}

// entries_ keeps first-add order. The dense path stores index + 1, while sparse_ stores the index
// itself.
void StepActivation::add(int64_t s, double a) {
  uint64_t off = static_cast<uint64_t>(s) - static_cast<uint64_t>(lo_);
  int32_t* cell;
  if (off < dense_.size()) {
    cell = &dense_[off];
    if (*cell == 0) {
      entries_.emplace_back(s, 0.0);
      *cell = static_cast<int32_t>(entries_.size());
    }
    entries_[static_cast<size_t>(*cell - 1)].second += a;
    return;
  }
  auto [it, fresh] = sparse_.emplace(s, static_cast<int32_t>(entries_.size()));
  if (fresh) entries_.emplace_back(s, 0.0);
  entries_[static_cast<size_t>(it->second)].second += a;
}

const double* StepActivation::find(int64_t s) const {
  int64_t i = slot(s);
  // The pointer is into entries_, so a later add that grows entries_ can invalidate it.
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

double StepActivation::get(int64_t s, double fallback) const {
  const double* v = find(s);
  return v ? *v : fallback;
}

// An empty record returns a default state with no activation. Otherwise the range is taken from
// the first and last rows' step keys.
ResonanceState resonance_state(std::string_view mem_dir, std::string_view q,
                               const ResonanceOptions& opts, bool trace) {
  ResonanceState st;
  st.index = recall_detail::record_index(mem_dir);
  const std::vector<const RecordRow*>& rows = st.index->rows;
  if (rows.empty()) return st;
  st.events.reserve(rows.size());
  for (const RecordRow* r : rows) st.events.push_back(r->rec);
  st.smin = rows.front()->step_key;
  st.smax = rows.back()->step_key;
  st.act = StepActivation(st.smin, st.smax);

  Run run{opts, st, trace, rows};
  run.seeds(mem_dir, q);
  run.snapshot("seeds");
  // Links are gathered after seeding and before spread, since spread and every later stage read
  // st.links.
  run.gather_links(mem_dir);
  run.spread();
  run.snapshot("spread");
  if (opts.induction) {
    try {
      run.induction();
    } catch (const std::exception&) {
      // Optional weighting: a failure keeps what it added and the profile goes on.
    }
    run.snapshot("induction");
  }
  if (opts.eigen_prior) {
    try {
      run.eigen_prior();
    } catch (const std::exception&) {
      // Optional weighting, as above.
    }
    run.snapshot("eigen");
  }
  // standing_wave and pulse_echo run only when something is active, and their exceptions are not
  // caught here.
  if (opts.standing_wave && !st.act.empty()) {
    run.standing_wave(mem_dir);
    run.snapshot("standing_wave");
  }
  if (opts.pulse_echo && !st.act.empty()) {
    run.pulse_echo();
    run.snapshot("pulse_echo");
  }
  return st;
}

}  // namespace ostrel::eventbook
