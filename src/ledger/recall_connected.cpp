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

using recall_detail::str_field;

// An edge field that the graph stage trims or lower-cases must be text; anything else
// makes the edge malformed, which ends the stage.
struct Malformed : std::runtime_error {
  Malformed() : std::runtime_error("malformed graph edge") {}
};

std::string_view edge_text(const Json& edge, std::string_view key, bool null_is_empty) {
  const Json* v = json::find(edge, key);
  if (!v || (null_is_empty && v->is_null())) return {};
  if (!v->is_string()) throw Malformed{};
  return v->get_ref<const std::string&>();
}

// A precedence node as a map key: strings as they are, other scalars in a form no
// string has, so they chain among themselves but never meet a tool-use id.
std::string node_key(const Json& edge, std::string_view key) {
  const Json* v = json::find(edge, key);
  if (v && v->is_string()) return v->get<std::string>();
  if (v && (v->is_array() || v->is_object())) throw Malformed{};
  return std::string("\x01") + (v ? json::dumps(*v) : "null");
}

// symbol, or path when it has none (or path first when path_first), trimmed.
std::string_view name_of(const Json& e, bool path_first, std::string* scratch) {
  std::string a = field_text(e, path_first ? "path" : "symbol");
  if (a.empty()) a = field_text(e, path_first ? "symbol" : "path");
  *scratch = std::string(text::strip(a));
  return *scratch;
}

bool any_term_in(const std::set<std::string>& qterms, std::string_view s) {
  const std::string low = text::lower(s);
  for (const std::string& t : qterms)
    if (low.find(t) != std::string::npos) return true;
  return false;
}

bool is_chain_kind(const Json& e) {
  std::string_view ev = str_field(e, "ev");
  return ev == "file_edit" || ev == "file_create" || ev == "test_run";
}

}  // namespace

