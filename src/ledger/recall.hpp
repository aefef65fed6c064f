// Recall views over a workspace's event ledger: the events a question points at, the
// relevant-activity and activity-record blocks, the resonance profile (every step of
// the record, the steps that resonate with a question in more depth) and the connected
// record (question seeds widened over the fact graph and the ledger).
//
// Like the other ledger views (queries.hpp) every function here is a pure function of
// the memory directory's ledger.jsonl and, for the resonance profile and the connected
// record, its graph.jsonl (read through factweb::load_graph). Nothing is written. What
// is derived from one parse of the ledger, and the edges of one state of graph.jsonl
// (same modification time, size and inode; while it is under a second old, also the
// same bytes), are memoised, so calls over unchanged files reuse them; results are
// those of a fresh read. All
// functions are safe for concurrent use. Errors of the ledger read reach the caller;
// reading the graph is guarded and its failure only costs the graph's contribution.
//
// Graph node names are stored trimmed and case-folded (factweb::norm). Tool-use ids,
// symbols and paths of ledger events are folded the same way before they are compared
// with an edge's src or dst, so mixed-case ids of the ledger meet their edges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

// ---- Relevant events --------------------------------------------------------------------

// The events a question points at, out of the 4,000 newest durable events: first the
// events at each named step and the step after it (step order), then the k events whose
// text (cmd, path, symbol, new, old, result) shares the rarest terms with the question,
// best first (ties: later "at" first, then ledger order). A question without terms
// gives no events. A negative k counts as 0. The coverage is the whole ledger's.
QueryResult relevant_events(std::string_view mem_dir, std::string_view q, int64_t k = 6);

// ---- Activity blocks -------------------------------------------------------------------

// The relevant-activity block: one line per event, events whose kind, command-or-path
// and written-or-returned text repeat an earlier line's left out. "" for no events.
std::string render_events_block(const EventList& events);
// The activity-record block, one entry per event; for no events the sentence that names
// the observed span of the ledger (coverage as query returns it).
std::string render_block(const EventList& events, const Json& coverage);

// ---- Resonance profile ---------------------------------------------------------------

namespace recall_detail {
struct RecordIndex;
}

// Activation per step, keeping the order in which steps first received any (that order
// decides later iteration and so the exact sums). Steps within the range given at
// construction use a dense table, others a hash map. Not safe for concurrent writes.
class StepActivation {
 public:
  StepActivation() = default;
  // Steps lo..hi get a dense table when that range is at most 2^20 steps; any other
  // step still works (hashed).
  StepActivation(int64_t lo, int64_t hi);
  // value[s] = value.get(s, 0.0) + a.
  void add(int64_t s, double a);
  // The step's value, or nullptr.
  const double* find(int64_t s) const;
  double get(int64_t s, double fallback = 0.0) const;
  // (step, value) in first-entry order; callers may change values, never steps.
  const std::vector<std::pair<int64_t, double>>& entries() const { return entries_; }
  std::vector<std::pair<int64_t, double>>& entries() { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  int64_t slot(int64_t s) const;  // index into entries_, or -1
  int64_t lo_ = 0;
  std::vector<int32_t> dense_;                   // s - lo_ -> index + 1 (0: absent)
  std::unordered_map<int64_t, int32_t> sparse_;  // steps outside the dense range
  std::vector<std::pair<int64_t, double>> entries_;
};

struct ResonanceOptions {
  int64_t budget_chars = 110000;
  bool entropy_dedup = false;  // a body identical to an earlier one is shown as a reference
  bool energy_budget = false;  // body caps sized from the spare budget
  bool pulse_echo = false;     // rare terms of the top steps echo to other steps
  bool standing_wave = false;  // a backward wave from the record's end state
  bool eigen_prior = false;    // adds a power-iteration centrality of the step graph
  bool induction = false;      // files edited together pass activation to each other
  bool relational = false;     // slower distance decay, stronger links, three waves
};

// The weights of one resonance call before rendering.
struct ResonanceState {
  // The whole ledger, scaffold included, as the views index it (owns the events).
  std::shared_ptr<const recall_detail::RecordIndex> index;
  std::vector<const Record*> events;  // those with an integer step, ascending by step
  int64_t smin = 0;
  int64_t smax = -1;
  std::vector<std::pair<int64_t, int64_t>> links;  // step pairs of graph edges, file order
  StepActivation act;                              // final activation
  // With trace: snapshots of act after "seeds", "spread", "induction", "eigen",
  // "standing_wave" and "pulse_echo" (only the stages that ran), in that order.
  std::vector<std::pair<std::string, StepActivation>> stages;
};

// Seeds, spreading and the switched-on weightings for a question. events is empty when
// the ledger holds no event with an integer step (nothing else is then read).
// Deliberate quirks kept from the weighting rules: relevant events past position 12
// seed negative weights; one malformed graph edge ends the link gathering.
ResonanceState resonance_state(std::string_view mem_dir, std::string_view q,
                               const ResonanceOptions& opts = {}, bool trace = false);
// The activation a step must reach to be rendered in depth: the 15th highest value,
// or the lowest when fewer steps are active; 0.0 for none.
double peak_threshold(const StepActivation& act);
// The profile block of a state (at most budget_chars characters; "" for no events).
std::string render_resonance(const ResonanceState& state, std::string_view q,
                             const ResonanceOptions& opts = {});
// render_resonance of resonance_state (the same text; with the default weights it skips
// the steps that never hold activation, which change no value).
std::string resonant_record(std::string_view mem_dir, std::string_view q,
                            const ResonanceOptions& opts = {});

// txt whole when it has at most cap characters, else a head (62% of cap - 40), the
// marker " …[N chars omitted]… " and a tail; within cap for every cap of 43 or more.
std::string head_tail(std::string_view txt, int64_t cap);

// ---- Connected record ---------------------------------------------------------------

struct ConnectedSelection {
  std::shared_ptr<const recall_detail::RecordIndex> index;  // owns the events
  std::vector<int64_t> seeds;                               // seed steps, ascending
  std::vector<int64_t> connected;  // steps reached through the graph, ascending
  EventList events;                // the selection to render, ascending by step
};
// Seeds from the question (named steps, relevant events, named files, latest flips),
// widened over causal, implementation and precedence edges and the seeds' neighbourhood.
// cap: at most this many events, lowest steps first (nullopt: all; negative: all but
// the last -cap).
ConnectedSelection connected_selection(std::string_view mem_dir, std::string_view q,
                                       std::optional<int64_t> cap = 40);
// The selection rendered as a trajectory window; "" when nothing is connected.
std::string connected_record(std::string_view mem_dir, std::string_view q,
                             std::optional<int64_t> cap = 40,
                             std::optional<int64_t> body_chars = 900);

}  // namespace ostrel::eventbook
