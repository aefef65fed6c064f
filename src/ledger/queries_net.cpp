// Net changes: the last standing change of every file the record changed.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

// Per file the record changed: its last standing change and the steps of all its
// changes, gathered from the durable rows. A grown table's state copies its ancestor's
// (one entry per file) and adds the new rows; a file's steps are copied only when it
// changed again.
struct NetState {
  struct FileChanges {
    const RecordRow* standing = nullptr;
    // Integer steps of every change, in event order.
    std::shared_ptr<const std::vector<int64_t>> steps;
  };
  std::shared_ptr<const RecordTable> table;
  std::vector<FileChanges> files;  // by first change
  std::vector<std::string_view> paths;
  std::unordered_map<std::string_view, size_t> index;
  size_t durable = 0;  // durable rows read
};

std::shared_ptr<const NetState> build_net(const std::shared_ptr<const RecordTable>& table,
                                          const NetState* base) {
  auto out = std::make_shared<NetState>();
  std::vector<const RecordRow*> rows;
  if (base) {
    out->files = base->files;
    out->paths = base->paths;
    out->index = base->index;
    out->durable = base->durable;
    for (size_t i = base->table->all.size(); i < table->all.size(); ++i)
      if (table->all[i]->durable) rows.push_back(table->all[i]);
    out->durable += rows.size();
  } else {
    rows = record_rows(*table, true);
    out->durable = rows.size();
  }
  // Steps gathered for each file this pass touched, appended to its list at the end.
  std::unordered_map<size_t, std::vector<int64_t>> added;
  for (const RecordRow* r : rows) {
    if (!r->is_change() || r->path.empty()) continue;
    auto it = out->index.find(r->path);
    if (it == out->index.end()) {
      it = out->index.emplace(r->path, out->files.size()).first;
      out->files.emplace_back();
      out->paths.push_back(r->path);
    }
    out->files[it->second].standing = r;
    std::vector<int64_t>& steps = added[it->second];
    if (r->step_int) steps.push_back(r->step_key);
  }
  for (auto& [file, steps] : added) {
    std::shared_ptr<const std::vector<int64_t>>& all = out->files[file].steps;
    if (all) steps.insert(steps.begin(), all->begin(), all->end());
    all = std::make_shared<const std::vector<int64_t>>(std::move(steps));
  }
  out->table = table;
  return out;
}

std::shared_ptr<const NetState> net_state(const std::shared_ptr<const RecordTable>& table) {
  static GrowingMemo<NetState> memo(Reads::kRows);
  return memo.get(
      table, [](const std::shared_ptr<const RecordTable>& t, const NetState* base, bool grows) {
        // Past the record limit the kept rows no longer begin where the base's did.
        const bool within =
            base && base->durable + (t->all.size() - base->table->all.size()) <= kWholeRecordLimit;
        return build_net(t, grows && within ? base : nullptr);
      });
}

std::string net_text(const NetState& state, std::optional<int64_t> body_chars, int64_t cap) {
  const std::vector<NetState::FileChanges>& files = state.files;
  std::vector<size_t> listed(files.size());
  for (size_t i = 0; i < listed.size(); ++i) listed[i] = i;
  std::stable_sort(listed.begin(), listed.end(), [&files](size_t a, size_t b) {
    return files[a].standing->step_key < files[b].standing->step_key;
  });
  if (cap < 0) cap = std::max<int64_t>(0, static_cast<int64_t>(listed.size()) + cap);
  if (static_cast<int64_t>(listed.size()) > cap) listed.resize(static_cast<size_t>(cap));
  if (listed.empty()) return {};

  std::string out =
      "## Net result (the LAST standing change per file — the record's final state of each "
      "touched file):";
  for (size_t i : listed) {
    const NetState::FileChanges& fc = files[i];
    const std::string_view path = state.paths[i];
    const RecordRow& e = *fc.standing;
    std::vector<int64_t> earlier;
    for (int64_t s : *fc.steps)
      if (!e.step_int || s != e.step_key) earlier.push_back(s);
    std::sort(earlier.begin(), earlier.end());
    if (earlier.size() > 8) earlier.resize(8);
    out += "\n[step " + step_text(e) + "] ";
    out += path;
    if (e.ok_false()) out += " [FAILED]";
    if (!earlier.empty()) {
      out += " (supersedes earlier edits at steps ";
      for (size_t i = 0; i < earlier.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(earlier[i]);
      }
      out += ")";
    }
    if (!e.new_.empty())
      out += "\n    → " + text::replace(cut(e.new_, body_chars), "\n", "\n      ");
  }
  return out;
}

}  // namespace

std::string durable_changes(std::string_view mem_dir, std::optional<int64_t> body_chars,
                            int64_t cap) {
  return net_changes(record_table(mem_dir), body_chars, cap);
}

std::string net_changes(const std::shared_ptr<const RecordTable>& table,
                        std::optional<int64_t> body_chars, int64_t cap) {
  return table_text(table, "net|" + count_key(body_chars) + "|" + std::to_string(cap),
                    [&] { return net_text(*net_state(table), body_chars, cap); });
}

}  // namespace ostrel::eventbook
