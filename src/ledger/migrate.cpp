#include "ledger/migrate.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "stores/embedbank.hpp"
#include "stores/factweb.hpp"
#include "stores/occurseek.hpp"

namespace ostrel::eventbook {

namespace {

// Fixes the paths of one record; true when it changed any value.
using Fixer = std::function<bool(Json&)>;

std::string* string_at(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<std::string&>();
}

// Replaces a string member by fn(value) when it is a string (and non-empty when asked).
// True when that changed it.
bool fix_string(Json& obj, std::string_view key, bool non_empty,
                const std::function<std::string(std::string_view)>& fn) {
  std::string* v = string_at(obj, key);
  if (!v || (non_empty && v->empty())) return false;
  std::string fixed = fn(*v);
  if (fixed == *v) return false;
  *v = std::move(fixed);
  return true;
}

// JSON text with Python's universal newlines: CRLF and CR read as LF.
std::string universal_newlines(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      out += '\n';
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      out += data[i];
    }
  }
  return out;
}

class Migration {
 public:
  Migration(const std::string& mem_dir, VariantList roots)
      : dir_(mem_dir), roots_(std::move(roots)) {}

  Json run() {
    {
      std::lock_guard<std::mutex> lock(LEDGER_WRITE_LOCK);
      rewrite("ledger.jsonl", [this](Json& e) { return fix_event(e); });
    }
    {
      std::lock_guard<std::mutex> lock(factweb::graph_write_mutex(factweb::graph_path(dir_)));
      rewrite("graph.jsonl", [this](Json& e) { return fix_edge(e); });
    }
    rewrite("memory.jsonl", [this](Json& e) { return fix_entry(e); });
    rewrite("sessions.jsonl", [this](Json& e) { return fix_session(e); });
    rewrite_text("memory.md");
    rewrite_text("core.md");
    delete_file("ledger-vec.jsonl", occurseek::index_path(dir_));
    const Json* entries = json::find(counts_, "memory.jsonl");
    if (entries && entries->get<int64_t>() != 0) {
      for (const std::string& path :
           {embedbank::embed_cache_path(dir_), embedbank::embed_ids_path(dir_),
            embedbank::embed_meta_path(dir_)}) {
        delete_file(pathx::basename(path), path);
      }
      embedbank::EMBED_MEMO.erase(dir_);
    }
    clear_ledger_memo();
    try {
      fsx::write_file_atomic(pathx::join(dir_, ".paths-migrated"), json::dumps(counts_));
    } catch (const std::system_error&) {
    }
    return counts_;
  }

 private:
  std::string text(std::string_view s) const { return norm_text(s, roots_); }
  std::string path(std::string_view p) const { return norm_text(norm_path(p, roots_), roots_); }

  bool fix_event(Json& e) const {
    bool changed = fix_string(e, "path", true, [this](std::string_view v) { return path(v); });
    for (std::string_view key : {"cmd", "old", "new"}) {
      changed |= fix_string(e, key, true, [this](std::string_view v) { return text(v); });
    }
    return changed;
  }

  bool fix_edge(Json& e) const {
    bool changed = false;
    for (std::string_view key : {"node", "src_raw", "dst_raw"}) {
      changed |= fix_string(e, key, false, [this](std::string_view v) { return text(v); });
    }
    for (std::string_view key : {"src", "dst"}) {
      changed |=
          fix_string(e, key, false, [this](std::string_view v) { return norm_text_ci(v, roots_); });
    }
    auto prov = e.find("provenance");
    if (prov != e.end() && prov->is_object()) {
      changed |= fix_string(*prov, "of", false, [this](std::string_view v) { return text(v); });
    }
    return changed;
  }

  bool fix_entry(Json& e) const {
    bool changed = false;
    for (std::string_view key : {"text", "detail", "command", "subject"}) {
      changed |= fix_string(e, key, true, [this](std::string_view v) { return text(v); });
    }
    auto files = e.find("files");
    if (files != e.end() && files->is_array()) {
      for (Json& f : *files) {
        if (!f.is_string()) continue;
        std::string fixed = norm_ref(f.get_ref<const std::string&>(), roots_);
        if (fixed == f.get_ref<const std::string&>()) continue;
        f = std::move(fixed);
        changed = true;
      }
    }
    auto state = e.find("file_state");
    if (state != e.end() && state->is_object()) {
      Json out = Json::object();
      bool keys_changed = false;
      // A reference that two keys share keeps the first key's place and the later value.
      for (auto it = state->begin(); it != state->end(); ++it) {
        std::string key = norm_ref(it.key(), roots_);
        keys_changed |= key != it.key();
        out[std::move(key)] = it.value();
      }
      if (keys_changed) *state = std::move(out);
      changed |= keys_changed;
    }
    return changed;
  }

  bool fix_session(Json& e) const {
    return fix_string(e, "path", false, [this](std::string_view v) { return path(v); });
  }

  // Rewrites one JSON-lines file with fixer; records its count of changed lines.
  void rewrite(const std::string& name, const Fixer& fixer) {
    const std::string file = pathx::join(dir_, name);
    if (!pathx::exists(file)) return;
    fsx::FileLock lock(file);  // appenders of every process wait until the rename
    std::optional<std::string> data = fsx::read_file(file);
    if (!data) return;
    std::string out;
    out.reserve(data->size());
    int64_t changed = 0;
    for (std::string_view line : text::split_records(*data)) {
      if (text::strip(line).empty()) continue;
      std::optional<Json> v;
      if (text::is_valid_utf8(line)) v = json::loads(line);
      if (!v || !v->is_object() || !fixer(*v)) {
        // Unreadable, not a record, or no path to fix: carried through byte for byte (a
        // reserialisation could alter what the reader keeps, such as huge integers).
        out.append(line);
      } else {
        ++changed;
        json::dump_to(&out, *v);
      }
      out += '\n';
    }
    if (changed > 0) fsx::write_file_atomic(file, out, fsx::Durability::kFsync);
    counts_[name] = changed;
  }

  void rewrite_text(const std::string& name) {
    const std::string file = pathx::join(dir_, name);
    if (!pathx::exists(file)) return;
    std::optional<std::string> data = fsx::read_file(file);
    if (!data || !text::is_valid_utf8(*data)) return;
    std::string before = universal_newlines(*data);
    std::string after = text(before);
    if (after == before) return;
    fsx::write_file_atomic(file, after, fsx::Durability::kFsync);
    counts_[name] = 1;
  }

  void delete_file(const std::string& name, const std::string& file) {
    if (!pathx::exists(file)) return;
    fsx::FileLock lock(file);
    fsx::remove_file(file);
    counts_[name] = -1;
  }

  const std::string dir_;
  const VariantList roots_;
  Json counts_ = Json::object();
};

}  // namespace

Json migrate_paths(const std::string& mem_dir, std::string_view root) {
  std::string r(root);
  if (r.empty()) r = root_for_mem_dir(mem_dir).value_or(std::string());
  return Migration(mem_dir, norm_roots(r)).run();
}

}  // namespace ostrel::eventbook
