// The fact graph over any file: loading and every query never fail, and an edge
// appended to the file is read back after the edges that were there before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "stores/factweb.hpp"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = factweb::graph_path(fuzz::fresh_dir("graph"));
  fuzz::append_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<Json> edges = factweb::load_graph(path);

  std::vector<std::string> names;
  for (const Json& e : edges) {
    for (const char* key : {"src", "dst"}) {
      const Json* v = json::find(e, key);
      if (v && v->is_string()) names.push_back(v->get<std::string>());
    }
    if (names.size() >= 4) break;
  }
  (void)factweb::current_edges(edges);
  for (const std::string& n : names) (void)factweb::neighbors(edges, n);
  (void)factweb::related_names(edges, names, 2);
  (void)factweb::related_fact_ids(edges, names, 2);
  if (!edges.empty()) {
    std::vector<Json> copy = edges;
    factweb::invalidate_edge(copy, json::find(edges.front(), "id") ? edges.front()["id"] : Json(),
                             "2026-01-01T00:00:00+00:00");
  }

  const Json edge = factweb::new_edge("fuzz src", "uses", "fuzz dst");
  fuzz::check(factweb::append_edge(path, edge), "append_edge failed");
  std::vector<Json> after = factweb::load_graph(path);
  edges.push_back(edge);
  // Text, not values: NaN never equals itself.
  const std::string want = json::dumps(Json(edges)), got = json::dumps(Json(after));
  fuzz::check(got == want, "the appended edge or an earlier one was lost", want + "\n" + got);
  return 0;
}
