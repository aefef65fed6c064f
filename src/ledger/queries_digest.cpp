// Story digest: reasoning turns, causal chain, net result and final verification.
#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kTurnsShown = ChangeHistory::kTurnsKept;
constexpr size_t kEditsPerFlip = 3;

// With a base, copies its state and reads only the rows appended after the base's table; without
// one, reads every row from record_rows. The base path requires that this table's rows begin with
// the base table's rows.
std::shared_ptr<const ChangeHistory> build_history(const std::shared_ptr<const RecordTable>& table,
                                                   const ChangeHistory* base) {
  auto out = std::make_shared<ChangeHistory>();
  std::vector<const RecordRow*> rows;
  if (base) {
    *out = *base;
    // New rows start at the base table's row count, which holds only while the table keeps every
    // row from the start.
    rows.assign(table->all.begin() + static_cast<std::ptrdiff_t>(base->table->all.size()),
                table->all.end());
  } else {
    rows = record_rows(*table, false);
  }
  auto& edits = out->edits;
  for (const RecordRow* r : rows) {
    // Only changes with an integer step enter edits, which stays sorted by step so causal_section
    // can binary-search it. Example: steps [3,5,9] plus a new 7 goes before 9; a second 5 goes
    // after the first, keeping ties in row order.
    if (r->is_change() && r->step_int) {
      // Steps mostly grow with the record: the new edit usually goes last.
      auto at = edits.empty() || edits.back().first <= r->step_key
                    ? edits.end()
                    : std::upper_bound(edits.begin(), edits.end(), r->step_key,
                                       [](int64_t v, const auto& e) { return v < e.first; });
      edits.emplace(at, r->step_key, r);
      if (!r->path.empty()) {
        // last_step keeps the largest step seen for each path, not the step of the last row read.
        auto [it, fresh] = out->last_step.try_emplace(r->path, r->step_key);
        if (!fresh) it->second = std::max(it->second, r->step_key);
      }
    }
    // The last test-run row in table order wins, replacing any copied from the base.
    if (r->kind == RecordRow::Kind::kTestRun) out->last_test = r;
    // Only the first kTurnsKept non-empty "think" results are kept; once a base is full, later
    // turns are dropped.
    if (r->tool == "think" && !r->result.empty() && out->turns.size() < ChangeHistory::kTurnsKept)
      out->turns.push_back(r);
  }
  out->table = table;
  return out;
}

}  // namespace

std::shared_ptr<const ChangeHistory> change_history(
    const std::shared_ptr<const RecordTable>& table) {
  // One memo serves every call; it supplies the previous state as base and says whether the table
  // grew from it.
  static GrowingMemo<ChangeHistory> memo(Reads::kRecords);
  return memo.get(table, [](const std::shared_ptr<const RecordTable>& t, const ChangeHistory* base,
                            bool grows) {
    // Past the record limit the kept rows no longer begin where the base's did.
    const bool within = t->all.size() <= kWholeRecordLimit;
    // A table that grew within the limit is extended incrementally; any other table is rebuilt
    // from its rows.
    return build_history(t, grows && within ? base : nullptr);
  });
}

namespace {

std::string reasoning_section(const ChangeHistory& story, std::optional<int64_t> body_chars) {
  if (story.turns.empty()) return {};
  std::string out = "## The record's own reasoning (all analysis turns):";
  for (size_t i = 0; i < story.turns.size() && i < kTurnsShown; ++i) {
    const RecordRow& r = *story.turns[i];
    out += "\n[step " + step_text(r) + "] " + cut(r.result, body_chars);
  }
  return out;
}

std::string causal_section(const ChangeHistory& story, const std::vector<Json>& transitions) {
  if (transitions.empty()) return {};
  const auto& edits = story.edits;
  std::string out = "## Causal chain (outcome transitions + responsible edits):";
  for (const Json& f : transitions) {
    out += "\n· [step " + step_text(f) + "] " + field_text(f, "from") + "→" + field_text(f, "to") +
           ": " + cut(field_text(f, "cmd"), 120);
    // A transition lacking either step is still listed, but without the edit line.
    std::optional<int64_t> step = event_step(f);
    const Json* since_json = json::find(f, "since_step");
    std::optional<int64_t> since = since_json ? json_int(*since_json) : std::nullopt;
    if (!step || !since) continue;
    // lo is the first edit after the previous run and hi the first edit at or after this run, so
    // only edits strictly between them are named. Example: since 4, step 10, edits [2,5,7,10]
    // gives 5 and 7.
    auto lo = std::upper_bound(edits.begin(), edits.end(), *since,
                               [](int64_t v, const auto& ed) { return v < ed.first; });
    auto hi = std::lower_bound(edits.begin(), edits.end(), *step,
                               [](const auto& ed, int64_t v) { return ed.first < v; });
    if (lo >= hi) {
      out += "\n  ↳ no edit between the runs (previous run of this command was at [step " +
             std::to_string(*since) + "])";
      continue;
    }
    // Keeps the latest three. Example: five edits between the runs gives the last three.
    if (hi - lo > static_cast<std::ptrdiff_t>(kEditsPerFlip)) lo = hi - kEditsPerFlip;
    out += "\n  ↳ edit(s) between the two runs: ";
    for (auto it = lo; it != hi; ++it) {
      if (it != lo) out += ", ";
      out += "[step " + std::to_string(it->first) + "] ";
      out += it->second->path.empty() ? std::string_view("?") : it->second->path;
    }
  }
  return out;
}

std::string verification_section(const ChangeHistory& story) {
  const RecordRow* last = story.last_test;
  if (!last) return {};
  // Output comes from result when present, otherwise from obs, and is cut to its last 240 code
  // points after stripping.
  std::string_view tail = last->result.empty() ? last->obs : last->result;
  tail = text::cp_tail(text::strip(tail), 240);
  // An outcome that never arrived is not a failure.
  std::string verdict = !last->ok || last->ok->is_null() ? "outcome not recorded"
                        : json::truthy(*last->ok)        ? "exit ok"
                                                         : "exit non-zero";
  std::string out = "## Final verification: [step " + step_text(*last) + "] " +
                    cut(last->cmd, 120) + " → " + verdict;
  // Newlines become spaces so the verdict stays on one line.
  if (!tail.empty()) out += " — output tail: " + text::replace(tail, "\n", " ");
  return out;
}

}  // namespace

std::string story_digest(std::string_view mem_dir, std::optional<int64_t> body_chars) {
  const std::shared_ptr<const RecordTable> table = record_table(mem_dir);
  // Every part reads this one table, so the text matches one state of the ledger.
  return table_text(table, "story|" + count_key(body_chars), [&] {
    const std::shared_ptr<const ChangeHistory> story = change_history(table);
    std::vector<std::string> sections;
    for (std::string s : {reasoning_section(*story, body_chars),
                          causal_section(*story, whole_record_flips(table, 8).flips),
                          net_changes(table, 500, 8), verification_section(*story)}) {
      // Empty sections are dropped, so no blank blocks appear between the fixed order of
      // reasoning, causal chain, net result and verification.
      if (!s.empty()) sections.push_back(std::move(s));
    }
    return text::join(sections, "\n\n");
  });
}

}  // namespace ostrel::eventbook
