// Read-side views of a workspace's event ledger: filtered queries, run signatures and
// their pass/fail transitions, step windows, first sightings, net changes, the attempt
// tree, question cues, activity tallies and the story digest.
//
// Every view is a pure function of the parsed ledger (parsed_ledger in eventbook.hpp):
// it reads the shared, immutable records, never changes them and writes no file. What
// is kept between calls is derived from one immutable parse and dropped with it: a typed
// copy of its fields, and the question-independent results of the views
// (queries_rows.hpp), which a grown ledger extends from its new lines. All functions are
// safe for concurrent use. Errors of the ledger read reach the caller; a missing or empty ledger
// is no error (empty result).
//
// Rendered blocks are plain text: a "## " title line, item lines, joined with "\n" and
// without a trailing line break. Every cut counts code points and never splits a UTF-8
// sequence. A cut given as an optional count keeps everything when nullopt, and follows
// Python's slice rule otherwise (a negative n drops n characters from the end).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "ledger/eventbook.hpp"

namespace ostrel::eventbook {

// Borrowed pointers into a LedgerView's records; valid while the view lives.
using EventList = std::vector<const Json*>;

// ---- Shared event helpers ---------------------------------------------------------------

// The text form of a field: "" when it is absent or not set (null, false, 0, "", [], {}),
// the string itself, else Python's str() of the value.
std::string field_text(const Json& ev, std::string_view key);
// The same text without a copy when the field holds a string: a view into the record,
// or into *scratch for other values. Valid while both live.
std::string_view field_view(const Json& ev, std::string_view key, std::string* scratch);
std::string_view field_view(const Record& rec, Record::Key key, std::string* scratch);
// The fields the views read, found in one pass over the record's members (null when
// absent); hot loops use it in place of one lookup per field. Valid while the record lives.
struct EventFields {
  const Json* ev = nullptr;
  const Json* at = nullptr;
  const Json* tool = nullptr;
  const Json* ok = nullptr;
  const Json* path = nullptr;
  const Json* cmd = nullptr;
  const Json* old = nullptr;
  const Json* new_ = nullptr;  // key "new"
  const Json* symbol = nullptr;
  const Json* step = nullptr;
  const Json* result = nullptr;
  const Json* obs = nullptr;
};
EventFields event_fields(const Json& ev);
// The event's "ev" when it is a string, else "" (a cheap test before event_fields).
std::string_view event_kind(const Json& ev);
// file_edit or file_create.
bool is_change_kind(std::string_view kind);
// field_view over a field pointer (null reads as absent).
std::string_view text_of(const Json* v, std::string* scratch);
// Whether a field pointer holds exactly this string.
bool is_text(const Json* v, std::string_view s);

// The first set field of cmd, path, tool as text, else "".
std::string event_subject(const Json& ev);
// The value when it is a JSON integer that fits int64 (booleans are no integers).
std::optional<int64_t> json_int(const Json& v);
// The event's (or FlipRecord's) step when it is a JSON integer.
std::optional<int64_t> event_step(const Json& ev);
// Sort key of a step: the integer step, 0 for anything else.
int64_t step_key(const Json& ev);
// The step as "%s" writes it ("None" when absent).
std::string step_text(const Json& ev);
// The first n code points of s (nullopt: all; negative n: all but the last -n).
std::string cut(std::string_view s, std::optional<int64_t> n);
// The tail of items that a limit keeps: the last min(limit, size) for a positive limit,
// everything for 0, everything but the first -limit for a negative one.
template <typename T>
std::vector<T> tail_by_limit(std::vector<T> items, int64_t limit) {
  const int64_t n = static_cast<int64_t>(items.size());
  int64_t from;
  if (limit > 0) {
    from = limit >= n ? 0 : n - limit;
  } else if (limit == 0) {
    from = 0;
  } else {
    from = limit <= -n ? n : -limit;  // -limit cannot overflow: limit > -n >= INT64_MIN+1
  }
  items.erase(items.begin(), items.begin() + from);
  return items;
}

// ---- Ledger query ----------------------------------------------------------------------

// Filters of query. kind, file and since are off when not set (null, "", [], ...); ok is
// off only when null.
struct QueryArgs {
  Json kind = nullptr;   // one EventKind, or an array of them; another value counts as one kind
  Json file = nullptr;   // a path, name or fragment (a non-string value is taken as its str())
  Json since = nullptr;  // timestamp; only its first 19 characters are compared
  Json ok = nullptr;     // true or false; any other non-null value keeps nothing
  int64_t limit = 100;
  bool drop_scaffold = true;  // true: durable events; false: all events
};

struct QueryResult {
  EventList events;                        // time order
  Json coverage;                           // of the whole ledger, whatever the filters
  std::shared_ptr<const LedgerView> view;  // owns the records of events
};

// The events of <mem_dir>/ledger.jsonl that pass every filter, the last `limit` of them.
QueryResult query(std::string_view mem_dir, const QueryArgs& args = {});
// The coverage query reports for a parse ({"n": 0} for an empty coverage map).
Json coverage_of(const LedgerView& view);

// Whether an event path matches one file fragment or base name. All three are expected
// lower-cased; base may be empty.
bool path_matches(std::string_view path, std::string_view frag, std::string_view base);

// ---- Run signatures and outcome flips ---------------------------------------------------

// The canonical identity of a command run: "test:<runner>|<targets>" for a test runner,
// else "cmd:<collapsed command>" (long commands cut to 120 characters plus "~" and 8 hex
// digits of the MD5 of the whole collapsed command).
std::string norm_run_sig(std::string_view cmd);
// Whether the command only feeds a script to an interpreter or a tool on stdin.
bool oneoff_stdin(std::string_view cmd);

// FlipRecords {at, cmd, from, to, since, step, since_step} of the events (time order):
// one per run of a signature whose outcome differs from the previous counted run.
std::vector<Json> flips_over_events(const EventList& events);
std::vector<Json> flips_over_events(const std::vector<Json>& events);

struct FlipsResult {
  std::vector<Json> flips;
  Json coverage;
};
// The last `limit` FlipRecords of the durable test and command runs (those that the
// file filter keeps when file is set).
FlipsResult flips(std::string_view mem_dir, const Json& file = nullptr, int64_t limit = 20);
// The outcome-transitions block; without transitions a sentence naming the observed span.
std::string render_flips(const std::vector<Json>& transitions, const Json& coverage);

// ---- Step windows ----------------------------------------------------------------------

// Events (all, scaffold included) whose step lies within radius of an anchor, in step
// order, the first `cap` of them (nullopt: all; negative: all but the last -cap).
// Non-integer anchors are skipped; a negative radius selects nothing. An empty anchor
// list reads nothing (coverage {"n": 0}); otherwise the coverage is the whole ledger's.
QueryResult step_window(std::string_view mem_dir, const std::vector<int64_t>& anchors,
                        int64_t radius = 2, std::optional<int64_t> cap = 16);
QueryResult step_window(std::string_view mem_dir, const Json& anchors, int64_t radius = 2,
                        std::optional<int64_t> cap = 16);
// The trajectory-window block of events in the given order; "" for no events.
std::string render_step_window(const EventList& events, std::optional<int64_t> body_chars = 600);

// Every step of a request's "a-b" or single step text ("^\s*(\d+)\s*(?:-\s*(\d+))?\s*$"),
// a reversed range swapped, at most 25 steps from the lower end. nullopt when the text
// has another shape. Numbers too large for int64 are clamped, never wrapped.
std::optional<std::vector<int64_t>> parse_step_range(std::string_view text);
// A count from a request: an integer (or a float, truncated, or a text of an optional
// sign and digits); fallback for anything else. Saturates instead of overflowing, and
// a negative count gives 0.
int64_t request_count(const Json& v, int64_t fallback);

// ---- Question cues ----------------------------------------------------------------------

// The 74 stop words never taken as question terms. Not for use during static init.
extern const std::set<std::string, std::less<>> FS_STOP;
// Content words of a text: each maximal run of [a-z0-9_./] of 3 or more characters in
// the lower-cased text. Sorted by code point (callers must not read meaning into it).
std::set<std::string> terms(std::string_view s);
// Step numbers a text names ("step 4", "steps 3, 5 and 7"), in order, repeats kept.
// Only ASCII digits count; numbers past int64 are left out.
std::vector<int64_t> step_nums(std::string_view text);
std::vector<int64_t> step_nums(const Json& text);
inline std::vector<int64_t> step_nums(const char* text) {
  return step_nums(std::string_view(text));
}
inline std::vector<int64_t> step_nums(const std::string& text) {
  return step_nums(std::string_view(text));
}
// Whether a question asks for counts, frequencies, lists, history or step spans.
bool wants_aggregates(std::string_view question);
bool wants_aggregates(const Json& question);
inline bool wants_aggregates(const char* q) { return wants_aggregates(std::string_view(q)); }
inline bool wants_aggregates(const std::string& q) { return wants_aggregates(std::string_view(q)); }

// Which of a fixed set of patterns occur in a text as substrings, in one pass over the
// text whatever the number of patterns (Aho-Corasick over bytes). Immutable once built;
// safe for concurrent use, each thread with its own Seen.
class TermMatcher {
 public:
  // Per-caller memory of the patterns already reported for the current text.
  struct Seen {
    std::vector<uint32_t> stamp;
    uint32_t round = 0;
  };
  // REQUIRES: patterns non-empty and distinct (throws std::invalid_argument otherwise).
  explicit TermMatcher(const std::vector<std::string>& patterns);
  size_t size() const { return size_; }
  // Appends to *found the index of every pattern that occurs in text, each once, in the
  // order their first occurrences end.
  void find_all(std::string_view text, Seen* seen, std::vector<uint32_t>* found) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  size_t size_ = 0;
};

// ---- First sightings --------------------------------------------------------------------

struct TermSighting {
  std::string term;
  const Json* first = nullptr;         // lowest step whose text holds the term
  const Json* first_output = nullptr;  // lowest step whose output holds it, or null
};
struct FirstSeen {
  std::vector<TermSighting> sightings;  // by step of the first event
  const Json* together = nullptr;       // first event holding enough terms, or null
  std::shared_ptr<const LedgerView> view;
};
// When the question's quoted phrases and rarest distinctive words first show up in the
// last 4,000 events (k: the number of terms aimed at).
FirstSeen first_seen(std::string_view mem_dir, std::string_view q, int64_t k = 4);
// The first-evidence block; "" when there is nothing to show.
std::string render_first_seen(const FirstSeen& found);
std::string render_first_seen(const std::vector<TermSighting>& sightings,
                              const Json* together = nullptr);

// ---- Net changes, attempt tree, aggregates, story ---------------------------------------

// The last standing change per file of the durable events (files ordered by that
// change's step, the first `cap`); "" when nothing changed.
std::string durable_changes(std::string_view mem_dir, std::optional<int64_t> body_chars = 800,
                            int64_t cap = 12);
// The record's file changes cut into branches, each with its fate from the last 50
// outcome transitions; "" when nothing changed.
std::string attempts_digest(std::string_view mem_dir, std::optional<int64_t> body_chars = 300);
// Tallies of actions, outcomes and the most touched entities over the whole record; ""
// for fewer than 8 events. max_entities nullopt: every entity.
std::string activity_aggregates(std::string_view mem_dir, std::optional<int64_t> max_entities = 18);
// Reasoning turns, causal chain, net result and final verification; "" when empty.
std::string story_digest(std::string_view mem_dir, std::optional<int64_t> body_chars = 700);

}  // namespace ostrel::eventbook
