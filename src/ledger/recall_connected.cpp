// Connected record: question seeds widened over the fact graph and the ledger.
#include <algorithm>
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

// An edge field that the graph stage trims or lower-cases must be text; anything else
// makes the edge malformed, which ends the stage.
struct Malformed : std::runtime_error {
  Malformed() : std::runtime_error("malformed graph edge") {}
};

std::string_view edge_text(const Json* v) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw Malformed{};
  return v->get_ref<const std::string&>();
}

// symbol, or path when it has none (or path first when path_first), trimmed.
std::string_view name_of(const RecordRow& r, bool path_first) {
  std::string_view a = path_first ? r.path : r.symbol;
  if (a.empty()) a = path_first ? r.symbol : r.path;
  return text::strip(a);
}

bool any_term_in(const std::set<std::string>& qterms, std::string_view s) {
  const std::string low = text::lower(s);
  for (const std::string& t : qterms)
    if (low.find(t) != std::string::npos) return true;
  return false;
}

bool is_chain_kind(const RecordRow& r) {
  return r.is_change() || r.kind == RecordRow::Kind::kTestRun;
}

// Steps the question points at: named steps, relevant events, rows of named files and
// the latest flips.
std::set<int64_t> question_seeds(std::string_view mem_dir, std::string_view q,
                                 const recall_detail::RecordIndex& index) {
  std::set<int64_t> seeds;
  for (int64_t n : step_nums(text::lower(q))) seeds.insert(n);
  for (const Json* e : relevant_events(mem_dir, q, 8).events)
    if (std::optional<int64_t> s = event_step(*e)) seeds.insert(*s);
  const std::vector<std::string> frags = recall_detail::file_fragments(q);
  for (uint32_t i : index.rows_with_fragment(frags)) seeds.insert(index.rows[i]->step_key);
  for (const Json& f : flips(mem_dir, nullptr, 6).flips) {
    for (const char* key : {"step", "since_step"}) {
      const Json* v = json::find(f, key);
      if (std::optional<int64_t> s = v ? json_int(*v) : std::nullopt) seeds.insert(*s);
    }
  }
  return seeds;
}

// What the seeds' rows give an edge to match: their folded tool-use ids and their
// trimmed names (compared with an edge's unfolded node).
struct SeedKeys {
  std::unordered_set<std::string> tids;
  std::unordered_set<std::string> names;
};

SeedKeys seed_keys(const recall_detail::RecordIndex& index, const std::set<int64_t>& seeds) {
  SeedKeys keys;
  std::string scratch;
  for (int64_t s : seeds) {
    const RecordRow* seed = index.at_step(s);
    if (!seed) continue;
    std::string_view tid = field_view(*seed->rec, Record::kTid, &scratch);
    if (!tid.empty()) keys.tids.insert(factweb::norm(tid));
    std::string_view name = name_of(*seed, false);
    if (!name.empty()) keys.names.emplace(name);
  }
  return keys;
}

// Steps of the rows by folded trimmed name (symbol first, or path first), each map built
// on first use.
class StepsByName {
 public:
  explicit StepsByName(const std::vector<const RecordRow*>& rows) : rows_(rows) {}

  const std::vector<int64_t>* find(bool path_first, const std::string& name) {
    const int i = path_first ? 1 : 0;
    if (!built_[i]) {
      std::string folded;
      for (const RecordRow* r : rows_) {
        std::string_view n = name_of(*r, path_first);
        if (n.empty()) continue;
        recall_detail::fold_into(n, &folded);
        by_name_[i][folded].push_back(r->step_key);
      }
      built_[i] = true;
    }
    auto it = by_name_[i].find(name);
    return it == by_name_[i].end() ? nullptr : &it->second;
  }

 private:
  const std::vector<const RecordRow*>& rows_;
  std::unordered_map<std::string, std::vector<int64_t>> by_name_[2];
  bool built_[2] = {false, false};
};

// Walks the edges once: a causal edge from a seed (by tool-use id or name) or toward a
// question term connects its source's step; an implementation edge whose source names a
// question term adds its folded target to targets. Throws Malformed at a malformed edge,
// with what it connected so far kept.
void follow_edges(const recall_detail::GraphEdges& graph, const recall_detail::EndpointSteps& tids,
                  const SeedKeys& keys, const std::set<std::string>& qterms,
                  StepsByName& steps_named, std::set<int64_t>& connected,
                  std::unordered_set<std::string>& targets) {
  for (const recall_detail::EdgeView& v : graph.views) {
    std::string_view rel =
        v.rel && v.rel->is_string() ? std::string_view(v.rel->get_ref<const std::string&>()) : "";
    if (rel == "precedes") {
      // Their chains are indexed with the graph; only a malformed one matters here.
      if (recall_detail::unhashable(v.src) || recall_detail::unhashable(v.dst)) throw Malformed{};
    } else if (rel == "caused_fix" || rel == "caused_break") {
      const Json* srcp = v.src;
      if (srcp && (srcp->is_array() || srcp->is_object())) throw Malformed{};
      const std::string* src =
          srcp && srcp->is_string() ? &srcp->get_ref<const std::string&>() : nullptr;
      std::string src_folded;
      if (src) recall_detail::fold_into(*src, &src_folded);
      bool match = src && keys.tids.count(src_folded);
      if (!match) match = keys.names.count(std::string(text::strip(edge_text(v.node)))) > 0;
      if (!match) match = any_term_in(qterms, edge_text(v.dst));
      if (!match) continue;
      if (!src) continue;
      if (const int64_t* t = tids.find(v.src_id)) {
        connected.insert(*t);
      } else if (const std::vector<int64_t>* named = steps_named.find(false, src_folded)) {
        connected.insert(named->begin(), named->end());
      }
    } else if (rel == "implemented_in") {
      if (any_term_in(qterms, edge_text(v.src))) {
        std::string target;
        recall_detail::fold_into(edge_text(v.dst), &target);
        targets.insert(std::move(target));
      }
    }
  }
}

