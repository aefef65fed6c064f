// Association and fact-graph boosts: counts of ids used together, and the facts near a
// query's names in the graph.
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_caches.hpp"
#include "engine/retrieval_internal.hpp"
#include "stores/entrylog.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {

// ---- Association -------------------------------------------------------------------------------

std::shared_ptr<const std::vector<AssocPair>> Retriever::load_assoc_cached(
    const std::string& path) {
  // Pairs come from the association cache rather than from the file on each call; callers only
  // read them through the shared pointer.
  return assoc_->pairs(path);
}

std::optional<std::vector<AssocPair>> Retriever::assoc_touching(
    const std::string& root, const std::string& reader,
    const std::unordered_set<std::string>& ids) {
  // Each source the reader resolves to has its own association log; all their paths are handed to
  // the cache together with the ids, and its optional result is returned unchanged.
  std::vector<std::string> paths;
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    paths.push_back(entrylog::assoc_path(src.dir));
  }
  return assoc_->touching(paths, ids);
}

SimMap& Retriever::assoc_boost(const std::string& root, const std::string& reader, SimMap& sem,
                               const EntryList& order) {
  // An empty similarity map returns before facts_for does any work; otherwise the entries are
  // turned into their facts and the facts overload does the boosting.
  if (sem.empty()) return sem;
  return assoc_boost(root, reader, sem, facts_for(order));
}

std::shared_ptr<const std::vector<AssocPair>> Retriever::merged_assoc(const std::string& root,
                                                                      const std::string& reader) {
  std::vector<std::shared_ptr<const std::vector<AssocPair>>> logs;
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    auto pairs = load_assoc_cached(entrylog::assoc_path(src.dir));
    if (!pairs->empty()) logs.push_back(std::move(pairs));
  }
  // Null means no source holds any pair, which the boost treats as nothing to do.
  if (logs.empty()) return nullptr;
  // One log needs no merging (the usual case: the user directory is rarely used together).
  if (logs.size() == 1) return logs.front();
  auto summed = std::make_shared<std::vector<AssocPair>>();
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const auto& log : logs) {
    for (const AssocPair& p : *log) {
      // Pairs are keyed by (a, b) as stored, so (x, y) and (y, x) stay separate rows. The first
      // log to hold a pair fixes its place, and later logs only add to its count: counts 2 and 3
      // in two logs give one pair with count 5.
      auto [it, fresh] = at.emplace(std::make_pair(p.a, p.b), summed->size());
      if (fresh) {
        summed->push_back(p);
      } else {
        (*summed)[it->second].count += p.count;
      }
    }
  }
  return summed;
}

SimMap& Retriever::assoc_boost(const std::string& root, const std::string& reader, SimMap& sem,
                               const FactsList& order) {
  if (sem.empty()) return sem;
  const auto merged = merged_assoc(root, reader);
  if (!merged) return sem;
  // Seeds: the three best, ties in sem's order (the entries' order).
  detail::BestThree best;
  // Walking the entries' order rather than sem keeps ties in that order; facts with no similarity
  // are never seeds.
  for (const FactsPtr& f : order) {
    if (auto it = sem.find(f->id); it != sem.end()) best.offer(f->id, it->second);
  }
  // The lookup lets boost_associated raise only ids already in sem, in place; ids without a
  // similarity are never added.
  detail::boost_associated(*merged, best.ids(), [&](const std::string& id) -> double* {
    auto it = sem.find(id);
    return it == sem.end() ? nullptr : &it->second;
  });
  return sem;
}

// ---- Fact graph --------------------------------------------------------------------------------

namespace {

// The endpoint name as written, else the normalised one (a hand-edited line may hold a
// null raw name; that must not break every retrieval of the workspace).
const std::string* endpoint_name(const Json& edge, const char* raw, const char* norm) {
  // A non-string or missing value under both keys gives null, which the index loop skips.
  if (const Json* r = json::find(edge, raw); r && r->is_string())
    return &r->get_ref<const std::string&>();
  if (const Json* n = json::find(edge, norm); n && n->is_string())
    return &n->get_ref<const std::string&>();
  return nullptr;
}

}  // namespace

std::shared_ptr<const GraphData> Retriever::load_graph_cached(const std::string& root,
                                                              const std::string& reader) {
  const auto sources = entrylog::resolve_sources(root, reader);
  GraphStamp stamp;
  for (const entrylog::Source& src : sources) {
    // A missing file keeps mtime and size at zero, so a graph created later changes the stamp and
    // forces a rebuild.
    GraphStampItem item{factweb::graph_path(src.dir), 0, 0};
    if (auto id = fsx::file_ident(item.path)) {
      item.mtime_ns = id->mtime_ns;
      item.size = id->size;
    }
    stamp.push_back(std::move(item));
  }
  // A stored graph is reused only while every source's path, mtime and size match.
  if (auto kept = graphs_->find(root, stamp)) return kept;
  auto data = std::make_shared<GraphData>();
  for (const GraphStampItem& item : stamp) {
    // Edges of all sources are joined in source order.
    std::vector<Json> edges = factweb::load_graph(item.path);
    std::move(edges.begin(), edges.end(), std::back_inserter(data->edges));
  }
  std::unordered_set<std::string> seen;
  // Only current edges feed the name index, while by_node indexes every loaded edge; seen keeps
  // each name once, with its tokens worked out here rather than per query.
  for (const Json& edge : factweb::current_edges(data->edges)) {
    for (const std::string* name :
         {endpoint_name(edge, "src_raw", "src"), endpoint_name(edge, "dst_raw", "dst")}) {
      if (name && seen.insert(*name).second)
        data->index.emplace_back(*name, scoring::tokens(*name));
    }
  }
  data->by_node = factweb::index_edges(data->edges);
  graphs_->store(root, std::move(stamp), data);
  return data;
}

std::pair<std::set<std::string>, std::set<std::string>> Retriever::graph_related_ids(
    const std::string& root, const std::string& reader, std::string_view query) {
  auto data = load_graph_cached(root, reader);
  if (data->edges.empty() || query.empty()) return {};
  const std::set<std::string> qt = scoring::tokens(bounded_question(query));
  std::vector<std::string> names;
  // A name matches when any one of its tokens is among the query's tokens.
  for (const auto& [name, toks] : data->index) {
    for (const std::string& t : toks) {
      if (qt.count(t)) {
        names.push_back(name);
        break;
      }
    }
  }
  if (names.empty()) return {};
  // Near: facts within one step of the query's names; far: within two, and not near.
  const auto refs = factweb::related_fact_refs_by_depth(data->by_node, names, 2);
  std::set<std::string> near, far;
  // String ids are used as they are; other ids are turned to text so they can sit in the same
  // sets.
  auto text_of = [](const Json& id) {
    return id.is_string() ? id.get<std::string>() : json::py_str(id);
  };
  for (const auto& [id, steps] : refs) {
    // Steps of 0 or 1 count as near.
    if (steps <= 1) near.insert(text_of(*id));
  }
  for (const auto& [id, steps] : refs) {
    if (steps == 2) {
      std::string t = text_of(*id);
      // An id reached at one step by one name and at two by another counts only as near.
      if (!near.count(t)) far.insert(std::move(t));
    }
  }
  return {std::move(near), std::move(far)};
}

}  // namespace ostrel::engine
