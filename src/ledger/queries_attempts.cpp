// Attempt tree: the record's file changes cut into branches, each with its fate.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

// A change on the same path at most this many steps after the newest branch's last change extends
// that branch. Example: foo at 3, foo at 7, bar at 8, foo at 10 gives the branches foo 3-7, bar 8
// and foo 10.
constexpr int64_t kBranchGap = 6;
constexpr size_t kBranchesShown = 14;

std::string attempts_text(const std::shared_ptr<const RecordTable>& table,
                          std::optional<int64_t> body_chars) {
  const std::shared_ptr<const ChangeHistory> history = change_history(table);
  // Changes with a path, by step; only as many as the branches shown take.
  const auto& edits = history->edits;
  // Returns the index of the first change at or after i that has a path, or edits.size() when none
  // is left.
  auto next_change = [&edits](size_t i) {
    while (i < edits.size() && edits[i].second->path.empty()) ++i;
    return i;
  };
  size_t i = next_change(0);
  if (i == edits.size()) return {};

  std::vector<std::pair<int64_t, bool>> outcomes;  // (step, went to pass)
  // Only the last 50 flips of the whole record decide fates. Sorting by step, with a fail before a
  // pass at the same step, lets each branch take the first flip at or after its last change.
  for (const Json& f : whole_record_flips(table, 50).flips) {
    if (std::optional<int64_t> s = event_step(f))
      outcomes.emplace_back(*s, field_text(f, "to") == "pass");
  }
  std::sort(outcomes.begin(), outcomes.end());

  std::vector<std::pair<size_t, size_t>> branches;  // [first, last] indices into edits
  for (; i < edits.size(); i = next_change(i + 1)) {
    if (!branches.empty()) {
      const auto& prev = edits[branches.back().second];
      if (prev.second->path == edits[i].second->path && edits[i].first - prev.first <= kBranchGap) {
        branches.back().second = i;
        continue;
      }
    }
    // The cap applies only when a new branch would start, so the last kept branch can still absorb
    // later changes to its file.
    if (branches.size() == kBranchesShown) break;
    branches.emplace_back(i, i);
  }

  std::string out = "## Attempt tree (each branch: what was tried, and its fate):";
  for (const auto& [first_at, last_at] : branches) {
    const int64_t first = edits[first_at].first;
    const auto& [last, row] = edits[last_at];
    std::string fate = "open";
    bool verified = false;
    // The first flip at or after the branch's last step decides its fate; with no such flip the
    // branch stays open.
    for (const auto& [step, to_pass] : outcomes) {
      if (step < last) continue;
      verified = to_pass;
      fate = to_pass ? "VERIFIED (test flipped to pass at step " + std::to_string(step) + ")"
                     : "FAILED (test still failing at step " + std::to_string(step) + ")";
      break;
    }
    const int64_t path_last = history->last_step.at(row->path);
    // A branch survives only when it holds the file's last change and its flip went to pass. A
    // later last step for the path means a later branch on the same file exists.
    if (path_last == last && verified)
      fate += " — SURVIVING branch (last standing change)";
    else if (path_last > last)
      fate += " — superseded by a later branch on the same file";
    out += "\n· steps " + std::to_string(first) + "-" + std::to_string(last) + " ";
    out += row->path;
    out += " -> " + fate;
    std::string body = cut(row->new_, body_chars);
    // Line breaks become spaces so each change stays on its one indented line.
    if (!body.empty()) out += "\n    change: " + text::replace(body, "\n", " ");
  }
  return out;
}

}  // namespace

std::string attempts_digest(std::string_view mem_dir, std::optional<int64_t> body_chars) {
  const std::shared_ptr<const RecordTable> table = record_table(mem_dir);
  // Every part reads this one table, so the text matches one state of the ledger.
  return table_text(table, "attempts|" + count_key(body_chars),
                    [&] { return attempts_text(table, body_chars); });
}

}  // namespace ostrel::eventbook
