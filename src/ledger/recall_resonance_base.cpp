// What the resonance profile derives from the ledger alone, kept per row table and grown
// with appends: the words of long bodies' lines and the graph links between steps.
#include <algorithm>
#include <unordered_map>

#include "core/text.hpp"
#include "ledger/recall_internal.hpp"

namespace ostrel::eventbook::recall_detail {

struct BodyWords {
  std::vector<uint32_t> rows;        // index rows, ascending
  std::vector<uint32_t> row_lines;   // per row (and one past the last): its first line
  std::vector<std::string> words;    // by id
  std::vector<uint32_t> line_start;  // per word (and one past the last): into lines
  std::vector<uint32_t> lines;       // per word: the lines holding it, ascending
  std::unordered_map<uint32_t, std::vector<uint32_t>> by_trigram;  // -> word ids, ascending
};

struct ResonanceLinks {
  std::weak_ptr<const GraphEdges> graph;
  // Node ids of the link edges' ends in file order, up to the first malformed link edge.
  std::shared_ptr<const std::vector<std::pair<int32_t, int32_t>>> ends;
  std::vector<char> known;  // per node id: the folded tool-use id of a row
  std::vector<int64_t> step;
  std::shared_ptr<const std::vector<std::pair<int64_t, int64_t>>> links;
};

namespace {

constexpr size_t kMinWord = 4;

uint32_t trigram(std::string_view s, size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

std::string_view body_of(const RecordRow& r) {
  return !r.new_.empty() ? r.new_ : !r.result.empty() ? r.result : r.old;
}

bool line_break(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1e');
}

// Calls fn(lowered) for pieces of body between ASCII line breaks: each line as the
// question-matched lines split the body lies within one piece, and lower-casing a piece
// gives the same ASCII characters as lower-casing the lines in it.
template <typename F>
void for_each_lowered_piece(std::string_view body, F&& fn) {
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && !line_break(body[i])) continue;
    if (i > start) fn(text::lower(body.substr(start, i - start)));
    start = i + 1;
  }
}

std::shared_ptr<const BodyWords> build_group(const RecordIndex& index, std::vector<uint32_t> rows) {
  auto g = std::make_shared<BodyWords>();
  g->rows = std::move(rows);
  TextMap<uint32_t> ids;
  std::vector<std::vector<uint32_t>> lines_of;
  std::string run;
  uint32_t line = 0;
  for (uint32_t row : g->rows) {
    g->row_lines.push_back(line);
    for_each_lowered_piece(body_of(*index.rows[row]), [&](const std::string& low) {
      for_each_term(low, &run, [&](std::string_view w) {
        if (w.size() < kMinWord) return;
        auto [it, fresh] = ids.emplace(w, static_cast<uint32_t>(g->words.size()));
        if (fresh) {
          g->words.emplace_back(w);
          lines_of.emplace_back();
        }
        std::vector<uint32_t>& at = lines_of[it->second];
        if (at.empty() || at.back() != line) at.push_back(line);
      });
      ++line;
    });
  }
  g->row_lines.push_back(line);
  g->line_start.reserve(g->words.size() + 1);
  for (size_t id = 0; id < g->words.size(); ++id) {
    g->line_start.push_back(static_cast<uint32_t>(g->lines.size()));
    g->lines.insert(g->lines.end(), lines_of[id].begin(), lines_of[id].end());
    const std::string& w = g->words[id];
    for (size_t i = 0; i + 3 <= w.size(); ++i) {
      std::vector<uint32_t>& with = g->by_trigram[trigram(w, i)];
      if (with.empty() || with.back() != id) with.push_back(static_cast<uint32_t>(id));
    }
  }
  g->line_start.push_back(static_cast<uint32_t>(g->lines.size()));
  return g;
}

// The first row of index whose record differs from base's row at the same place (or
// base's row count when all of them stand).
size_t first_changed(const RecordIndex& base, const RecordIndex& index) {
  const size_t n = std::min(base.rows.size(), index.rows.size());
  for (size_t i = 0; i < n; ++i)
    if (base.rows[i] != index.rows[i] && base.rows[i]->rec != index.rows[i]->rec) return i;
  return base.rows.size() <= index.rows.size() ? base.rows.size() : n;
}

std::string_view tid_of(const RecordRow& r, std::string* scratch) {
  return field_view(*r.rec, Record::kTid, scratch);
}

std::shared_ptr<const ResonanceBase> build_base(std::shared_ptr<const RecordIndex> index,
                                                const ResonanceBase* prev) {
  auto b = std::make_shared<ResonanceBase>();
  b->table = index->table;
  b->index = std::move(index);
  const RecordIndex& idx = *b->index;
  size_t from = 0;
  std::vector<uint32_t> redo;
  if (prev) {
    from = first_changed(*prev->index, idx);
    b->groups = prev->groups;
    // Groups reaching a changed row are built again; so are the newest groups while the
    // one to build would be at least half their size (keeps O(log n) groups).
    auto pending = [&] {
      size_t n = redo.size();
      for (size_t i = from; i < idx.rows.size(); ++i) n += idx.body_len[i] > kBodyCap;
      return n;
    };
    size_t adding = pending();
    while (!b->groups.empty() &&
           (b->groups.back()->rows.back() >= from || b->groups.back()->rows.size() <= 2 * adding)) {
      for (uint32_t r : b->groups.back()->rows)
        if (r < from) redo.push_back(r);
      b->groups.pop_back();
      adding = pending();
    }
    std::sort(redo.begin(), redo.end());
    {
      std::lock_guard<std::mutex> lock(prev->links_mu);
      b->prev_links = prev->links;
    }
    b->prev_rows = prev->index->rows.size();
    // Rows replaced in place (an outcome arrived) usually keep their id and step.
    bool kept = from <= b->prev_rows && b->prev_rows <= idx.rows.size();
    std::string s1, s2;
    for (size_t i = from; kept && i < b->prev_rows; ++i) {
      const RecordRow& was = *prev->index->rows[i];
      const RecordRow& now = *idx.rows[i];
      kept = was.step_key == now.step_key && tid_of(was, &s1) == tid_of(now, &s2);
    }
    b->prev_ids_kept = kept;
  }
  for (size_t i = from; i < idx.rows.size(); ++i)
    if (idx.body_len[i] > kBodyCap) redo.push_back(static_cast<uint32_t>(i));
  if (!redo.empty()) b->groups.push_back(build_group(idx, std::move(redo)));
  return b;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> ResonanceBase::rows_with_terms(
    const std::vector<std::string>& terms) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::vector<uint32_t> mask;
  std::vector<uint32_t> touched;
  for (const auto& g : groups) {
    const uint32_t lines = g->row_lines.back();
    touched.clear();
    for (size_t ti = 0; ti < terms.size() && ti < 32; ++ti) {
      const std::string& t = terms[ti];
      if (t.size() < kMinWord) continue;
      // The words holding t hold each of its three-byte pieces: the rarest piece's
      // words are the ones to look into.
      const std::vector<uint32_t>* fewest = nullptr;
      for (size_t i = 0; i + 3 <= t.size(); ++i) {
        auto it = g->by_trigram.find(trigram(t, i));
        if (it == g->by_trigram.end()) {
          fewest = nullptr;
          break;
        }
        if (!fewest || it->second.size() < fewest->size()) fewest = &it->second;
      }
      if (!fewest) continue;
      for (uint32_t id : *fewest) {
        if (g->words[id].find(t) == std::string::npos) continue;
        if (mask.size() < lines) mask.assign(lines, 0);
        for (uint32_t k = g->line_start[id]; k < g->line_start[id + 1]; ++k) {
          const uint32_t line = g->lines[k];
          if (!mask[line]) touched.push_back(line);
          mask[line] |= 1u << ti;
        }
      }
    }
    auto visit = [&](uint32_t line, uint32_t row) {
      const auto count = static_cast<uint32_t>(__builtin_popcount(mask[line]));
      mask[line] = 0;
      if (!out.empty() && out.back().second == row) {
        out.back().first = std::max(out.back().first, count);
      } else {
        out.emplace_back(count, row);
      }
    };
    // Lines in order: sorted when few are touched, else read off the whole mask.
    if (touched.size() * 16 < lines) {
      std::sort(touched.begin(), touched.end());
      for (uint32_t line : touched) {
        const auto at = std::upper_bound(g->row_lines.begin(), g->row_lines.end(), line);
        visit(line, g->rows[static_cast<size_t>(at - g->row_lines.begin()) - 1]);
      }
    } else if (!touched.empty()) {
      for (size_t i = 0; i < g->rows.size(); ++i)
        for (uint32_t line = g->row_lines[i]; line < g->row_lines[i + 1]; ++line)
          if (mask[line]) visit(line, g->rows[i]);
    }
  }
  return out;
}

std::shared_ptr<const ResonanceBase> resonance_base(
    const std::shared_ptr<const RecordIndex>& index) {
  static GrowingMemo<ResonanceBase> memo(Reads::kRecords);
  return memo.get(index->table,
                  [&index](const std::shared_ptr<const RecordTable>&, const ResonanceBase* prev,
                           bool) { return build_base(index, prev); });
}

std::shared_ptr<const std::vector<std::pair<int64_t, int64_t>>> resonance_links(
    const ResonanceBase& base, const std::shared_ptr<const GraphEdges>& graph) {
  std::lock_guard<std::mutex> lock(base.links_mu);
  if (base.links && base.links->graph.lock() == graph) return base.links->links;
  auto out = std::make_shared<ResonanceLinks>();
  out->graph = graph;
  const ResonanceLinks* prev = base.prev_links.get();
  if (prev && prev->graph.lock() != graph) prev = nullptr;
  if (prev) {
    out->ends = prev->ends;
  } else {
    auto ends = std::make_shared<std::vector<std::pair<int32_t, int32_t>>>();
    for (const EdgeView& v : graph->views) {
      if (!is_link_rel(v.rel)) continue;
      // One malformed edge ends the whole gathering, keeping the links found so far;
      // deliberate, the weighting is tuned on that behaviour.
      if (unhashable(v.src) || unhashable(v.dst)) break;
      ends->emplace_back(v.src_id, v.dst_id);
    }
    out->ends = std::move(ends);
  }
  const RecordIndex& idx = *base.index;
  if (prev && base.prev_ids_kept) {
    // Later rows win: the appended rows' ids are set over the earlier ones.
    out->known = prev->known;
    out->step = prev->step;
    std::string scratch, folded;
    for (size_t i = base.prev_rows; i < idx.rows.size(); ++i) {
      std::string_view tid = tid_of(*idx.rows[i], &scratch);
      if (tid.empty()) continue;
      fold_into(tid, &folded);
      auto it = graph->endpoint_ids.find(folded);
      if (it == graph->endpoint_ids.end()) continue;
      out->known[static_cast<size_t>(it->second)] = 1;
      out->step[static_cast<size_t>(it->second)] = idx.rows[i]->step_key;
    }
  } else {
    std::shared_ptr<const EndpointSteps> steps = endpoint_steps(base.index, graph);
    out->known = steps->known;
    out->step = steps->step;
  }
  auto links = std::make_shared<std::vector<std::pair<int64_t, int64_t>>>();
  for (const auto& [a, b] : *out->ends) {
    if (a < 0 || b < 0 || !out->known[static_cast<size_t>(a)] ||
        !out->known[static_cast<size_t>(b)])
      continue;
    links->emplace_back(out->step[static_cast<size_t>(a)], out->step[static_cast<size_t>(b)]);
  }
  out->links = std::move(links);
  base.links = out;
  return out->links;
}

}  // namespace ostrel::eventbook::recall_detail
