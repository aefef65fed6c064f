// Fact graph of a memory directory: named relations (edges) between entities, files,
// commands, events and memory entries, and the queries over a list of edges.
//
// File format: graph.jsonl in the memory directory, one GraphEdge JSON object per line,
// key order significant: id, src, src_raw, rel, dst, dst_raw, created_at, valid_to,
// fact_id, provenance, then any keys a writer added. Non-ASCII written raw, ", " and
// ": " separators, "\n" after each line; created 0644 with its directories.
// Writers: append_edge adds one whole line (one write, completed if the kernel reports
// it short, after a "\n" when the file ends in a torn line); other modules rewrite the
// file whole through a temporary file and rename. Both hold graph_write_mutex(path)
// and an exclusive flock of the file (fsx::FileLock), so no appended line is lost to a
// rewrite in this or another process. Readers take no lock: they skip blank
// lines, lines that do not parse (a torn last line), values that are not objects with
// true src, dst and rel, and lines that are not valid UTF-8.
// The graph is derived data (from extracted memories and ledger events); it is not
// fsynced.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"

namespace ostrel::factweb {

// strip() then casefold(); "" for an empty name.
std::string norm(std::string_view name);
std::string graph_path(std::string_view mem_dir);

// A new GraphEdge with the ten keys in order. rel defaults to "related_to" when empty
// (a relation of blanks becomes ""). provenance null or {} gives {"source": "auto-local"}.
Json new_edge(std::string_view src, std::string_view rel, std::string_view dst,
              const Json& fact_id = nullptr, const Json& provenance = nullptr);

// Appends edge as one line under graph_write_mutex(path), creating the directories and
// the file. true when the whole line was written and the file closed; false after any
// OS error (nothing thrown): the error's text (naming the file and the reason) then goes
// to *error when given, and to the log once until an append to path succeeds again.
bool append_edge(const std::string& path, const Json& edge, std::string* error = nullptr);

// The edges of the file in file order (duplicates and retired edges included); empty
// when the file is missing or unreadable (a symbolic link the store refuses is
// unreadable, and logged once).
std::vector<Json> load_graph(const std::string& path);
// The edges load_graph finds in the file's bytes.
std::vector<Json> parse_graph(std::string_view data);

// The process-wide lock of one graph file, held by append_edge and by every whole-file
// rewrite. Paths are compared after os.path.abspath. The reference stays valid for the
// life of the process.
std::mutex& graph_write_mutex(std::string_view path);

// ---- Queries over a list of edges (no file access) ---------------------------------
// An edge is current while its valid_to is absent or false-like. Edges lacking a
// string src or dst take part in no query.

// Copies of the current edges, in input order.
std::vector<Json> current_edges(const std::vector<Json>& edges);

// Sets valid_to of every current edge whose id equals edge_id (an edge without id has
// id null) to `when`, or the current time when `when` is empty. Returns edges.
std::vector<Json>& invalidate_edge(std::vector<Json>& edges, const Json& edge_id,
                                   std::string_view when = "");

struct Neighbor {
  Json rel;
  Json name;  // dst_raw (else dst) of an outgoing edge, src_raw (else src) of an incoming one
  const Json* edge;  // points into the list given; valid while it is
};
// The current edges touching norm(name), outgoing first within an edge, in edge order.
std::vector<Neighbor> neighbors(const std::vector<Json>& edges, std::string_view name);

// Names reached within depth breadth-first steps along current edges (both directions),
// without the starting names.
std::unordered_set<std::string> related_names(const std::vector<Json>& edges,
                                              const std::vector<std::string>& names, int depth = 1);

// fact_id values (true ones) of the current edges touching a starting name or a name
// reached within depth steps.
std::set<Json> related_fact_ids(const std::vector<Json>& edges,
                                const std::vector<std::string>& names, int depth = 1);

// The current edges of a list by endpoint, so that the walks above visit only the edges
// they reach. Points into the list it was made from: valid while that list is unchanged.
struct EdgeIndex {
  struct Ends {
    const std::string* src = nullptr;  // null when not a string
    const std::string* dst = nullptr;
    const Json* fact_id = nullptr;  // null unless true
  };
  std::unordered_map<std::string, std::vector<uint32_t>> by_node;
  std::vector<Ends> ends;  // by position in the list; only current edges are filled
};
EdgeIndex index_edges(const std::vector<Json>& edges);
// As above, through an index of the edges (which must outlive it).
std::unordered_set<std::string> related_names(const EdgeIndex& index,
                                              const std::vector<std::string>& names, int depth);
std::set<Json> related_fact_ids(const EdgeIndex& index, const std::vector<std::string>& names,
                                int depth);
// Each fact id of related_fact_ids(index, names, depth) with the steps from the starting
// names to the nearest name its edge touches (possibly repeated, unsorted, pointing into
// the indexed edges): those of depth d are the ids with steps <= d.
std::vector<std::pair<const Json*, int>> related_fact_refs_by_depth(
    const EdgeIndex& index, const std::vector<std::string>& names, int depth);
// The same fact ids unsorted and possibly repeated, pointing into the indexed edges.
std::vector<const Json*> related_fact_refs(const EdgeIndex& index,
                                           const std::vector<std::string>& names, int depth);

}  // namespace ostrel::factweb
