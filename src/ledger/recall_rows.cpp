// Typed rows of ledger events and the memoised fact graph shared by the recall views.
#include <algorithm>
#include <chrono>
#include <deque>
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

// The row of e; *step_value receives the "step" member (null when absent).
EventRow make_row(const Json& e, const Json** step_value) {
  EventRow r;
  r.event = &e;
  *step_value = nullptr;
  if (!e.is_object()) return r;
  for (const auto& [k, v] : e.get_ref<const Json::object_t&>()) {
    const Json* p = &v;
    switch (k.size()) {
      case 2:
        if (k == "ev")
          r.ev = p;
        else if (k == "ok")
          r.ok = p;
        break;
      case 3:
        if (k == "tid")
          r.tid = p;
        else if (k == "cmd")
          r.cmd = p;
        else if (k == "new")
          r.new_ = p;
        else if (k == "old")
          r.old = p;
        else if (k == "obs")
          r.obs = p;
        break;
      case 4:
        if (k == "tool")
          r.tool = p;
        else if (k == "path")
          r.path = p;
        else if (k == "step")
          *step_value = p;
        break;
      case 6:
        if (k == "symbol")
          r.symbol = p;
        else if (k == "result")
          r.result = p;
        break;
      default:
        break;
    }
  }
  return r;
}

struct GraphMemo {
  fsx::FileIdent ident;
  std::shared_ptr<const GraphEdges> graph;
};

std::shared_ptr<const GraphEdges> digest_edges(std::vector<Json> edges) {
  auto out = std::make_shared<GraphEdges>();
  out->edges = std::move(edges);
  out->views.reserve(out->edges.size());
  auto node_id = [&out](const Json* end) -> int32_t {
    if (!end || end->is_array() || end->is_object()) return -1;
    if (end->is_string()) {
      auto [it, fresh] =
          out->endpoint_ids.emplace(end->get_ref<const std::string&>(), out->node_count);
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
    if (!is_str(v.rel, "precedes") || v.src_id < 0 || v.dst_id < 0) continue;
    out->precedes_adj[static_cast<size_t>(v.src_id)].push_back(v.dst_id);
    out->precedes_adj[static_cast<size_t>(v.dst_id)].push_back(v.src_id);
  }
  return out;
}

}  // namespace

EventRow event_row(const Json& e) {
  const Json* step = nullptr;
  EventRow r = make_row(e, &step);
  if (std::optional<int64_t> s = step ? json_int(*step) : std::nullopt) r.step = *s;
  return r;
}

std::vector<EventRow> step_rows(const EventList& events) {
  std::vector<EventRow> rows;
  rows.reserve(events.size());
  for (const Json* e : events) {
    const Json* step = nullptr;
    EventRow r = make_row(*e, &step);
    if (std::optional<int64_t> s = step ? json_int(*step) : std::nullopt) {
      r.step = *s;
      rows.push_back(r);
    }
  }
  auto by_step = [](const EventRow& a, const EventRow& b) { return a.step < b.step; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_step))
    std::stable_sort(rows.begin(), rows.end(), by_step);
  return rows;
}

std::string_view text_view(const Json* v, std::string* scratch) {
  if (!v) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (!json::truthy(*v)) return {};
  *scratch = json::py_str(*v);
  return *scratch;
}

bool is_str(const Json* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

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

const EventRow* RecordIndex::at_step(int64_t step) const {
  auto it = std::upper_bound(rows.begin(), rows.end(), step,
                             [](int64_t s, const EventRow& r) { return s < r.step; });
  if (it == rows.begin() || std::prev(it)->step != step) return nullptr;
  return &*std::prev(it);
}

namespace {

std::shared_ptr<const RecordIndex> build_index(QueryResult record) {
  auto idx = std::make_shared<RecordIndex>();
  idx->record = std::move(record);
  idx->rows = step_rows(idx->record.events);
  const size_t n = idx->rows.size();
  idx->body_len.assign(n, 0);
  idx->kind.assign(n, RecordIndex::kOther);
  idx->obs_line.assign(n, 0);
  idx->folded_tids.reserve(n);
  std::unordered_map<std::string_view, int64_t> last_edit;  // path -> step
  std::map<std::string, int64_t> last_edit_other;
  std::string scratch, scratch_b, folded;
  for (size_t i = 0; i < n; ++i) {
    const EventRow& r = idx->rows[i];
    std::string_view body = text_view(r.new_, &scratch);
    if (body.empty()) body = text_view(r.result, &scratch);
    if (body.empty()) body = text_view(r.old, &scratch);
    idx->body_len[i] = static_cast<uint32_t>(std::min<size_t>(text::cp_len(body), UINT32_MAX));
    if (is_str(r.tool, "think")) idx->think_steps.push_back(r.step);
    if (is_str(r.ev, "file_edit"))
      idx->kind[i] = RecordIndex::kEdit;
    else if (is_str(r.ev, "file_create"))
      idx->kind[i] = RecordIndex::kCreate;
    else if (is_str(r.ev, "test_run"))
      idx->kind[i] = RecordIndex::kTestRun;
    if (r.path && json::truthy(*r.path)) {
      std::string_view path;
      if (r.path->is_string()) {
        path = r.path->get_ref<const std::string&>();
      } else {
        idx->owned.push_back(json::py_str(*r.path));
        path = idx->owned.back();
      }
      auto it = idx->path_index.find(path);
      if (it == idx->path_index.end()) {
        it = idx->path_index.emplace(std::string(path), static_cast<uint32_t>(idx->paths.size()))
                 .first;
        idx->paths.push_back({path, {}});
      }
      idx->paths[it->second].rows.push_back(static_cast<uint32_t>(i));
    }
    idx->obs_line[i] =
        r.ok && r.ok->is_boolean() && !r.ok->get<bool>() && !text_view(r.obs, &scratch).empty();
    std::string_view tid = text_view(r.tid, &scratch);
    if (!tid.empty()) {
      fold_into(tid, &folded);
      idx->folded_tids.insert_or_assign(folded, r.step);
    }
    if (idx->kind[i] != RecordIndex::kEdit && idx->kind[i] != RecordIndex::kCreate) continue;
    // Paths are map keys as they are: a string path apart from any other value.
    int64_t* last = nullptr;
    bool fresh = false;
    if (r.path && r.path->is_string()) {
      const std::string& path = r.path->get_ref<const std::string&>();
      if (path.empty()) continue;
      auto res = last_edit.emplace(path, r.step);
      last = &res.first->second;
      fresh = res.second;
    } else {
      std::string_view path = text_view(r.path, &scratch_b);
      if (path.empty()) continue;
      auto res = last_edit_other.emplace(json::dumps(*r.path), r.step);
      last = &res.first->second;
      fresh = res.second;
    }
    if (!fresh) {
      idx->superseded_by[*last] = r.step;
      *last = r.step;
    }
  }
  return idx;
}

}  // namespace

std::shared_ptr<const RecordIndex> record_index(std::string_view mem_dir) {
  static std::mutex mu;
  // Guarded by mu.
  static std::map<std::string, std::shared_ptr<const RecordIndex>, std::less<>> memo;
  QueryResult record = whole_record(mem_dir, false);
  const std::string key(mem_dir);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = memo.find(key);
    if (it != memo.end() && it->second->record.view == record.view && record.view)
      return it->second;
  }
  std::shared_ptr<const RecordIndex> idx = build_index(std::move(record));
  if (idx->record.view) {
    std::lock_guard<std::mutex> lock(mu);
    if (memo.size() >= 8 && !memo.count(key)) memo.clear();
    memo[key] = idx;
  }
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
