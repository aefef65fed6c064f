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

struct GraphMemo {
  fsx::FileIdent ident;
  std::shared_ptr<const GraphEdges> graph;
};

std::shared_ptr<const GraphEdges> digest_edges(std::vector<Json> edges) {
  auto out = std::make_shared<GraphEdges>();
  out->edges = std::move(edges);
  out->views.reserve(out->edges.size());
  std::string folded;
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
    if (is_link_rel(v.rel)) {
      v.src_id = node_id(v.src);
      v.dst_id = node_id(v.dst);
    }
    out->views.push_back(v);
  }
  out->precedes_adj.resize(static_cast<size_t>(out->node_count));
  for (const EdgeView& v : out->views) {
    if (!is_text(v.rel, "precedes") || v.src_id < 0 || v.dst_id < 0) continue;
    out->precedes_adj[static_cast<size_t>(v.src_id)].push_back(v.dst_id);
    out->precedes_adj[static_cast<size_t>(v.dst_id)].push_back(v.src_id);
  }
  return out;
}

}  // namespace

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
  auto out = std::make_shared<EndpointSteps>();
  out->known.assign(static_cast<size_t>(graph->node_count), 0);
  out->step.assign(static_cast<size_t>(graph->node_count), 0);
  for (const auto& [end, id] : graph->endpoint_ids) {
    auto it = index->folded_tids.find(end);
    if (it == index->folded_tids.end()) continue;
    out->known[static_cast<size_t>(id)] = 1;
    out->step[static_cast<size_t>(id)] = it->second;
  }
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(memo, [](const Slot& s) { return s.index.expired() || s.graph.expired(); });
  if (memo.size() >= 8) memo.erase(memo.begin());
  memo.push_back(Slot{index, graph, out});
  return out;
}

std::vector<uint32_t> RecordIndex::rows_with_fragment(const std::vector<std::string>& frags) const {
  std::vector<uint32_t> out;
  if (frags.empty()) return out;
  for (const PathRows& p : paths) {
    for (const std::string& f : frags) {
      if (p.path.find(f) == std::string_view::npos) continue;
      out.insert(out.end(), p.rows.begin(), p.rows.end());
      break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const RecordRow* RecordIndex::at_step(int64_t step) const {
  auto it = std::upper_bound(rows.begin(), rows.end(), step,
                             [](int64_t s, const RecordRow* r) { return s < r->step_key; });
  if (it == rows.begin() || (*std::prev(it))->step_key != step) return nullptr;
  return *std::prev(it);
}

namespace {

std::shared_ptr<const RecordIndex> build_index(std::shared_ptr<const RecordTable> table) {
  auto idx = std::make_shared<RecordIndex>();
  idx->table = std::move(table);
  for (const RecordRow* r : record_rows(*idx->table, false))
    if (r->step_int) idx->rows.push_back(r);
  auto by_step = [](const RecordRow* a, const RecordRow* b) { return a->step_key < b->step_key; };
  if (!std::is_sorted(idx->rows.begin(), idx->rows.end(), by_step))
    std::stable_sort(idx->rows.begin(), idx->rows.end(), by_step);
  const size_t n = idx->rows.size();
  idx->body_len.assign(n, 0);
  idx->obs_line.assign(n, 0);
  idx->folded_tids.reserve(n);
  TextMap<int64_t> last_edit;  // path -> step
  std::string scratch, folded;
  for (size_t i = 0; i < n; ++i) {
    const RecordRow& r = *idx->rows[i];
    std::string_view body = !r.new_.empty() ? r.new_ : !r.result.empty() ? r.result : r.old;
    idx->body_len[i] = static_cast<uint32_t>(std::min<size_t>(text::cp_len(body), UINT32_MAX));
    idx->obs_line[i] = r.ok_false() && !r.obs.empty();
    if (r.tool == "think") idx->think_steps.push_back(r.step_key);
    std::string_view tid = field_view(*r.rec, "tid", &scratch);
    if (!tid.empty()) {
      fold_into(tid, &folded);
      idx->folded_tids.insert_or_assign(folded, r.step_key);
    }
    if (r.path.empty()) continue;
    auto p = idx->path_index.find(r.path);
    if (p == idx->path_index.end()) {
      p = idx->path_index.emplace(std::string(r.path), static_cast<uint32_t>(idx->paths.size()))
              .first;
      idx->paths.push_back({r.path, {}});
    }
    idx->paths[p->second].rows.push_back(static_cast<uint32_t>(i));
    if (!r.is_change()) continue;
    auto [it, fresh] = last_edit.emplace(std::string(r.path), r.step_key);
    if (!fresh) {
      idx->superseded_by[it->second] = r.step_key;
      it->second = r.step_key;
    }
  }
  return idx;
}

}  // namespace

std::shared_ptr<const RecordIndex> record_index(std::string_view mem_dir) {
  static std::mutex mu;
  // Guarded by mu.
  static std::map<std::string, std::shared_ptr<const RecordIndex>, std::less<>> memo;
  std::shared_ptr<const RecordTable> table = record_table(mem_dir);
  const std::string key(mem_dir);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = memo.find(key);
    if (it != memo.end() && it->second->table == table) return it->second;
  }
  std::shared_ptr<const RecordIndex> idx = build_index(std::move(table));
  std::lock_guard<std::mutex> lock(mu);
  if (memo.size() >= 8 && !memo.count(key)) memo.clear();
  memo[key] = idx;
  return idx;
}

std::shared_ptr<const GraphEdges> graph_edges(std::string_view mem_dir) {
  static const auto kEmpty = std::make_shared<const GraphEdges>();
  static std::mutex mu;
  // Guarded by mu.
  static std::map<std::string, GraphMemo, std::less<>> memo;
  const std::string path = factweb::graph_path(mem_dir);
  std::optional<fsx::FileIdent> before = fsx::file_ident(path);
  if (!before) return kEmpty;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = memo.find(path);
    if (it != memo.end() && it->second.ident == *before) return it->second.graph;
  }
  std::shared_ptr<const GraphEdges> graph = digest_edges(factweb::load_graph(path));
  // Publish only what was read from one unchanged file state, and only once the file
  // is older than the clock's granularity for file times: a rewrite of equal size
  // within the same tick would otherwise look unchanged.
  std::optional<fsx::FileIdent> after = fsx::file_ident(path);
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (after && *after == *before && before->mtime_ns < now_ns - 1000000000) {
    std::lock_guard<std::mutex> lock(mu);
    if (memo.size() >= 16 && !memo.count(path)) memo.clear();
    memo[path] = GraphMemo{*before, graph};
  }
  return graph;
}

}  // namespace ostrel::eventbook::recall_detail
