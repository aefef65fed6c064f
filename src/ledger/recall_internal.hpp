// Helpers shared by the recall views' translation units.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "ledger/chain.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"
#include "ledger/recall.hpp"

namespace ostrel::eventbook::recall_detail {

// The first four file-like fragments of a question ("[\w/.-]{3,}\.\w{1,4}", left to
// right, case kept).
std::vector<std::string> file_fragments(std::string_view q);

// The text of a string member, or "" when it is absent, not set or not a string.
std::string_view str_field(const Json& ev, std::string_view key);
// Calls fn(term) for each maximal run of [a-z0-9_./] of 3 or more characters in s, ASCII
// capitals read as lower case: the terms() of s, repeats included, when s is ASCII or
// already lower-cased. *run is the buffer the term is built in.
template <typename F>
void for_each_term(std::string_view s, std::string* run, F&& fn) {
  auto term_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '/';
  };
  size_t j = 0;
  while (j < s.size()) {
    if (!term_char(s[j])) {
      ++j;
      continue;
    }
    run->clear();
    while (j < s.size() && term_char(s[j])) {
      const char c = s[j++];
      run->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (run->size() >= 3) fn(std::string_view(*run));
  }
}

// factweb::norm(s) (strip, then casefold) into *out, without ICU for ASCII text.
void fold_into(std::string_view s, std::string* out);

// Hash for string keys looked up by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One edge's members that the views read (null when absent).
struct EdgeView {
  const Json* edge = nullptr;
  const Json* src = nullptr;
  const Json* dst = nullptr;
  const Json* rel = nullptr;
  const Json* node = nullptr;
  int32_t src_id = -1;  // node ids of precedence and causal edge ends, -1 for none
  int32_t dst_id = -1;
};
inline bool is_link_rel(const Json* rel) {
  return is_text(rel, "precedes") || is_text(rel, "caused_fix") || is_text(rel, "caused_break");
}
// A list or object end could never be a map key: such an edge is malformed.
inline bool unhashable(const Json* v) { return !v || v->is_array() || v->is_object(); }

struct GraphEdges {
  std::vector<Json> edges;      // as factweb::load_graph returns them
  std::vector<EdgeView> views;  // one per edge, pointing into edges
  // Node ids of the ends of precedence and causal edges: string ends (the only ones that
  // can be tool-use ids) by their folded text, other scalars by their JSON form.
  TextMap<int32_t> endpoint_ids;
  TextMap<int32_t> scalar_ids;
  int32_t node_count = 0;
  // Per node id, the nodes one "precedes" edge away in either direction.
  std::vector<std::vector<int32_t>> precedes_adj;
};

// What the views derive from one parsed ledger, kept while the parse (which the ledger
// memo hands out unchanged while the file is) stays the same. The index of a grown
// ledger extends its predecessor's: maps are layered over the old ones and the per-row
// vectors copied, so the work follows the appended rows.
struct RecordIndex {
  static constexpr uint32_t kNoPath = UINT32_MAX;
  std::shared_ptr<const RecordTable> table;  // the rows of the parse (owns the records)
  std::vector<const RecordRow*> rows;        // whole record, integer steps only, by step
  std::vector<uint32_t> body_len;            // per row: characters of new, else result, else old
  std::vector<char> obs_line;                // per row: ok is false and obs is set
  std::vector<uint32_t> path_of;             // per row: index into paths, or kNoPath
  std::vector<int64_t> think_steps;          // rows whose tool is "think"
  std::vector<std::string_view> paths;       // distinct set paths, by first row
  std::vector<std::optional<int64_t>> last_change;  // per path: step of its latest change
  // Owned copies of the path texts (a row's own text may go with its table).
  std::shared_ptr<const Chain<std::deque<std::string>>> path_texts;
  std::shared_ptr<const Layer<TextMap<uint32_t>>> path_index;  // path text -> index into paths
  std::shared_ptr<const Layer<TextMap<int64_t>>> folded_tids;  // later rows win
  // Step of a file edit or creation -> step of the next one of the same path.
  std::shared_ptr<const Layer<std::unordered_map<int64_t, int64_t>>> superseded_by;

