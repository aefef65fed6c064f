/*
 * Rewrites the stored files of a memory directory so that their paths and text pass through the
 * normalizers for a set of roots. Migration::run goes through the JSON-lines files one after
 * another, each with its own fixer. It holds the ledger write lock and the graph's write mutex
 * only around those two rewrites, then does the two markdown files, then deletes the derived index
 * files. Each step records a count in counts_: changed lines for a JSON-lines file, 1 for a
 * rewritten text file, -1 for a deleted file. Those counts go into a ".paths-migrated" marker and
 * are also returned.
 */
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

using Fixer = std::function<void(Json&)>;

// Null when the key is absent or holds a non-string, so numbers, nulls and objects are never
// touched.
std::string* string_at(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<std::string&>();
}

// Replaces a string member by fn(value) when it is a string (and non-empty when asked).
void fix_string(Json& obj, std::string_view key, bool non_empty,
                const std::function<std::string(std::string_view)>& fn) {
  std::string* v = string_at(obj, key);
  if (!v || (non_empty && v->empty())) return;
  *v = fn(*v);
}

// JSON text with Python's universal newlines: CRLF and CR read as LF.
std::string universal_newlines(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  // For example, "a\r\nb\rc" becomes "a\nb\nc"; skipping the LF after a CR keeps a CRLF from
  // turning into two newlines.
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
      rewrite("ledger.jsonl", [this](Json& e) { fix_event(e); });
    }
    {
      std::lock_guard<std::mutex> lock(factweb::graph_write_mutex(factweb::graph_path(dir_)));
      rewrite("graph.jsonl", [this](Json& e) { fix_edge(e); });
    }
    rewrite("memory.jsonl", [this](Json& e) { fix_entry(e); });
    rewrite("sessions.jsonl", [this](Json& e) { fix_session(e); });
    rewrite_text("memory.md");
    rewrite_text("core.md");
    delete_file("ledger-vec.jsonl", occurseek::index_path(dir_));
    // The key is missing when memory.jsonl did not exist, so the embedding caches go only when
    // some memory line actually changed.
    const Json* entries = json::find(counts_, "memory.jsonl");
    if (entries && entries->get<int64_t>() != 0) {
      for (const std::string& path : {embedbank::embed_cache_path(dir_), embedbank::embed_ids_path(dir_),
                                      embedbank::embed_meta_path(dir_)}) {
        delete_file(pathx::basename(path), path);
      }
      embedbank::EMBED_MEMO.erase(dir_);
    }
    // Called after every rewrite, so that records cached from the old files are not served again.
    clear_ledger_memo();
    // A failure to write the marker is ignored; the counts are still returned.
    try {
      fsx::write_file_atomic(pathx::join(dir_, ".paths-migrated"), json::dumps(counts_));
    } catch (const std::system_error&) {
    }
    return counts_;
  }

 private:
  std::string text(std::string_view s) const { return norm_text(s, roots_); }
  // norm_path runs first and norm_text then runs over its result, so a path gets both
  // normalizations.
  std::string path(std::string_view p) const { return norm_text(norm_path(p, roots_), roots_); }

  void fix_event(Json& e) const {
    // Because non_empty is true, empty strings are kept as they are.
    fix_string(e, "path", true, [this](std::string_view v) { return path(v); });
    for (std::string_view key : {"cmd", "old", "new"}) {
      fix_string(e, key, true, [this](std::string_view v) { return text(v); });
    }
  }

  void fix_edge(Json& e) const {
    for (std::string_view key : {"node", "src_raw", "dst_raw"}) {
      fix_string(e, key, false, [this](std::string_view v) { return text(v); });
    }
    for (std::string_view key : {"src", "dst"}) {
      // Node ids use the case-insensitive normalizer, unlike the raw forms above.
      fix_string(e, key, false, [this](std::string_view v) { return norm_text_ci(v, roots_); });
    }
    auto prov = e.find("provenance");
    if (prov != e.end() && prov->is_object()) {
      fix_string(*prov, "of", false, [this](std::string_view v) { return text(v); });
    }
  }

  void fix_entry(Json& e) const {
    for (std::string_view key : {"text", "detail", "command", "subject"}) {
      fix_string(e, key, true, [this](std::string_view v) { return text(v); });
    }
    auto files = e.find("files");
    if (files != e.end() && files->is_array()) {
      Json out = Json::array();
      for (const Json& f : *files) {
        out.push_back(f.is_string() ? Json(norm_ref(f.get_ref<const std::string&>(), roots_)) : f);
      }
      *files = std::move(out);
    }
    auto state = e.find("file_state");
    if (state != e.end() && state->is_object()) {
      Json out = Json::object();
      // A reference that two keys share keeps the first key's place and the later value.
      for (auto it = state->begin(); it != state->end(); ++it) out[norm_ref(it.key(), roots_)] = it.value();
      *state = std::move(out);
    }
  }

  void fix_session(Json& e) const {
    fix_string(e, "path", false, [this](std::string_view v) { return path(v); });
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
      // Blank lines are dropped from the output.
      if (text::strip(line).empty()) continue;
      std::optional<Json> v;
      // A line that is not valid UTF-8 is never parsed; v stays empty and the line is copied
      // through.
      if (text::is_valid_utf8(line)) v = json::loads(line);
      if (!v || !v->is_object()) {
        out.append(line);  // unreadable or not a record: carried through as it stands
      } else {
        fixer(*v);
        std::string fixed = json::dumps(*v);
        // The comparison is with the re-dumped text, so a line whose spacing differs from dumps
        // counts as changed even if the fixer altered nothing.
        if (fixed != line) ++changed;
        out += fixed;
      }
      out += '\n';
    }
    // With no changes the file is left untouched, yet a count of 0 is still recorded.
    if (changed > 0) fsx::write_file_atomic(file, out, fsx::Durability::kFsync);
    counts_[name] = changed;
  }

  void rewrite_text(const std::string& name) {
    const std::string file = pathx::join(dir_, name);
    if (!pathx::exists(file)) return;
    std::optional<std::string> data = fsx::read_file(file);
    // Invalid UTF-8 skips the file without recording any count.
    if (!data || !text::is_valid_utf8(*data)) return;
    std::string before = universal_newlines(*data);
    std::string after = text(before);
    // Both sides have normalized newlines, so a file whose only difference is CRLF endings is not
    // rewritten.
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
  // An empty root falls back to the one found for the directory, or to an empty string when none
  // is found.
  if (r.empty()) r = root_for_mem_dir(mem_dir).value_or(std::string());
  return Migration(mem_dir, norm_roots(r)).run();
}

}  // namespace ostrel::eventbook
