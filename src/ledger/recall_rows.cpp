// The per-parse index of the ledger and the memoised fact graph shared by the recall views.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/recall_internal.hpp"
#include "stores/factweb.hpp"

namespace ostrel::eventbook::recall_detail {

namespace {

// Cache entry for one graph file path; graph_edges reuses graph while the file's identity still
// equals ident.
struct GraphMemo {
  fsx::FileIdent ident;
  std::shared_ptr<const GraphEdges> graph;
  // The bytes the graph was read from while the file was young: a rewrite of equal
  // size within the file clock's granularity keeps the identity, not the bytes.
  std::shared_ptr<const std::string> young_bytes;
};

// Takes ownership of the parsed edges and builds one EdgeView per edge, a dense node id for each
// endpoint of a link edge, and an undirected adjacency list of the "precedes" edges. Endpoint
// strings are folded first, so " Foo" and "foo" share an id. Other scalars are keyed by their JSON
// dump in a separate map drawing on the same counter, so the string "1" and the number 1 get
// different ids.
std::shared_ptr<const GraphEdges> digest_edges(std::vector<Json> edges) {
  auto out = std::make_shared<GraphEdges>();
  out->edges = std::move(edges);
  // Views point into out->edges, which is not resized after the move, so those pointers stay valid
  // for the graph's lifetime.
  out->views.reserve(out->edges.size());
  std::string folded;
  // Returns -1 for a missing end and for arrays and objects; those edges never enter precedes_adj.
  auto node_id = [&out, &folded](const Json* end) -> int32_t {
    if (!end || end->is_array() || end->is_object()) return -1;
    if (end->is_string()) {
      fold_into(end->get_ref<const std::string&>(), &folded);
      auto [it, fresh] = out->endpoint_ids.emplace(folded, out->node_count);
      if (fresh) ++out->node_count;
      return it->second;
    }
    auto [it, fresh] = out->scalar_ids.emplace(json::dumps(*end), out->node_count);
    if (fresh) ++out->node_count;
    return it->second;
  };
  for (const Json& e : out->edges) {
    EdgeView v;
    v.edge = &e;
    // Keys other than src, dst, rel and node are ignored; an absent key leaves its pointer unset.
    for (const auto& [k, val] : e.get_ref<const Json::object_t&>()) {
      if (k == "src")
        v.src = &val;
      else if (k == "dst")
        v.dst = &val;
      else if (k == "rel")
        v.rel = &val;
      else if (k == "node")
        v.node = &val;
    }
    // Only link relations get endpoint ids, so node_count counts only their endpoints.
    if (is_link_rel(v.rel)) {
      v.src_id = node_id(v.src);
      v.dst_id = node_id(v.dst);
    }
    out->views.push_back(v);
  }
  // Sized only after every id has been assigned, so any id below node_count is a valid slot.
  out->precedes_adj.resize(static_cast<size_t>(out->node_count));
  for (const EdgeView& v : out->views) {
    // Example: {src:"A", dst:"b", rel:"precedes"} gives ids 0 and 1, so adj[0] gains 1 and adj[1]
    // gains 0. A repeated edge adds the neighbour again.
    if (!is_text(v.rel, "precedes") || v.src_id < 0 || v.dst_id < 0) continue;
    out->precedes_adj[static_cast<size_t>(v.src_id)].push_back(v.dst_id);
    out->precedes_adj[static_cast<size_t>(v.dst_id)].push_back(v.src_id);
  }
  return out;
}

}  // namespace

// Strips the text, then lower-cases ASCII letters in place; any byte at or above 0x80 hands the
// whole stripped text to factweb::norm instead. Both paths overwrite *out, so callers can reuse
// one buffer.
void fold_into(std::string_view s, std::string* out) {
  s = text::strip(s);
  for (unsigned char c : s) {
    if (c >= 0x80) {
      *out = factweb::norm(s);
      return;
    }
  }
  out->assign(s);
  for (char& c : *out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Maps each folded endpoint to the step of the ledger row with that folded tid, or leaves known at
// 0. Up to 8 results are remembered by the pointer identity of their index and graph, held weakly
// so the memo keeps neither alive.
std::shared_ptr<const EndpointSteps> endpoint_steps(
    const std::shared_ptr<const RecordIndex>& index,
    const std::shared_ptr<const GraphEdges>& graph) {
  struct Slot {
    std::weak_ptr<const RecordIndex> index;
    std::weak_ptr<const GraphEdges> graph;
    std::shared_ptr<const EndpointSteps> steps;
  };
  static std::mutex mu;
  // Guarded by mu.
  static std::vector<Slot> memo;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const Slot& s : memo)
      if (s.index.lock() == index && s.graph.lock() == graph) return s.steps;
  }
  // Computed outside the lock, so two threads may build the same pair concurrently.
  auto out = std::make_shared<EndpointSteps>();
  out->known.assign(static_cast<size_t>(graph->node_count), 0);
  out->step.assign(static_cast<size_t>(graph->node_count), 0);
  for (const auto& [end, id] : graph->endpoint_ids) {
    const int64_t* step = index->tid_step(end);
    if (!step) continue;
    out->known[static_cast<size_t>(id)] = 1;
    out->step[static_cast<size_t>(id)] = *step;
  }
  std::lock_guard<std::mutex> lock(mu);
  // Dead entries go first; only if 8 live ones remain is the oldest dropped.
  std::erase_if(memo, [](const Slot& s) { return s.index.expired() || s.graph.expired(); });
  if (memo.size() >= 8) memo.erase(memo.begin());
  memo.push_back(Slot{index, graph, out});
  return out;
}

// Matches fragments against each distinct path once rather than once per row, then returns the
// ordinals of rows whose path matched, in ascending order. Example: paths {"a/x","b/y"} and frags
// {"x"} return every row whose path_of is 0.
std::vector<uint32_t> RecordIndex::rows_with_fragment(const std::vector<std::string>& frags) const {
  std::vector<uint32_t> out;
  if (frags.empty()) return out;
  std::vector<char> hit(paths.size(), 0);
  bool any = false;
  for (size_t p = 0; p < paths.size(); ++p) {
    for (const std::string& f : frags) {
      if (paths[p].find(f) == std::string_view::npos) continue;
      hit[p] = 1;
      any = true;
      break;
    }
  }
  if (!any) return out;
  for (uint32_t i = 0; i < path_of.size(); ++i)
    if (path_of[i] != kNoPath && hit[path_of[i]]) out.push_back(i);
  return out;
}

// An exact path match through path_index, followed by a linear pass over path_of.
std::vector<uint32_t> RecordIndex::rows_of_path(std::string_view path) const {
  std::vector<uint32_t> out;
  const uint32_t* p = path_index ? path_index->find(path) : nullptr;
  if (!p) return out;
  for (uint32_t i = 0; i < path_of.size(); ++i)
    if (path_of[i] == *p) out.push_back(i);
  return out;
}

const int64_t* RecordIndex::superseded(int64_t step) const {
  return superseded_by ? superseded_by->find(step) : nullptr;
}

const int64_t* RecordIndex::tid_step(std::string_view tid) const {
  return folded_tids ? folded_tids->find(tid) : nullptr;
}

// Relies on rows being sorted by step_key. Example: with keys 3,5,5,9, step 5 lands after the
// second 5 and returns that row; step 4 finds 3 before it and returns null.
const RecordRow* RecordIndex::at_step(int64_t step) const {
  auto it = std::upper_bound(rows.begin(), rows.end(), step,
                             [](int64_t s, const RecordRow* r) { return s < r->step_key; });
  if (it == rows.begin() || (*std::prev(it))->step_key != step) return nullptr;
  return *std::prev(it);
}

namespace {

std::string_view tid_of(const RecordRow& r, std::string* scratch) {
  return field_view(*r.rec, Record::kTid, scratch);
}

// Whether a replaced row stands in the index exactly as the row it replaced, apart from
// its per-row texts (an outcome arrived).
bool same_place(const RecordRow& a, const RecordRow& b) {
  // The tid is read into separate scratch buffers because both views must stay valid for the
  // comparison.
  std::string s1, s2;
  return a.step_key == b.step_key && a.path == b.path && a.tool == b.tool &&
         a.is_change() == b.is_change() && tid_of(a, &s1) == tid_of(b, &s2);
}

// Whether rows extend prev's rows: the same records (or replacements in place) first.
bool extends(const RecordIndex& prev, const std::vector<const RecordRow*>& rows) {
  // prev's rows must be a prefix of rows, where each position holds the same row, the same record,
  // or a same_place replacement.
  if (prev.rows.size() > rows.size()) return false;
  for (size_t i = 0; i < prev.rows.size(); ++i) {
    // A shared row is the same record: only other rows are looked into.
    if (prev.rows[i] == rows[i]) continue;
    if (prev.rows[i]->rec != rows[i]->rec && !same_place(*prev.rows[i], *rows[i])) return false;
  }
  return true;
}

void set_row_texts(RecordIndex* idx, size_t i) {
  const RecordRow& r = *idx->rows[i];
  // The body is the new text, else the result, else the old text. Its length is counted in code
  // points and clamped to fit uint32_t.
  std::string_view body = !r.new_.empty() ? r.new_ : !r.result.empty() ? r.result : r.old;
  idx->body_len[i] = static_cast<uint32_t>(std::min<size_t>(text::cp_len(body), UINT32_MAX));
  idx->obs_line[i] = r.ok_false() && !r.obs.empty();
}

// prev: the index of an earlier parse of the same ledger, or null.
std::shared_ptr<const RecordIndex> build_index(std::shared_ptr<const RecordTable> table,
                                               const RecordIndex* prev) {
  auto idx = std::make_shared<RecordIndex>();
  idx->table = std::move(table);
  const std::vector<const RecordRow*>& all = idx->table->all;
  // The whole record: at most the last kWholeRecordLimit rows.
  const size_t first = all.size() - std::min(all.size(), kWholeRecordLimit);
  idx->rows.reserve(all.size() - first);
  for (size_t i = first; i < all.size(); ++i)
    if (all[i]->step_int) idx->rows.push_back(all[i]);
  auto by_step = [](const RecordRow* a, const RecordRow* b) { return a->step_key < b->step_key; };
  // A re-sort can move rows that prev had at fixed positions, so the incremental path is
  // abandoned.
  if (!std::is_sorted(idx->rows.begin(), idx->rows.end(), by_step)) {
    std::stable_sort(idx->rows.begin(), idx->rows.end(), by_step);
    prev = nullptr;
  }
  if (prev && !extends(*prev, idx->rows)) prev = nullptr;
  const size_t n = idx->rows.size();
  size_t from = 0;
  // Per-row arrays and path tables are copied from prev, and only rows from prev->rows.size() on
  // are processed. Prefix rows that are different records (same_place replacements) get their
  // texts recomputed.
  if (prev) {
    from = prev->rows.size();
    idx->body_len = prev->body_len;
    idx->obs_line = prev->obs_line;
    idx->path_of = prev->path_of;
    idx->think_steps = prev->think_steps;
    idx->paths = prev->paths;
    idx->last_change = prev->last_change;
    idx->path_texts = prev->path_texts;
    for (size_t i = 0; i < from; ++i)
      if (prev->rows[i] != idx->rows[i] && prev->rows[i]->rec != idx->rows[i]->rec)
        set_row_texts(idx.get(), i);
  }
  idx->body_len.resize(n, 0);
  idx->obs_line.resize(n, 0);
  idx->path_of.resize(n, RecordIndex::kNoPath);
  // These maps hold only the new rows' entries; derive later layers them onto prev's maps.
  TextMap<int64_t> tids;
  TextMap<uint32_t> new_paths;
  std::unordered_map<int64_t, int64_t> superseded;
  std::deque<std::string> texts;
  tids.reserve(n - from);
  std::string scratch, folded;
  for (size_t i = from; i < n; ++i) {
    const RecordRow& r = *idx->rows[i];
    set_row_texts(idx.get(), i);
    if (r.tool == "think") idx->think_steps.push_back(r.step_key);
    std::string_view tid = tid_of(r, &scratch);
    if (!tid.empty()) {
      fold_into(tid, &folded);
      // A later row with the same folded tid overwrites an earlier one, so the last step wins.
      tids.insert_or_assign(folded, r.step_key);
    }
    if (r.path.empty()) continue;
    uint32_t id;
    // Path ids are looked up in prev's index first, then among this build's new paths, and only
    // then allocated. The deque keeps each path text at a fixed address while paths refers to it.
    if (const uint32_t* known =
            prev && prev->path_index ? prev->path_index->find(r.path) : nullptr) {
      id = *known;
    } else if (auto it = new_paths.find(r.path); it != new_paths.end()) {
      id = it->second;
    } else {
      id = static_cast<uint32_t>(idx->paths.size());
      idx->paths.push_back(texts.emplace_back(r.path));
      idx->last_change.emplace_back();
      new_paths.emplace(std::string(r.path), id);
    }
    idx->path_of[i] = id;
    // Changes are chained per path, continuing from prev's last_change. Example: changes at steps
    // 4 then 7 record superseded[4] = 7 and leave last_change at 7.
    if (!r.is_change()) continue;
    std::optional<int64_t>& last = idx->last_change[id];
    if (last) superseded[*last] = r.step_key;
    last = r.step_key;
  }
  // Reads a map pointer from prev through a pointer to member, or gives null when there is no
  // prev.
  auto base = [prev](auto member) { return prev ? prev->*member : nullptr; };
  // When no new entries arrived, prev's map is shared as is.
  idx->folded_tids = tids.empty() ? base(&RecordIndex::folded_tids)
                                  : derive(base(&RecordIndex::folded_tids), std::move(tids));
  idx->path_index = new_paths.empty()
                        ? base(&RecordIndex::path_index)
                        : derive(base(&RecordIndex::path_index), std::move(new_paths));
  idx->superseded_by = superseded.empty()
                           ? base(&RecordIndex::superseded_by)
                           : derive(base(&RecordIndex::superseded_by), std::move(superseded));
  // Keeps the new path texts alive alongside prev's, since paths refers into them.
  if (!texts.empty()) idx->path_texts = chain_push(std::move(idx->path_texts), std::move(texts));
  return idx;
}

}  // namespace

// Keeps one index per ledger directory and reuses it while record_table returns the same table.
// Lookups are repeated under build_mu so only one build runs at a time and a build finished
// meanwhile is reused.
std::shared_ptr<const RecordIndex> record_index(std::string_view mem_dir) {
  static std::mutex mu;
  // Guarded by mu: one index per ledger path; builds run one at a time under build_mu.
  static std::map<std::string, std::shared_ptr<const RecordIndex>, std::less<>> memo;
  static std::mutex build_mu;
  std::shared_ptr<const RecordTable> table = record_table(mem_dir);
  const std::string key(mem_dir);
  auto lookup = [&]() -> std::shared_ptr<const RecordIndex> {
    std::lock_guard<std::mutex> lock(mu);
    auto it = memo.find(key);
    return it == memo.end() ? nullptr : it->second;
  };
  std::shared_ptr<const RecordIndex> prev = lookup();
  if (prev && prev->table == table) return prev;
  std::lock_guard<std::mutex> building(build_mu);
  prev = lookup();
  if (prev && prev->table == table) return prev;
  // An index of another parse of the same ledger is extended when the rows allow it.
  const bool related = prev && !prev->table->all.empty() && !table->all.empty() &&
                       prev->table->all.front()->rec == table->all.front()->rec;
  std::shared_ptr<const RecordIndex> idx =
      build_index(std::move(table), related ? prev.get() : nullptr);
  std::shared_ptr<const RecordIndex> old;
  {
    std::lock_guard<std::mutex> lock(mu);
    // std::map::begin is the smallest key, so at 8 entries a new directory evicts that one rather
    // than the oldest.
    if (memo.size() >= 8 && !memo.count(key)) memo.erase(memo.begin());
    auto& slot = memo[key];
    // The replaced index is moved out and released only when old goes out of scope, after mu is
    // unlocked.
    old = std::move(slot);
    slot = idx;
  }
  return idx;
}

// Returns the digested graph file, or the shared empty graph when the file is missing or cannot be
// read. A cached graph is reused on an identity match unless the file was young when cached; in
// that case the bytes are reread and compared.
std::shared_ptr<const GraphEdges> graph_edges(std::string_view mem_dir) {
  static const auto kEmpty = std::make_shared<const GraphEdges>();
  static std::mutex mu;
  // Guarded by mu.
  static std::map<std::string, GraphMemo, std::less<>> memo;
  const std::string path = factweb::graph_path(mem_dir);
  std::optional<fsx::FileIdent> before = fsx::file_ident(path);
  if (!before) return kEmpty;
  GraphMemo known;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = memo.find(path);
    if (it != memo.end() && it->second.ident == *before) {
      if (!it->second.young_bytes) return it->second.graph;
      known = it->second;
    }
  }
  std::optional<std::string> data;
  try {
    data = fsx::read_file(path);
  } catch (const std::system_error&) {
    return kEmpty;
  }
  if (!data) return kEmpty;
  // A file older than the clock's granularity for file times cannot have changed
  // without changing its identity; a younger one is compared by its bytes.
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Young means modified less than one second before now, in nanoseconds.
  const bool young = before->mtime_ns >= now_ns - 1000000000;
  std::shared_ptr<const GraphEdges> graph;
  // Equal bytes reuse the old digest. If the file is still young, nothing is republished; if it
  // has aged, it is republished without bytes, so later calls stop rereading it.
  if (known.young_bytes && *known.young_bytes == *data) {
    if (young) return known.graph;
    graph = known.graph;
  } else {
    graph = digest_edges(factweb::parse_graph(*data));
  }
  // Publish only what was read from one unchanged file state.
  std::optional<fsx::FileIdent> after = fsx::file_ident(path);
  if (after && *after == *before) {
    std::lock_guard<std::mutex> lock(mu);
    // At 16 paths, a new path clears the whole memo.
    if (memo.size() >= 16 && !memo.count(path)) memo.clear();
    memo[path] = GraphMemo{*before, graph,
                           young ? std::make_shared<const std::string>(std::move(*data)) : nullptr};
  }
  return graph;
}

}  // namespace ostrel::eventbook::recall_detail
