// Net changes: the last standing change of every file the record changed.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

bool is_change(const Json& e) {
  const Json* ev = json::find(e, "ev");
  if (!ev || !ev->is_string()) return false;
  const std::string& k = ev->get_ref<const std::string&>();
  return k == "file_edit" || k == "file_create";
}

}  // namespace

std::string durable_changes(std::string_view mem_dir, std::optional<int64_t> body_chars,
                            int64_t cap) {
  QueryResult q = whole_record(mem_dir, true);

  struct FileChanges {
    const Json* standing = nullptr;
    std::vector<int64_t> steps;  // integer steps of every change, in event order
  };
  std::vector<std::string> order;  // paths by first change
  std::unordered_map<std::string, FileChanges> files;
  for (const Json* e : q.events) {
    if (!is_change(*e)) continue;
    std::string path = field_text(*e, "path");
    if (path.empty()) continue;
    auto [it, fresh] = files.try_emplace(path);
    if (fresh) order.push_back(path);
    it->second.standing = e;
    if (std::optional<int64_t> s = event_step(*e)) it->second.steps.push_back(*s);
  }

  std::vector<const std::string*> listed;
  for (const std::string& p : order) listed.push_back(&p);
  std::stable_sort(listed.begin(), listed.end(), [&files](const std::string* a, const std::string* b) {
    return step_key(*files[*a].standing) < step_key(*files[*b].standing);
  });
  if (cap < 0) cap = std::max<int64_t>(0, static_cast<int64_t>(listed.size()) + cap);
  if (static_cast<int64_t>(listed.size()) > cap) listed.resize(static_cast<size_t>(cap));
  if (listed.empty()) return {};

  std::string out =
      "## Net result (the LAST standing change per file — the record's final state of each "
      "touched file):";
  for (const std::string* path : listed) {
    const FileChanges& fc = files[*path];
    const Json& e = *fc.standing;
    std::optional<int64_t> own = event_step(e);
    std::vector<int64_t> earlier;
    for (int64_t s : fc.steps)
      if (!own || s != *own) earlier.push_back(s);
    std::sort(earlier.begin(), earlier.end());
    if (earlier.size() > 8) earlier.resize(8);
    out += "\n[step " + step_text(e) + "] " + *path;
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
