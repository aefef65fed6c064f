// Upkeep of the graph edges derived from the event ledger alone.
#include <exception>
#include <set>
#include <string>
#include <tuple>

#include "changes/causeweb.hpp"
#include "core/fsx.hpp"
#include "engine/ingest.hpp"
#include "ledger/queries.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {

namespace {

constexpr int64_t kEdgeEventLimit = 20000;

using EdgeKey = std::tuple<std::string, std::string, std::string>;

EdgeKey key_of(const Json& edge) {
  return {json::get_str(edge, "src"), json::get_str(edge, "rel"), json::get_str(edge, "dst")};
}

bool ledger_derived_rel(const std::string& rel) {
  return rel == "caused_fix" || rel == "caused_break" || rel == "precedes";
}

// A stored edge that the ledger once yielded and no longer does. Throws for a causal or
// precedence edge whose provenance is neither empty nor a mapping.
bool stale(const Json& edge, const std::set<EdgeKey>& derived) {
  if (!ledger_derived_rel(json::get_str(edge, "rel"))) return false;
  const Json* prov = json::find(edge, "provenance");
  if (prov != nullptr && json::truthy(*prov) && !prov->is_object()) {
    throw std::invalid_argument("edge provenance is not a mapping");
  }
  if (prov == nullptr || !prov->is_object() || json::get_str(*prov, "source") != "auto-ledger") {
    return false;
  }
  return derived.count(key_of(edge)) == 0;
}

}  // namespace

int Ingestor::derive_event_edges(const std::string& mem_dir) {
  try {
    eventbook::QueryArgs args;
    args.limit = kEdgeEventLimit;
    args.drop_scaffold = false;
    // The view keeps the events' records alive while the derivations borrow them.
    const eventbook::QueryResult q = eventbook::query(mem_dir, args);
    if (json::get_int(q.coverage, "n") == 0) return 0;

    std::vector<Json> derived = causeweb::derive_causal_edges(q.events);
    for (Json& e : causeweb::derive_precedes_edges(q.events)) derived.push_back(std::move(e));
    std::set<EdgeKey> derived_keys;
    for (const Json& e : derived) derived_keys.insert(key_of(e));

    const std::string path = factweb::graph_path(mem_dir);
    std::lock_guard<std::mutex> dir(dir_lock(mem_dir));
    std::set<EdgeKey> present;
    {
      // Appends of other threads wait while the file is read and replaced, so none is lost.
      std::lock_guard<std::mutex> graph(factweb::graph_write_mutex(path));
      const std::vector<Json> stored = factweb::load_graph(path);
      std::string kept;
      size_t n_kept = 0;
      for (const Json& edge : stored) {
        if (stale(edge, derived_keys)) continue;
        present.insert(key_of(edge));
        kept += json::dumps(edge);
        kept += '\n';
        ++n_kept;
      }
      if (n_kept < stored.size()) {
        fsx::AtomicFile out(path);
        out.write(kept);
        out.commit();
      }
    }
    int count = 0;
    for (const Json& edge : derived) {
      EdgeKey key = key_of(edge);
      if (present.count(key) != 0) continue;
      if (factweb::append_edge(path, edge)) {
        present.insert(std::move(key));
        ++count;
      }
    }
    return count;
  } catch (...) {
    // Derived edges are rebuilt on the next turn; upkeep never fails an extraction.
    return 0;
  }
}

}  // namespace ostrel::engine
