/*
 * Keeps the fact graph as a JSON-lines file of edges and answers queries over the loaded edges in
 * memory. new_edge builds an edge with normalised endpoints, append_edge writes it as one line
 * under a per-path mutex, and load_graph and parse_graph read the file back, dropping malformed
 * lines. current_edges and neighbors scan the list directly. related_names and the related_fact_*
 * functions build an EdgeIndex of pointers into the list and walk breadth-first from the
 * normalised start names. The index and Neighbor results point into the caller's list, so that
 * list must stay unchanged while they are in use.
 */
#include "stores/factweb.hpp"

#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/diag.hpp"
#include "core/digest.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"

namespace ostrel::factweb {

namespace {

std::string now() { return timeutil::now_iso(); }

bool is_current(const Json& edge) {
  const Json* v = json::find(edge, "valid_to");
  // A valid_to of null, false, 0 or "" still counts as current. Only a true value retires the
  // edge.
  return !v || !json::truthy(*v);
}

// The edge's src or dst as a string, or nullptr.
const std::string* node(const Json& edge, std::string_view key) {
  const Json* v = json::find(edge, key);
  // The result points into the edge's own string, so it stays valid only while the edge is
  // unchanged.
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::unordered_set<std::string> start_set(const std::vector<std::string>& names) {
  // Start names are normalised like stored endpoints, and those empty after stripping drop out.
  // For example, {" Foo ", "  "} gives {"foo"}.
  std::unordered_set<std::string> out;
  for (const std::string& n : names) {
    std::string k = norm(n);
    if (!k.empty()) out.insert(std::move(k));
  }
  return out;
}

}  // namespace

std::string norm(std::string_view name) {
  if (name.empty()) return std::string();
  return text::casefold(text::strip(name));
}

std::string graph_path(std::string_view mem_dir) { return pathx::join(mem_dir, "graph.jsonl"); }

Json new_edge(std::string_view src, std::string_view rel, std::string_view dst, const Json& fact_id,
              const Json& provenance) {
  Json edge = Json::object();
  // The id is the first 12 hex digits of a random UUID with its dashes removed.
  std::string hex = digest::uuid4();
  std::string id;
  for (char c : hex) {
    if (c != '-') id += c;
    if (id.size() == 12) break;
  }
  edge["id"] = id;
  // src and dst hold the normalised key that queries match. The _raw fields keep the stripped
  // original spelling, which neighbors returns.
  edge["src"] = norm(src);
  edge["src_raw"] = std::string(text::strip(src));
  edge["rel"] = rel.empty() ? std::string("related_to") : std::string(text::strip(rel));
  edge["dst"] = norm(dst);
  edge["dst_raw"] = std::string(text::strip(dst));
  edge["created_at"] = now();
  edge["valid_to"] = nullptr;
  edge["fact_id"] = fact_id;
  if (provenance.is_null() || (provenance.is_object() && provenance.empty())) {
    edge["provenance"] = Json::object({{"source", "auto-local"}});
  } else {
    edge["provenance"] = provenance;
  }
  return edge;
}

std::mutex& graph_write_mutex(std::string_view path) {
  static std::mutex registry_mu;
  // Guarded by registry_mu. Entries are never removed, so references stay valid.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  // For example, "graph.jsonl" and "./graph.jsonl" map to one mutex.
  std::string key = pathx::abspath(path);
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool append_edge(const std::string& path, const Json& edge, std::string* error) {
  // The line is serialised before the lock is taken, so the locked section covers only directory
  // creation and the write.
  std::string line = json::dumps(edge);
  line += '\n';
  std::lock_guard<std::mutex> lock(graph_write_mutex(path));
  try {
    std::string dir = pathx::dirname(path);
    // dirname is empty for a bare file name, and then nothing is created.
    if (!dir.empty()) fsx::make_dirs(dir);
    fsx::append_lines(path, line);
  } catch (const std::system_error& e) {
    diag_once(e.what(), std::string("fact graph edge not stored: ") + e.what());
    if (error != nullptr) *error = e.what();
    return false;
  }
  diag_forget(path);
  return true;
}

std::vector<Json> load_graph(const std::string& path) {
  std::optional<std::string> data;
  try {
    // Any OS error while reading, including one from refuse_linked, gives an empty graph with no
    // log line from here.
    data = fsx::read_file(path);
    // A link reads as missing; the log says why it is left out.
    if (!data) fsx::refuse_linked(path);
  } catch (const std::system_error&) {
    return {};
  }
  return data ? parse_graph(*data) : std::vector<Json>();
}

std::vector<Json> parse_graph(std::string_view data) {
  std::vector<Json> out;
  for (std::string_view line : text::split_records(data)) {
    // The UTF-8 check comes before stripping, so a line with any invalid byte is skipped whole.
    if (!text::is_valid_utf8(line)) continue;
    line = text::strip(line);
    if (line.empty()) continue;
    std::optional<Json> v = json::loads(line);
    if (!v || !v->is_object()) continue;
    const Json* src = json::find(*v, "src");
    const Json* dst = json::find(*v, "dst");
    const Json* rel = json::find(*v, "rel");
    // For example, {"src":"a","dst":"","rel":"x"} is dropped. A true but non-string src is kept,
    // but queries ignore it.
    if (!src || !dst || !rel || !json::truthy(*src) || !json::truthy(*dst) || !json::truthy(*rel)) {
      continue;
    }
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<Json> current_edges(const std::vector<Json>& edges) {
  std::vector<Json> out;
  for (const Json& e : edges) {
    if (is_current(e)) out.push_back(e);
  }
  return out;
}

std::vector<Json>& invalidate_edge(std::vector<Json>& edges, const Json& edge_id,
                                   std::string_view when) {
  // One stamp serves every match, so edges sharing an id are retired with an identical time.
  const std::string stamp = when.empty() ? now() : std::string(when);
  for (Json& e : edges) {
    if (!e.is_object()) continue;
    const Json* id = json::find(e, "id");
    const Json& have = id ? *id : Json(nullptr);
    // The whole Json values are compared, so id "7" and id 7 differ. Edges already retired keep
    // their original valid_to.
    if (have == edge_id && is_current(e)) e["valid_to"] = stamp;
  }
  return edges;
}

std::vector<Neighbor> neighbors(const std::vector<Json>& edges, std::string_view name) {
  const std::string n = norm(name);
  std::vector<Neighbor> out;
  auto far_name = [](const Json& e, std::string_view raw, std::string_view plain) {
    const Json* v = json::find(e, raw);
    if (!v) v = json::find(e, plain);
    return v ? *v : Json(nullptr);
  };
  for (const Json& e : edges) {
    if (!is_current(e)) continue;
    const std::string* src = node(e, "src");
    const std::string* dst = node(e, "dst");
    const Json* rel = json::find(e, "rel");
    Json r = rel ? *rel : Json(nullptr);
    // A self-loop on n appears once, as outgoing.
    if (src && *src == n) {
      out.push_back({r, far_name(e, "dst_raw", "dst"), &e});
    } else if (dst && *dst == n) {
      out.push_back({r, far_name(e, "src_raw", "src"), &e});
    }
  }
  return out;
}

EdgeIndex index_edges(const std::vector<Json>& edges) {
  EdgeIndex index;
  // ends is sized to the whole list so that index i matches the edge's position. Retired edges
  // keep empty Ends and are absent from by_node.
  index.ends.resize(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const Json& e = edges[i];
    if (!is_current(e)) continue;
    const std::string* src = node(e, "src");
    const std::string* dst = node(e, "dst");
    const Json* fid = json::find(e, "fact_id");
    index.ends[i] = {src, dst, fid && json::truthy(*fid) ? fid : nullptr};
    if (src) index.by_node[*src].push_back(static_cast<uint32_t>(i));
    // A self-loop is listed once under its node, not twice.
    if (dst && !(src && *src == *dst)) index.by_node[*dst].push_back(static_cast<uint32_t>(i));
  }
  return index;
}

namespace {

// The names a walk of depth steps reaches from the starting names (not those themselves),
// each with the step it was first reached at.
std::unordered_map<std::string, int> walk(const EdgeIndex& index,
                                          const std::vector<std::string>& names, int depth) {
  std::unordered_set<std::string> seen = start_set(names);
  std::unordered_set<std::string> frontier = seen;
  std::unordered_map<std::string, int> reached;
  // Each step expands only the names first reached in the step before. The loop ends early when
  // nothing new is found, and a depth of 0 or less yields nothing.
  for (int step = 0; step < depth && !frontier.empty(); ++step) {
    std::unordered_set<std::string> found;
    auto reach = [&](const std::string& far) {
      if (!seen.contains(far)) found.insert(far);
    };
    for (const std::string& at : frontier) {
      auto it = index.by_node.find(at);
      if (it == index.by_node.end()) continue;
      for (uint32_t i : it->second) {
        const std::string* src = index.ends[i].src;
        const std::string* dst = index.ends[i].dst;
        if (!src || !dst) continue;  // a walk needs both ends
        // The end that is not at is reached, so edges are walked in both directions. Names already
        // seen, the start names among them, are never added again.
        reach(*src == at ? *dst : *src);
        if (*dst == at) reach(*src);
      }
    }
    for (const std::string& f : found) {
      seen.insert(f);
      // For example, starting at a with edges a-b and b-c and depth 2 gives b:1 and c:2.
      reached.emplace(f, step + 1);
    }
    frontier = std::move(found);
  }
  return reached;
}

}  // namespace

std::unordered_set<std::string> related_names(const EdgeIndex& index,
                                              const std::vector<std::string>& names, int depth) {
  std::unordered_set<std::string> out;
  for (auto& [name, step] : walk(index, names, depth)) out.insert(name);
  return out;
}

std::vector<std::pair<const Json*, int>> related_fact_refs_by_depth(
    const EdgeIndex& index, const std::vector<std::string>& names, int depth) {
  std::unordered_map<std::string, int> steps = walk(index, names, depth);
  // The start names are added at step 0 because walk leaves them out, so their own edges
  // contribute fact ids at distance 0.
  for (const std::string& n : names) steps.insert_or_assign(norm(n), 0);
  std::vector<std::pair<const Json*, int>> out;
  for (const auto& [at, step] : steps) {
    auto it = index.by_node.find(at);
    if (it == index.by_node.end()) continue;
    for (uint32_t i : it->second) {
      // An edge touching two visited names yields its fact id once for each name, each with that
      // name's step.
      if (const Json* fid = index.ends[i].fact_id) out.emplace_back(fid, step);
    }
  }
  return out;
}

std::vector<const Json*> related_fact_refs(const EdgeIndex& index,
                                           const std::vector<std::string>& names, int depth) {
  std::vector<const Json*> out;
  for (const auto& [fid, step] : related_fact_refs_by_depth(index, names, depth)) {
    out.push_back(fid);
  }
  return out;
}

std::set<Json> related_fact_ids(const EdgeIndex& index, const std::vector<std::string>& names,
                                int depth) {
  std::set<Json> out;
  // The set removes repeats by Json ordering and copies the values out of the edges.
  for (const Json* fid : related_fact_refs(index, names, depth)) out.insert(*fid);
  return out;
}

std::unordered_set<std::string> related_names(const std::vector<Json>& edges,
                                              const std::vector<std::string>& names, int depth) {
  // A fresh index is built on every call. Repeated queries over one unchanged list can build it
  // once with index_edges.
  return related_names(index_edges(edges), names, depth);
}

std::set<Json> related_fact_ids(const std::vector<Json>& edges,
                                const std::vector<std::string>& names, int depth) {
  return related_fact_ids(index_edges(edges), names, depth);
}

}  // namespace ostrel::factweb
