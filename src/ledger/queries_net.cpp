// Net changes: the last standing change of every file the record changed.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

std::string net_text(const RecordTable& rows, std::optional<int64_t> body_chars, int64_t cap) {
  struct FileChanges {
    const RecordRow* standing = nullptr;
    std::vector<int64_t> steps;  // integer steps of every change, in event order
  };
  std::vector<FileChanges> files;  // by first change
  std::vector<std::string_view> paths;
  std::unordered_map<std::string_view, size_t> index;
  for (const RecordRow* r : record_rows(rows, true)) {
    if (!r->is_change() || r->path.empty()) continue;
    auto it = index.find(r->path);
    if (it == index.end()) {
      it = index.emplace(r->path, files.size()).first;
      files.emplace_back();
      paths.push_back(r->path);
    }
    FileChanges& fc = files[it->second];
    fc.standing = r;
    if (r->step_int) fc.steps.push_back(r->step_key);
  }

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
    const FileChanges& fc = files[i];
    const std::string_view path = paths[i];
    const RecordRow& e = *fc.standing;
    std::vector<int64_t> earlier;
    for (int64_t s : fc.steps)
      if (!e.step_int || s != e.step_key) earlier.push_back(s);
    std::sort(earlier.begin(), earlier.end());
    if (earlier.size() > 8) earlier.resize(8);
    out += "\n[step " + step_text(*e.rec) + "] ";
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
  const std::shared_ptr<const RecordTable> rows = record_table(mem_dir);
  return table_text(rows, "net|" + count_key(body_chars) + "|" + std::to_string(cap),
                    [&] { return net_text(*rows, body_chars, cap); });
}

}  // namespace ostrel::eventbook
