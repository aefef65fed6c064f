// Attempt tree: the record's file changes cut into branches, each with its fate.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

constexpr int64_t kBranchGap = 6;
constexpr size_t kBranchesShown = 14;

struct Change {
  const RecordRow* row;
  int64_t step;
  std::string_view path;
};

}  // namespace

std::string attempts_digest(std::string_view mem_dir, std::optional<int64_t> body_chars) {
  const std::shared_ptr<const RecordTable> rows = record_table(mem_dir);

  std::vector<Change> changes;
  for (const RecordRow* r : record_rows(*rows, false)) {
    if (r->is_change() && r->step_int && !r->path.empty())
      changes.push_back(Change{r, r->step_key, r->path});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.step < b.step; });
  if (changes.empty()) return {};

  std::vector<std::pair<int64_t, bool>> outcomes;  // (step, went to pass)
  for (const Json& f : flips(mem_dir, nullptr, 50).flips) {
    if (std::optional<int64_t> s = event_step(f))
      outcomes.emplace_back(*s, field_text(f, "to") == "pass");
  }
  std::sort(outcomes.begin(), outcomes.end());

  std::vector<std::pair<size_t, size_t>> branches;  // [first, last] indices into changes
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!branches.empty()) {
      const Change& prev = changes[branches.back().second];
      if (prev.path == changes[i].path && changes[i].step - prev.step <= kBranchGap) {
        branches.back().second = i;
        continue;
      }
    }
    branches.emplace_back(i, i);
  }
  std::unordered_map<std::string_view, int64_t> last_step;
  for (const Change& c : changes) {
    auto [it, fresh] = last_step.try_emplace(c.path, c.step);
    if (!fresh) it->second = std::max(it->second, c.step);
  }

  std::string out = "## Attempt tree (each branch: what was tried, and its fate):";
  for (size_t b = 0; b < branches.size() && b < kBranchesShown; ++b) {
    const Change& first = changes[branches[b].first];
    const Change& last = changes[branches[b].second];
    std::string fate = "open";
    bool verified = false;
    for (const auto& [step, to_pass] : outcomes) {
      if (step < last.step) continue;
      verified = to_pass;
      fate = to_pass ? "VERIFIED (test flipped to pass at step " + std::to_string(step) + ")"
                     : "FAILED (test still failing at step " + std::to_string(step) + ")";
      break;
    }
    const int64_t path_last = last_step[last.path];
    if (path_last == last.step && verified)
      fate += " — SURVIVING branch (last standing change)";
    else if (path_last > last.step)
      fate += " — superseded by a later branch on the same file";
    out += "\n· steps " + std::to_string(first.step) + "-" + std::to_string(last.step) + " ";
    out += last.path;
    out += " -> " + fate;
    std::string body = cut(last.row->new_, body_chars);
    if (!body.empty()) out += "\n    change: " + text::replace(body, "\n", " ");
  }
  return out;
}

}  // namespace ostrel::eventbook
