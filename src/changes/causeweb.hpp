// Fact-graph edges derived from ledger events and facts:
//   "caused_fix" / "caused_break"  the latest edit at or before a run whose pass/fail
//                                  outcome changed -> the run's signature
//   "precedes"                     the turn that last edited a symbol or file -> the
//                                  next turn that edits it
//   "implemented_in"               an entity name -> a file that implements it
//   "summarizes"                   an insight -> the facts most similar to it
// Every function is pure: it builds new edges with factweb::new_edge (ten standard keys,
// then the extra keys named below) and returns them; nothing is read or written and no
// state survives a call. Safe for concurrent use on unchanging input. Edges carry their
// own copy of the provenance mapping.
//
// Each derivation over events also takes the ledger's borrowed event lists
// (eventbook::EventList: pointers into a parse, valid while the caller holds it), so
// a whole ledger is never copied to derive its edges.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ostrel::causeweb {

// The first non-empty of the event's symbol, path and tid, then trimmed.
std::string node(const Json& e);

// {"at", "sig", "from_ok", "to_ok"} for each outcome change of the events' runs.
std::vector<Json> flips_from_events(const std::vector<Json>& events);
std::vector<Json> flips_from_events(const std::vector<const Json*>& events);

// Provenance given as null or {} (or anything but a non-empty object) uses each
// derivation's default source: "auto-ledger" for causal and precedence edges,
// "auto-bridge" for implementation edges, "auto-insight" for summary edges.

// One edge per outcome change that has an edit at or before it (the last such edit in
// input order), with provenance "at" = the run's time and extra keys "flip" ("fix" or
// "break") and "node" (the edit's node key).
std::vector<Json> derive_causal_edges(const std::vector<Json>& events,
                                      const Json& fact_id = nullptr,
                                      const Json& provenance = nullptr);
std::vector<Json> derive_causal_edges(const std::vector<const Json*>& events,
                                      const Json& fact_id = nullptr,
                                      const Json& provenance = nullptr);

// One edge each time a different turn edits a node (symbol, else path) than the turn
// that edited it last; provenance gets "at" (the edit's) and "of" (the node).
std::vector<Json> derive_precedes_edges(const std::vector<Json>& events,
                                        const Json& provenance = nullptr);
std::vector<Json> derive_precedes_edges(const std::vector<const Json*>& events,
                                        const Json& provenance = nullptr);

// One edge per distinct normalised (entity, target) pair, entity-major. entities and
// targets are null or lists of text (a null item counts as ""); throws
// std::invalid_argument for another item.
std::vector<Json> derive_bridge_edges(const Json& entities, const Json& targets,
                                      const Json& fact_id = nullptr,
                                      const Json& provenance = nullptr);

// Cosine similarity; 0.0 for empty vectors, different lengths or a zero norm.
double cos(std::span<const double> a, std::span<const double> b);

using Specific = std::pair<std::string, std::vector<double>>;
// At most k edges from insight_id to the facts whose similarity is at least threshold,
// most similar first (ties by id, descending), with extra key "sim" (the similarity
// rounded to three decimals). The insight's own id is never linked.
std::vector<Json> derive_summarizes_edges(const std::string& insight_id,
                                          std::span<const double> insight_vec,
                                          const std::vector<Specific>& specifics, size_t k = 5,
                                          double threshold = 0.35,
                                          const Json& provenance = nullptr);

// The causal and precedence edges of events, then the implementation edges when both
// entities and targets are non-empty.
std::vector<Json> derive_all(const std::vector<Json>& events, const Json& entities = nullptr,
                             const Json& targets = nullptr, const Json& fact_id = nullptr,
                             const Json& provenance = nullptr);

}  // namespace ostrel::causeweb
