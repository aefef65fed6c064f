/*
 * Derives fact-graph edges from ledger events, entity and target lists, and embedding vectors, and
 * keeps no state of its own. Each event derivation has two overloads: the vector form turns its
 * events into pointers and runs the pointer form, so both share one body. Causal edges build on
 * flips_from_events, which reshapes eventbook's outcome changes into at/sig/from_ok/to_ok records,
 * and blame the edits that is_edit picks out. Every derivation starts from base_provenance, and
 * derive_all joins the causal, precedence and bridge edges in that order.
 */
#include "changes/causeweb.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "scoring/scoring.hpp"
#include "stores/factweb.hpp"

namespace ostrel::causeweb {

namespace {

bool is_edit(const Json& e) {
  std::string kind = json::get_str(e, "ev");
  return kind == "file_edit" || kind == "file_create";
}

// A non-empty object is returned as given, and each edge copies it. Anything else, including an
// empty object, an array or a string, becomes a one-key mapping that holds the derivation's
// default source.
Json base_provenance(const Json& provenance, const char* default_source) {
  if (provenance.is_object() && !provenance.empty()) return provenance;
  return Json{{"source", default_source}};
}

// Python's round(x, 3): the exact binary value rounded to three decimals.
double round3(double x) {
  char buf[512];
  // %.3f rounds to three places as text and strtod reads that text back, e.g. 0.83217 gives
  // "0.832" and then 0.832. 512 bytes hold the fixed-point form of any double.
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

std::string item_text(const Json& v, const char* what) {
  if (v.is_null()) return "";
  // A null item reads as "" so the caller skips it. Any other non-text item aborts the whole
  // derivation, and the message names what.
  if (!v.is_string()) throw std::invalid_argument(std::string(what) + " is not text");
  return std::string(text::strip(v.get_ref<const std::string&>()));
}

std::vector<const Json*> pointers(const std::vector<Json>& events) {
  std::vector<const Json*> out;
  out.reserve(events.size());
  for (const Json& e : events) out.push_back(&e);
  return out;
}

}  // namespace

std::string node(const Json& e) {
  for (std::string_view key : {"symbol", "path", "tid"}) {
    std::string v = eventbook::field_text(e, key);
    // Emptiness is tested before stripping, so a symbol of only spaces is still chosen and yields
    // "", without falling back to path or tid.
    if (!v.empty()) return std::string(text::strip(v));
  }
  return "";
}

std::vector<Json> flips_from_events(const std::vector<Json>& events) {
  return flips_from_events(pointers(events));
}

std::vector<Json> flips_from_events(const std::vector<const Json*>& events) {
  std::vector<Json> out;
  for (const Json& f : eventbook::flips_over_events(events)) {
    Json s = Json::object();
    // A flip with no "at" or "cmd" gets an explicit null, not a missing key. from_ok and to_ok are
    // true only for the exact text "pass".
    s["at"] = json::find(f, "at") != nullptr ? f["at"] : Json(nullptr);
    s["sig"] = json::find(f, "cmd") != nullptr ? f["cmd"] : Json(nullptr);
    s["from_ok"] = json::get_str(f, "from") == "pass";
    s["to_ok"] = json::get_str(f, "to") == "pass";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Json> derive_causal_edges(const std::vector<Json>& events, const Json& fact_id,
                                      const Json& provenance) {
  return derive_causal_edges(pointers(events), fact_id, provenance);
}

std::vector<Json> derive_causal_edges(const std::vector<const Json*>& events, const Json& fact_id,
                                      const Json& provenance) {
  std::vector<const Json*> edits;
  for (const Json* e : events) {
    if (is_edit(*e)) edits.push_back(e);
  }
  Json base = base_provenance(provenance, "auto-ledger");
  std::vector<Json> out;
  for (const Json& flip : flips_from_events(events)) {
    std::string t = eventbook::field_text(flip, "at");
    const Json* blamed = nullptr;
    for (const Json* e : edits) {
      // Times compare as text, and the last qualifying edit in input order is blamed, not the one
      // with the latest time: with edits at "10:00" and "10:05" and a flip at "10:03", the "10:00"
      // edit is blamed. This only orders correctly when all times share one format.
      if (eventbook::field_text(*e, "at") <= t) blamed = e;
    }
    if (blamed == nullptr) continue;
    std::string key = node(*blamed);
    std::string src(text::strip(eventbook::field_text(*blamed, "tid")));
    // The edge starts at the edit's turn. Only when that turn is missing does it start at the node
    // key, and a flip whose edit has neither is dropped.
    if (src.empty()) src = key;
    if (src.empty()) continue;
    // A change to passing is labelled fix; any other change is labelled break.
    bool fix = json::truthy(flip["to_ok"]);
    Json prov = base;
    prov["at"] = t;
    Json edge = factweb::new_edge(src, fix ? "caused_fix" : "caused_break",
                                  eventbook::field_text(flip, "sig"), fact_id, prov);
    edge["flip"] = fix ? "fix" : "break";
    edge["node"] = key;
    out.push_back(std::move(edge));
  }
  return out;
}

std::vector<Json> derive_precedes_edges(const std::vector<Json>& events, const Json& provenance) {
  return derive_precedes_edges(pointers(events), provenance);
}

std::vector<Json> derive_precedes_edges(const std::vector<const Json*>& events,
                                        const Json& provenance) {
  Json base = base_provenance(provenance, "auto-ledger");
  // Maps each node to the tid of the turn that edited it last. The map is updated on every edit,
  // so the edges chain from turn to turn.
  std::unordered_map<std::string, std::string> last_turn;
  std::vector<Json> out;
  for (const Json* ep : events) {
    const Json& e = *ep;
    if (!is_edit(e)) continue;
    std::string n = eventbook::field_text(e, "symbol");
    if (n.empty()) n = eventbook::field_text(e, "path");
    std::string tid = eventbook::field_text(e, "tid");
    if (n.empty() || tid.empty()) continue;
    auto it = last_turn.find(n);
    // Repeated edits by one turn add nothing: a.py edited by turns t1, t1, t2, t1 gives t1->t2 and
    // then t2->t1. Here the node is neither stripped nor falls back to tid.
    if (it != last_turn.end() && it->second != tid) {
      Json prov = base;
      const Json* at = json::find(e, "at");
      prov["at"] = at != nullptr ? *at : Json(nullptr);
      prov["of"] = n;
      out.push_back(factweb::new_edge(it->second, "precedes", tid, nullptr, prov));
    }
    last_turn[n] = tid;
  }
  return out;
}

std::vector<Json> derive_bridge_edges(const Json& entities, const Json& targets,
                                      const Json& fact_id, const Json& provenance) {
  std::vector<Json> out;
  // A null list yields no edges. entities is checked first, so when both lists are malformed, the
  // entities message is the one thrown.
  if (!entities.is_array() || !targets.is_array()) {
    if (!entities.is_null() && !entities.is_array())
      throw std::invalid_argument("entities is not a list");
    if (!targets.is_null() && !targets.is_array())
      throw std::invalid_argument("targets is not a list");
    return out;
  }
  Json base = base_provenance(provenance, "auto-bridge");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Json& ent : entities) {
    std::string e = item_text(ent, "an entity");
    if (e.empty()) continue;
    std::string ne = factweb::norm(e);
    for (const Json& tgt : targets) {
      std::string t = item_text(tgt, "a target");
      if (t.empty()) continue;
      // Pairs are compared after factweb::norm, but the edge keeps the stripped spelling seen
      // first. The linear search makes this quadratic in the number of pairs.
      std::pair<std::string, std::string> pair{ne, factweb::norm(t)};
      if (std::find(seen.begin(), seen.end(), pair) != seen.end()) continue;
      seen.push_back(std::move(pair));
      out.push_back(factweb::new_edge(e, "implemented_in", t, fact_id, base));
    }
  }
  return out;
}

double cos(std::span<const double> a, std::span<const double> b) { return scoring::cosine(a, b); }

std::vector<Json> derive_summarizes_edges(const std::string& insight_id,
                                          std::span<const double> insight_vec,
                                          const std::vector<Specific>& specifics, size_t k,
                                          double threshold, const Json& provenance) {
  Json base = base_provenance(provenance, "auto-insight");
  std::vector<std::pair<double, std::string>> kept;
  for (const Specific& s : specifics) {
    if (s.first == insight_id) continue;
    double sim = cos(insight_vec, s.second);
    // A NaN similarity fails >= and is dropped.
    if (sim >= threshold) kept.emplace_back(sim, s.first);
  }
  // Ties on similarity are ordered by id, so the output is deterministic. A k of 0 leaves no
  // edges.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second) > std::tie(b.first, b.second);
  });
  if (kept.size() > k) kept.resize(k);
  std::vector<Json> out;
  for (const auto& [sim, id] : kept) {
    Json edge = factweb::new_edge(insight_id, "summarizes", id, insight_id, base);
    edge["sim"] = round3(sim);
    out.push_back(std::move(edge));
  }
  return out;
}

std::vector<Json> derive_all(const std::vector<Json>& events, const Json& entities,
                             const Json& targets, const Json& fact_id, const Json& provenance) {
  std::vector<Json> out = derive_causal_edges(events, fact_id, provenance);
  for (Json& e : derive_precedes_edges(events, provenance)) out.push_back(std::move(e));
  // A null or empty list skips bridge edges, so it never throws here. Any other truthy non-list
  // still reaches derive_bridge_edges and throws there.
  if (json::truthy(entities) && json::truthy(targets)) {
    for (Json& e : derive_bridge_edges(entities, targets, fact_id, provenance)) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace ostrel::causeweb
