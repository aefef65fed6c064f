// Story digest: reasoning turns, causal chain, net result and final verification.
#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kTurnsShown = 6;
constexpr size_t kEditsPerFlip = 3;

// The events each section reads, gathered in one pass over the record.
struct StoryEvents {
  std::vector<const Json*> turns;                      // reasoning turns, record order
  std::vector<std::pair<int64_t, const Json*>> edits;  // changes with integer steps, by step
  const Json* last_test = nullptr;
};

StoryEvents gather(const EventList& events) {
  StoryEvents out;
  for (const Json* e : events) {
    const std::string_view kind = event_kind(*e);
    if (is_change_kind(kind)) {
      const Json* step = json::find(*e, "step");
      if (std::optional<int64_t> s = step ? json_int(*step) : std::nullopt)
        out.edits.emplace_back(*s, e);
    } else if (kind == "test_run") {
      out.last_test = e;
    }
    if (is_text(json::find(*e, "tool"), "think")) {
      const Json* result = json::find(*e, "result");
      if (result && json::truthy(*result)) out.turns.push_back(e);
    }
  }
  std::stable_sort(out.edits.begin(), out.edits.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string reasoning_section(const StoryEvents& story, std::optional<int64_t> body_chars) {
  if (story.turns.empty()) return {};
  std::string out = "## The record's own reasoning (all analysis turns):";
  for (size_t i = 0; i < story.turns.size() && i < kTurnsShown; ++i) {
    const Json& e = *story.turns[i];
    out += "\n[step " + step_text(e) + "] " + cut(field_text(e, "result"), body_chars);
  }
  return out;
}

std::string causal_section(const StoryEvents& story, const std::vector<Json>& transitions) {
  if (transitions.empty()) return {};
  const auto& edits = story.edits;
  std::string out = "## Causal chain (outcome transitions + responsible edits):";
  for (const Json& f : transitions) {
    out += "\n· [step " + step_text(f) + "] " + field_text(f, "from") + "→" + field_text(f, "to") +
           ": " + cut(field_text(f, "cmd"), 120);
    std::optional<int64_t> step = event_step(f);
    const Json* since_json = json::find(f, "since_step");
    std::optional<int64_t> since = since_json ? json_int(*since_json) : std::nullopt;
    if (!step || !since) continue;
    auto lo = std::upper_bound(edits.begin(), edits.end(), *since,
                               [](int64_t v, const auto& ed) { return v < ed.first; });
    auto hi = std::lower_bound(edits.begin(), edits.end(), *step,
                               [](const auto& ed, int64_t v) { return ed.first < v; });
    if (lo >= hi) {
      out += "\n  ↳ no edit between the runs (previous run of this command was at [step " +
             std::to_string(*since) + "])";
      continue;
    }
    if (hi - lo > static_cast<std::ptrdiff_t>(kEditsPerFlip)) lo = hi - kEditsPerFlip;
    out += "\n  ↳ edit(s) between the two runs: ";
    for (auto it = lo; it != hi; ++it) {
      if (it != lo) out += ", ";
      std::string path = field_text(*it->second, "path");
      out += "[step " + std::to_string(it->first) + "] " + (path.empty() ? "?" : path);
    }
  }
  return out;
}

std::string verification_section(const StoryEvents& story) {
  const Json* last = story.last_test;
  if (!last) return {};
  std::string tail = field_text(*last, "result");
  if (tail.empty()) tail = field_text(*last, "obs");
  tail = std::string(text::cp_tail(text::strip(tail), 240));
  const Json* ok = json::find(*last, "ok");
  // An outcome that never arrived is not a failure.
  std::string verdict = !ok || ok->is_null() ? "outcome not recorded"
                        : json::truthy(*ok)  ? "exit ok"
                                             : "exit non-zero";
  std::string out = "## Final verification: [step " + step_text(*last) + "] " +
                    cut(field_text(*last, "cmd"), 120) + " → " + verdict;
  if (!tail.empty()) out += " — output tail: " + text::replace(tail, "\n", " ");
  return out;
}

}  // namespace

std::string story_digest(std::string_view mem_dir, std::optional<int64_t> body_chars) {
  QueryResult q = whole_record(mem_dir, false);
  std::vector<Json> transitions = flips(mem_dir, nullptr, 8).flips;
  std::string net = durable_changes(mem_dir, 500, 8);

  std::vector<std::string> sections;
  const StoryEvents story = gather(q.events);
  for (std::string s : {reasoning_section(story, body_chars), causal_section(story, transitions),
                        net, verification_section(story)}) {
    if (!s.empty()) sections.push_back(std::move(s));
  }
  return text::join(sections, "\n\n");
}

}  // namespace ostrel::eventbook
