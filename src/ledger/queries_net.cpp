// Net changes: the last standing change of every file the record changed.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {}  // namespace

std::string durable_changes(std::string_view mem_dir, std::optional<int64_t> body_chars,
                            int64_t cap) {
  QueryResult q = whole_record(mem_dir, true);

  struct FileChanges {
    const Json* standing = nullptr;
    int64_t standing_key = 0;
    std::vector<int64_t> steps;  // integer steps of every change, in event order
  };
  std::vector<FileChanges> files;  // by first change
  std::vector<std::string_view> paths;
  std::unordered_map<std::string_view, size_t> index;
  std::deque<std::string> owned;  // paths that are not strings in the record
  std::string scratch;
  for (const Json* e : q.events) {
    if (!is_change_kind(event_kind(*e))) continue;
    const EventFields f = event_fields(*e);
    std::string_view path = text_of(f.path, &scratch);
    if (path.empty()) continue;
    auto it = index.find(path);
    if (it == index.end()) {
      if (path.data() == scratch.data()) path = owned.emplace_back(scratch);
      it = index.emplace(path, files.size()).first;
      files.emplace_back();
      paths.push_back(path);
    }
    FileChanges& fc = files[it->second];
    fc.standing = e;
    std::optional<int64_t> s = f.step ? json_int(*f.step) : std::nullopt;
    fc.standing_key = s.value_or(0);
    if (s) fc.steps.push_back(*s);
  }

  std::vector<size_t> listed(files.size());
  for (size_t i = 0; i < listed.size(); ++i) listed[i] = i;
  std::stable_sort(listed.begin(), listed.end(), [&files](size_t a, size_t b) {
    return files[a].standing_key < files[b].standing_key;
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
    const Json& e = *fc.standing;
    std::optional<int64_t> own = event_step(e);
    std::vector<int64_t> earlier;
    for (int64_t s : fc.steps)
      if (!own || s != *own) earlier.push_back(s);
    std::sort(earlier.begin(), earlier.end());
    if (earlier.size() > 8) earlier.resize(8);
    out += "\n[step " + step_text(e) + "] ";
    out += path;
    const Json* ok = json::find(e, "ok");
    if (ok && ok->is_boolean() && !ok->get<bool>()) out += " [FAILED]";
    if (!earlier.empty()) {
      out += " (supersedes earlier edits at steps ";
      for (size_t i = 0; i < earlier.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(earlier[i]);
      }
      out += ")";
    }
    std::string body = field_text(e, "new");
    if (!body.empty()) out += "\n    → " + text::replace(cut(body, body_chars), "\n", "\n      ");
  }
  return out;
}

}  // namespace ostrel::eventbook