// Precedence expansion over node ids from the seeds' tool-use ids, up to three hops in
// either direction.
void follow_precedence(const recall_detail::GraphEdges& graph,
                       const recall_detail::EndpointSteps& tids,
                       const std::unordered_set<std::string>& seed_tids,
                       std::set<int64_t>& connected) {
  std::vector<char> reached(static_cast<size_t>(graph.node_count), 0);
  std::vector<int32_t> frontier;
  for (const std::string& tid : seed_tids) {
    auto it = graph.endpoint_ids.find(tid);
    if (it == graph.endpoint_ids.end()) continue;
    reached[static_cast<size_t>(it->second)] = 1;
    frontier.push_back(it->second);
  }
  for (int hop = 0; hop < 3 && !frontier.empty(); ++hop) {
    std::vector<int32_t> fresh;
    for (int32_t node : frontier) {
      for (int32_t next : graph.precedes_adj[static_cast<size_t>(node)]) {
        if (reached[static_cast<size_t>(next)]) continue;
        reached[static_cast<size_t>(next)] = 1;
        fresh.push_back(next);
      }
    }
    for (int32_t node : fresh)
      if (const int64_t* t = tids.find(node)) connected.insert(*t);
    frontier = std::move(fresh);
  }
}

// Steps the fact graph connects to the seeds: causal edges, implementation targets, then
// precedence chains.
std::set<int64_t> graph_connected(std::string_view mem_dir, std::string_view q,
                                  const std::shared_ptr<const recall_detail::RecordIndex>& index,
                                  const std::set<int64_t>& seeds) {
  std::set<int64_t> connected;
  try {
    std::shared_ptr<const recall_detail::GraphEdges> graph = recall_detail::graph_edges(mem_dir);
    std::shared_ptr<const recall_detail::EndpointSteps> tids =
        recall_detail::endpoint_steps(index, graph);
    const SeedKeys keys = seed_keys(*index, seeds);
    const std::set<std::string> qterms = terms(q);
    StepsByName steps_named(index->rows);
    std::unordered_set<std::string> targets;
    follow_edges(*graph, *tids, keys, qterms, steps_named, connected, targets);
    for (const std::string& target : targets) {
      if (target.empty()) continue;
      if (const std::vector<int64_t>* named = steps_named.find(true, target))
        connected.insert(named->begin(), named->end());
    }
    follow_precedence(*graph, *tids, keys.tids, connected);
  } catch (const std::exception&) {
    // Graph data is optional: the seeds' neighbourhoods still answer. One malformed
    // edge ends the whole stage (what it connected so far stays; implementation
    // targets and precedence chains then give nothing): kept on purpose.
  }
  return connected;
}

// The connected steps, the "think" steps, each seed with its two neighbours, and the
// earliest 12 changes and test runs on each seed's path.
std::set<int64_t> neighbourhood(const recall_detail::RecordIndex& index,
                                const std::set<int64_t>& seeds,
                                const std::set<int64_t>& connected) {
  std::set<int64_t> chosen = connected;
  chosen.insert(index.think_steps.begin(), index.think_steps.end());
  for (int64_t s : seeds) {
    for (int64_t d : {-1, 0, 1}) {
      int64_t n;
      if (!__builtin_add_overflow(s, d, &n)) chosen.insert(n);
    }
    const RecordRow* seed = index.at_step(s);
    if (!seed || seed->path.empty()) continue;
    // The path's rows are in step order: the first 12 that qualify are its earliest.
    size_t taken = 0;
    for (uint32_t i : index.rows_of_path(seed->path)) {
      if (taken == 12) break;
      if (!is_chain_kind(*index.rows[i])) continue;
      chosen.insert(index.rows[i]->step_key);
      ++taken;
    }
  }
  return chosen;
}

// events cut to cap as a Python slice [:cap] would.
void apply_cap(EventList& events, std::optional<int64_t> cap) {
  if (!cap) return;
  const int64_t size = static_cast<int64_t>(events.size());
  const int64_t keep =
      *cap >= 0 ? std::min(*cap, size) : std::max<int64_t>(0, size + std::max(*cap, -size));
  events.resize(static_cast<size_t>(keep));
}

}  // namespace

ConnectedSelection connected_selection(std::string_view mem_dir, std::string_view q,
                                       std::optional<int64_t> cap) {
  ConnectedSelection out;
  out.index = recall_detail::record_index(mem_dir);
  const recall_detail::RecordIndex& index = *out.index;
  if (index.rows.empty()) return out;

  const std::set<int64_t> seeds = question_seeds(mem_dir, q, index);
  if (seeds.empty()) return out;
  out.seeds.assign(seeds.begin(), seeds.end());

  const std::set<int64_t> connected = graph_connected(mem_dir, q, out.index, seeds);
  out.connected.assign(connected.begin(), connected.end());

  for (int64_t s : neighbourhood(index, seeds, connected)) {
    if (const RecordRow* r = index.at_step(s)) out.events.push_back(&r->rec->json());
  }
  apply_cap(out.events, cap);
  return out;
}

std::string connected_record(std::string_view mem_dir, std::string_view q,
                             std::optional<int64_t> cap, std::optional<int64_t> body_chars) {
  ConnectedSelection sel = connected_selection(mem_dir, q, cap);
  if (sel.events.empty()) return {};
  return render_step_window(sel.events, body_chars);
}

}  // namespace ostrel::eventbook
