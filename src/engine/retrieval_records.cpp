// Use, association and injection records of the memories handed to an agent.
#include <algorithm>
#include <mutex>

#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/dir_locks.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_internal.hpp"

namespace ostrel::engine {

namespace {

// One lock per injected-memory log, so the read, change and replace of one writer never
// loses another's line in this process.
std::mutex& injected_lock(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The lines of the log that hold more than blanks, oldest first, as they stand: the
// writer keeps even those it cannot read until newer lines push them out.
std::vector<std::string> injected_lines(const std::string& path) {
  std::vector<std::string> out;
  auto data = fsx::read_file(path);
  if (!data) return out;
  for (std::string_view line : text::split_records(*data)) {
    if (!text::strip(line).empty()) out.emplace_back(line);
  }
  return out;
}

// The JSON objects of the log, oldest first; other lines are skipped.
std::vector<Json> read_injected(const std::string& path) {
  std::vector<Json> out;
  for (const std::string& line : injected_lines(path)) {
    auto v = json::loads(line);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

void Retriever::record_uses(const EntryList& entries,
                            const std::vector<std::string>& injected_ids) {
  if (injected_ids.empty()) return;
  record_uses(facts_for(entries), injected_ids);
}

void Retriever::record_uses(const FactsList& facts, const std::vector<std::string>& injected_ids) {
  if (injected_ids.empty()) return;
  const detail::IdFilter wanted(injected_ids);
  std::unordered_map<std::string_view, const EntryFacts*> by_id;
  for (const FactsPtr& f : facts) {
    if (wanted.has(f->id)) by_id[f->id] = f.get();
  }
  std::vector<std::string> dir_order;
  std::unordered_map<std::string, std::vector<std::string>> per_dir;
  std::unordered_set<std::string> done;
  for (const std::string& id : injected_ids) {
    if (!done.insert(id).second) continue;
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const std::string d(it->second->dir);
    if (d.empty()) continue;
    if (!per_dir.count(d)) dir_order.push_back(d);
    per_dir[d].push_back(id);
  }
  // One use record per directory naming each placed id once: the same counts as a record
  // per id, in one write on the prompt's path. A use that cannot be recorded must never
  // cost the agent its memories.
  // The entries were read before the lock: one erased since is not written back.
  for (const std::string& d : dir_order) {
    try {
      std::vector<std::string>& ids = per_dir[d];
      std::lock_guard lock(dir_locks_.for_dir(d));
      std::erase_if(ids, [&](const std::string& id) { return erased_(d, id); });
      if (!ids.empty()) entrylog::append_use(entrylog::jsonl_path(d), ids);
    } catch (const std::exception&) {
    }
  }
  for (const std::string& d : dir_order) {
    std::vector<std::string>& ids = per_dir[d];
    if (ids.size() < 2) continue;
    std::sort(ids.begin(), ids.end());
    try {
      std::lock_guard lock(dir_locks_.for_dir(d));
      std::erase_if(ids, [&](const std::string& id) { return erased_(d, id); });
      if (ids.size() >= 2) entrylog::append_assoc(entrylog::assoc_path(d), ids);
    } catch (const std::exception&) {
    }
  }
}

std::string Retriever::injected_path(const std::string& root) {
  return pathx::join(entrylog::project_memory_dir(root), "injected-recent.jsonl");
}

void Retriever::record_injected(const Json& ws, const std::string& root,
                                const std::vector<std::string>& injected_ids) {
  if (injected_ids.empty()) return;
  // A trace for the next turn's feedback: failing to keep it never fails a retrieval.
  try {
    const std::string path = injected_path(root);
    Json line = Json::object();
    line["at"] = scoring::now_iso();
    line["ws"] = ws;
    Json ids = Json::array();
    for (size_t i = 0; i < injected_ids.size() && i < 16; ++i) ids.push_back(injected_ids[i]);
    line["ids"] = std::move(ids);
    std::lock_guard lock(injected_lock(path));
    std::vector<std::string> lines = injected_lines(path);
    lines.emplace_back();
    json::dump_to(&lines.back(), line, json::Ascii::kEscape);
    const size_t from = lines.size() > INJECTED_RING ? lines.size() - INJECTED_RING : 0;
    std::string out;
    for (size_t i = from; i < lines.size(); ++i) {
      out += lines[i];
      out += "\n";
    }
    fsx::write_file_atomic(path, out);
  } catch (const std::exception&) {
  }
}

std::vector<std::string> Retriever::recent_injected(const Json& ws, const std::string& root,
                                                    double max_age_min) {
  std::vector<Json> lines;
  try {
    lines = read_injected(injected_path(root));
  } catch (const std::exception&) {
    return {};
  }
  const std::string cutoff = scoring::iso_days_ago(scoring::now_dt(), max_age_min / 1440.0);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const Json* lws = json::find(*it, "ws");
    if ((lws ? *lws : Json(nullptr)) != ws) continue;
    if (json::get_str(*it, "at") < cutoff) continue;
    const Json* ids = json::find(*it, "ids");
    if (!ids || !ids->is_array()) continue;
    for (const Json& id : *ids) {
      if (id.is_string() && seen.insert(id.get<std::string>()).second)
        out.push_back(id.get<std::string>());
    }
  }
  if (out.size() > 12) out.resize(12);
  return out;
}

}  // namespace ostrel::engine