  // The last row of a step, or nullptr.
  const RecordRow* at_step(int64_t step) const;
  // Rows whose path holds one of frags, ascending.
  std::vector<uint32_t> rows_with_fragment(const std::vector<std::string>& frags) const;
  // Rows of a path, ascending (none for a path no row has).
  std::vector<uint32_t> rows_of_path(std::string_view path) const;
  // The step that superseded a change at step, or nullptr.
  const int64_t* superseded(int64_t step) const;
  // The step of the last row whose folded tool-use id is tid, or nullptr.
  const int64_t* tid_step(std::string_view tid) const;
};
// The index of the whole record of <mem_dir>/ledger.jsonl (no filter, the last
// kWholeRecordLimit events). Never null.
std::shared_ptr<const RecordIndex> record_index(std::string_view mem_dir);

// The edges of <mem_dir>/graph.jsonl as factweb::load_graph reads them, memoised per
// path while the file's identity (modification time, size, inode) is unchanged and,
// while the file is under a second old, its bytes too (read again, but not parsed): the
// views run per prompt and the graph changes far less often. Never null.
std::shared_ptr<const GraphEdges> graph_edges(std::string_view mem_dir);

// The step of each string node of a graph that is the folded tool-use id of a row (a
// later row of the same id wins). Both sides are folded, so ledger ids meet their edges
// whatever the letter case of either. Memoised per (index, graph).
struct EndpointSteps {
  std::vector<char> known;
  std::vector<int64_t> step;
  const int64_t* find(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < known.size() && known[static_cast<size_t>(id)]
               ? &step[static_cast<size_t>(id)]
               : nullptr;
  }
};
std::shared_ptr<const EndpointSteps> endpoint_steps(const std::shared_ptr<const RecordIndex>& index,
                                                    const std::shared_ptr<const GraphEdges>& graph);

// ---- What the resonance profile derives from the ledger alone --------------------------

// A body (new, else result, else old) longer than this many characters is clipped; only
// such bodies offer question-matched lines.
inline constexpr int64_t kBodyCap = 450;

// The words of long bodies' lines, one group of index rows; see ResonanceBase.
struct BodyWords;

// The step pairs of a graph's links for one index; see resonance_links.
struct ResonanceLinks;

// Per row table: the words of every long body's lines, by which the lines holding a
// question's terms are found without reading the bodies, and the graph links. A word is a
// maximal run of [a-z0-9_./] of 4 or more characters in a lower-cased line, so a term of
// those characters (4 or more of them) occurs in a line exactly when one of the line's
// words holds it. A grown ledger's base keeps the groups of unchanged rows and adds one
// for the rest; groups are merged as they pile up, so a lookup visits O(log n) groups.
struct ResonanceBase {
  std::shared_ptr<const RecordTable> table;
  std::shared_ptr<const RecordIndex> index;
  std::vector<std::shared_ptr<const BodyWords>> groups;  // ascending rows
  // What the links of a grown base start from: the previous base's links and whether the
  // rows it knew still hold the same tool-use ids at the same steps.
  std::shared_ptr<const ResonanceLinks> prev_links;
  size_t prev_rows = 0;
  bool prev_ids_kept = false;
  mutable std::mutex links_mu;
  mutable std::shared_ptr<const ResonanceLinks> links;  // guarded by links_mu

  // (bound, row) for each row with a long body in which some term occurs: no line of the
  // row's body holds more than bound of the terms (at most 32 terms, each of 4 or more
  // term characters).
  std::vector<std::pair<uint32_t, uint32_t>> rows_with_terms(
      const std::vector<std::string>& terms) const;
};
// The base of index's table. Never null; safe for concurrent use.
std::shared_ptr<const ResonanceBase> resonance_base(
    const std::shared_ptr<const RecordIndex>& index);

// resonance_state without a trace, where act may lack the steps that never held
// activation (and keeps another entry order) when only the values can matter: with the
// default weights (the weightings switched on read the entry order). Every value is that
// of resonance_state, bit for bit; the profile rendered from either is the same.
ResonanceState resonance_values(std::string_view mem_dir, std::string_view q,
                                const ResonanceOptions& opts);

// Graph links of precedence and causal edges whose two ends are tool-use ids of rows, as
// step pairs in file order; one malformed link edge ends the list. Never null.
std::shared_ptr<const std::vector<std::pair<int64_t, int64_t>>> resonance_links(
    const ResonanceBase& base, const std::shared_ptr<const GraphEdges>& graph);

}  // namespace ostrel::eventbook::recall_detail