ConnectedSelection connected_selection(std::string_view mem_dir, std::string_view q,
                                       std::optional<int64_t> cap) {
  ConnectedSelection out;
  out.record = whole_record(mem_dir, false);
  EventList events;
  std::unordered_map<int64_t, const Json*> by_step;
  for (const Json* e : out.record.events) {
    if (std::optional<int64_t> s = event_step(*e)) {
      events.push_back(e);
      by_step[*s] = e;
    }
  }
  if (by_step.empty()) return out;

  std::set<int64_t> seeds;
  for (int64_t n : step_nums(text::lower(q))) seeds.insert(n);
  for (const Json* e : relevant_events(mem_dir, q, 8).events)
    if (std::optional<int64_t> s = event_step(*e)) seeds.insert(*s);
  const std::vector<std::string> frags = recall_detail::file_fragments(q);
  for (const Json* e : events)
    if (recall_detail::path_has_fragment(*e, frags)) seeds.insert(step_key(*e));
  for (const Json& f : flips(mem_dir, nullptr, 6).flips) {
    for (const char* key : {"step", "since_step"}) {
      const Json* v = json::find(f, key);
      if (std::optional<int64_t> s = v ? json_int(*v) : std::nullopt) seeds.insert(*s);
    }
  }
  if (seeds.empty()) return out;
  out.seeds.assign(seeds.begin(), seeds.end());

  const std::unordered_map<std::string, int64_t> tids = recall_detail::folded_tid_index(events);
  std::set<int64_t> connected;
  try {
    const std::vector<Json> edges = factweb::load_graph(factweb::graph_path(mem_dir));
    std::unordered_set<std::string> seed_tids;
    std::unordered_set<std::string> seed_names;  // compared with an edge's unfolded node
    std::string scratch;
    for (int64_t s : seeds) {
      auto it = by_step.find(s);
      if (it == by_step.end()) continue;
      std::string tid = field_text(*it->second, "tid");
      if (!tid.empty()) seed_tids.insert(factweb::norm(tid));
      std::string_view name = name_of(*it->second, false, &scratch);
      if (!name.empty()) seed_names.emplace(name);
    }
    const std::set<std::string> qterms = terms(q);
    // Events by folded trimmed name, built on first use.
    std::unordered_map<std::string, std::vector<int64_t>> by_name[2];
    bool built[2] = {false, false};
    auto steps_named = [&](bool path_first,
                           const std::string& name) -> const std::vector<int64_t>* {
      const int i = path_first ? 1 : 0;
      if (!built[i]) {
        std::string tmp;
        for (const Json* e : events) {
          std::string_view n = name_of(*e, path_first, &tmp);
          if (!n.empty()) by_name[i][factweb::norm(n)].push_back(step_key(*e));
        }
        built[i] = true;
      }
      auto it = by_name[i].find(name);
      return it == by_name[i].end() ? nullptr : &it->second;
    };

    std::unordered_map<std::string, std::vector<std::string>> fwd, bwd;
    std::unordered_set<std::string> targets;
    for (const Json& edge : edges) {
      const Json* relp = json::find(edge, "rel");
      std::string_view rel =
          relp && relp->is_string() ? std::string_view(relp->get_ref<const std::string&>()) : "";
      if (rel == "precedes") {
        std::string src = node_key(edge, "src");
        std::string dst = node_key(edge, "dst");
        fwd[src].push_back(dst);
        bwd[std::move(dst)].push_back(std::move(src));
      } else if (rel == "caused_fix" || rel == "caused_break") {
        const Json* srcp = json::find(edge, "src");
        if (srcp && (srcp->is_array() || srcp->is_object())) throw Malformed{};
        const std::string* src =
            srcp && srcp->is_string() ? &srcp->get_ref<const std::string&>() : nullptr;
        bool match = src && seed_tids.count(*src);
        if (!match)
          match = seed_names.count(std::string(text::strip(edge_text(edge, "node", true)))) > 0;
        if (!match) match = any_term_in(qterms, edge_text(edge, "dst", true));
        if (!match) continue;
        if (!src) continue;
        auto t = tids.find(*src);
        if (t != tids.end()) {
          connected.insert(t->second);
        } else if (const std::vector<int64_t>* named = steps_named(false, *src)) {
          connected.insert(named->begin(), named->end());
        }
      } else if (rel == "implemented_in") {
        if (any_term_in(qterms, edge_text(edge, "src", true)))
          targets.emplace(text::strip(edge_text(edge, "dst", true)));
      }
    }
    for (const std::string& target : targets) {
      if (target.empty()) continue;
      if (const std::vector<int64_t>* named = steps_named(true, target))
        connected.insert(named->begin(), named->end());
    }
    std::unordered_set<std::string> reached(seed_tids.begin(), seed_tids.end());
    std::vector<std::string> frontier(seed_tids.begin(), seed_tids.end());
    for (int hop = 0; hop < 3 && !frontier.empty(); ++hop) {
      std::vector<std::string> fresh;
      for (const std::string& node : frontier) {
        for (const auto* m : {&fwd, &bwd}) {
          auto it = m->find(node);
          if (it == m->end()) continue;
          for (const std::string& next : it->second)
            if (reached.insert(next).second) fresh.push_back(next);
        }
      }
      for (const std::string& node : fresh) {
        auto t = tids.find(node);
        if (t != tids.end()) connected.insert(t->second);
      }
      frontier = std::move(fresh);
    }
  } catch (const std::exception&) {
    // Graph data is optional: the seeds' neighbourhoods still answer. One malformed
    // edge ends the whole stage (what it connected so far stays; implementation
    // targets and precedence chains then give nothing): kept on purpose.
  }
  out.connected.assign(connected.begin(), connected.end());

  std::set<int64_t> chosen = connected;
  for (const Json* e : events)
    if (str_field(*e, "tool") == "think") chosen.insert(step_key(*e));
  std::unordered_map<std::string, std::vector<const Json*>> chains;  // seed path -> events
  for (int64_t s : seeds) {
    for (int64_t d : {-1, 0, 1}) {
      int64_t n;
      if (!__builtin_add_overflow(s, d, &n)) chosen.insert(n);
    }
    auto it = by_step.find(s);
    if (it == by_step.end()) continue;
    std::string path = field_text(*it->second, "path");
    if (!path.empty()) chains.emplace(std::move(path), std::vector<const Json*>{});
  }
  if (!chains.empty()) {
    for (const Json* e : events) {
      if (!is_chain_kind(*e)) continue;
      auto it = chains.find(field_text(*e, "path"));
      if (it != chains.end()) it->second.push_back(e);
    }
    for (auto& [path, chain] : chains) {
      std::stable_sort(chain.begin(), chain.end(),
                       [](const Json* a, const Json* b) { return step_key(*a) < step_key(*b); });
      for (size_t i = 0; i < chain.size() && i < 12; ++i) chosen.insert(step_key(*chain[i]));
    }
  }

  for (int64_t s : chosen) {
    auto it = by_step.find(s);
    if (it != by_step.end()) out.events.push_back(it->second);
  }
  if (cap) {
    const int64_t size = static_cast<int64_t>(out.events.size());
    const int64_t keep =
        *cap >= 0 ? std::min(*cap, size) : std::max<int64_t>(0, size + std::max(*cap, -size));
    out.events.resize(static_cast<size_t>(keep));
  }
  return out;
}

std::string connected_record(std::string_view mem_dir, std::string_view q,
                             std::optional<int64_t> cap, std::optional<int64_t> body_chars) {
  ConnectedSelection sel = connected_selection(mem_dir, q, cap);
  if (sel.events.empty()) return {};
  return render_step_window(sel.events, body_chars);
}

}  // namespace ostrel::eventbook
