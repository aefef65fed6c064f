// The JSON-lines rewrite of a memory directory's files, and hard erase built on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/diag.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/memops.hpp"
#include "stores/embedbank.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {

namespace memops {

namespace {

bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
         sa.st_dev == sb.st_dev;
}

void filter_into(std::string* out, std::string_view data, const LineFilter& filter) {
  for (std::string_view line : text::split_records(data)) {
    if (std::optional<std::string> kept = filter(line)) {
      *out += *kept;
      *out += '\n';
    }
  }
}

}  // namespace

bool rewrite_lines_locked(const std::string& path, const LineFilter& filter,
                          fsx::Durability durability) {
  // Another process may replace the file between the read and the lock; read it again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fsx::UniqueFd fd(fsx::open_file(path, O_RDONLY));
    if (!fd.valid()) {
      if (errno == ENOENT) return false;
      fsx::throw_os_error("open", path, errno);
    }
    // The bulk is filtered before the lock so that appenders wait only for the tail.
    const std::string head = fsx::pread_rest(fd.get(), 0, path);
    size_t complete = 0;
    text::split_records(head, &complete);
    std::string content;
    filter_into(&content, std::string_view(head).substr(0, complete), filter);

    fsx::FileLock lock(path, fsx::FileLock::kRewrite);
    if (!lock.held()) return false;
    if (!same_file(lock.fd(), fd.get())) continue;
    // Appenders hold this lock while they write, so the tail is whole lines now, except
    // a line a dead writer tore, which is filtered like the rest.
    filter_into(&content, fsx::pread_rest(lock.fd(), static_cast<int64_t>(complete), path), filter);
    fsx::AtomicFile out(path, durability);
    out.write(content);
    out.commit();
    return true;  // the lock goes after the rename
  }
  throw std::system_error(EAGAIN, std::generic_category(), "rewrite " + path);
}

}  // namespace memops

bool MemoryOps::rewrite_jsonl(const std::string& mem_dir, const std::string& path,
                              const memops::LineFilter& filter, fsx::Durability durability) {
  std::lock_guard dir(dir_lock(mem_dir));
  if (path != factweb::graph_path(mem_dir)) {
    return memops::rewrite_lines_locked(path, filter, durability);
  }
  std::lock_guard graph(factweb::graph_write_mutex(path));
  return memops::rewrite_lines_locked(path, filter, durability);
}

// ---- Erase --------------------------------------------------------------------------------

namespace {

constexpr const char* kNamingKeys[] = {"id",           "invalidate", "pin",       "use",
                                       "set_salience", "feedback",   "supersedes"};

// The entry log without the records that name id; a successor keeps its line, unlinked.
memops::LineFilter entry_log_filter(const std::string& id) {
  return [id](std::string_view line) -> std::optional<std::string> {
    std::optional<Json> rec = json::loads(line);
    if (!rec) return std::nullopt;
    if (!rec->is_object()) {
      throw std::runtime_error("entry log line is not an object: " + std::string(line));
    }
    const Json want(id);
    bool names = false;
    for (const char* k : kNamingKeys) {
      const Json* v = json::find(*rec, k);
      names = names || (v != nullptr && *v == want);
    }
    if (!names) return std::string(line);
    const std::string own = json::get_str(*rec, "id");
    const Json* sup = json::find(*rec, "supersedes");
    if (!own.empty() && own != id && sup != nullptr && *sup == want) {
      (*rec)["supersedes"] = nullptr;
      return json::dumps(*rec);
    }
    return std::nullopt;
  };
}

memops::LineFilter uses_filter(const std::string& id) {
  const std::string quoted = "\"" + id + "\"";
  return [quoted](std::string_view line) -> std::optional<std::string> {
    if (text::contains(line, quoted)) return std::nullopt;
    return std::string(line);
  };
}

memops::LineFilter graph_filter(const std::string& id) {
  return [id](std::string_view line) -> std::optional<std::string> {
    std::optional<Json> rec = json::loads(line);
    const Json* fact = rec && rec->is_object() ? json::find(*rec, "fact_id") : nullptr;
    if (fact != nullptr && *fact == Json(id)) return std::nullopt;
    return std::string(line);
  };
}

memops::LineFilter assoc_filter(const std::string& id) {
  return [id](std::string_view line) -> std::optional<std::string> {
    std::optional<Json> rec = json::loads(line);
    const Json* co = rec && rec->is_object() ? json::find(*rec, "co") : nullptr;
    // Lines this rule cannot read stay as they are: they are no trace of the id.
    if (co == nullptr || co->is_null() || (json::truthy(*co) && !co->is_array())) {
      return std::string(line);
    }
    Json rest = Json::array();
    if (co->is_array()) {
      for (const Json& x : *co) {
        if (x != Json(id)) rest.push_back(x);
      }
    }
    if (rest.size() < 2) return std::nullopt;
    (*rec)["co"] = std::move(rest);
    return json::dumps(*rec);
  };
}

// Whether the filter would change or drop a line of the file at path; false for a
// missing or unreadable file (nothing there to clean that could be seen).
bool filter_would_change(const std::string& path, const memops::LineFilter& filter) {
  std::optional<std::string> data;
  try {
    data = fsx::read_file(path);
  } catch (const std::system_error&) {
    return false;
  }
  if (!data) return false;
  for (std::string_view line : text::split_records(*data)) {
    const std::optional<std::string> kept = filter(line);
    if (!kept || *kept != line) return true;
  }
  return false;
}

// Whether a file of d other than the entry log still holds a trace of id.
bool holds_trace(const std::string& d, const std::string& id) {
  if (filter_would_change(entrylog::uses_path(d), uses_filter(id)) ||
      filter_would_change(factweb::graph_path(d), graph_filter(id)) ||
      filter_would_change(entrylog::assoc_path(d), assoc_filter(id))) {
    return true;
  }
  try {
    if (embedbank::load_embed_cache(d)->contains(id)) return true;
    const std::optional<std::string> view = fsx::read_file(entrylog::view_path(d));
    return view && text::contains(*view, "[m:" + id + "]");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> MemoryOps::clean_traces(const std::string& d, const std::string& id) {
  // Retrievals that loaded the entry before now still hold it; their writes check this.
  dir_locks_.mark_erased(d, id);
  retriever_.forget_vector(d, id);
  std::vector<std::string> left;
  const auto clean = [&](const char* what, const std::string& path,
                         const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      diagf("erase: could not clean the %s of %s: %s", what, d.c_str(), e.what());
      left.push_back(path);
    }
  };
  clean("uses log", entrylog::uses_path(d), [&] {
    memops::rewrite_lines_locked(entrylog::uses_path(d), uses_filter(id), fsx::Durability::kFsync);
  });
  clean("embedding cache", embedbank::embed_cache_path(d), [&] {
    if (!embedbank::remove_embed_vector(d, id)) throw std::runtime_error("not rewritten");
  });
  retriever_.drop_dir_matrix(d);
  const std::string gp = factweb::graph_path(d);
  clean("fact graph", gp, [&] {
    std::lock_guard graph(factweb::graph_write_mutex(gp));
    memops::rewrite_lines_locked(gp, graph_filter(id), fsx::Durability::kNone);
  });
  clean("association log", entrylog::assoc_path(d), [&] {
    memops::rewrite_lines_locked(entrylog::assoc_path(d), assoc_filter(id), fsx::Durability::kNone);
  });
  clean("view", entrylog::view_path(d), [&] {
    const auto current = entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(d)));
    entrylog::write_view(d, entrylog::render_view(*current));
  });
  return left;
}

EraseOutcome MemoryOps::erase(const std::string& ws, const std::string& root,
                              const std::string& entry_id) {
  EraseOutcome out;
  if (entry_id.empty()) return out;
  if (const std::optional<std::string> found = find_dir(ws, root, entry_id)) {
    const std::string& d = *found;
    const std::string jp = entrylog::jsonl_path(d);
    std::lock_guard lock(dir_lock(d));
    try {
      if (!memops::rewrite_lines_locked(jp, entry_log_filter(entry_id), fsx::Durability::kFsync)) {
        return out;  // the log went since it was read: nothing of it is left to erase
      }
    } catch (const std::system_error& e) {
      diagf("erase: could not rewrite the entry log of %s: %s", d.c_str(), e.what());
      out.found = true;
      out.left.push_back(jp);
      return out;
    }
    out.found = true;
    out.left = clean_traces(d, entry_id);
    return out;
  }
  // Gone from every entry log: an earlier erase may have left traces it could not clean.
  for (const char* r : memops::kRefs) {
    const std::string d = entrylog::dir_for_ref(root, r);
    if (d.empty()) continue;
    std::lock_guard lock(dir_lock(d));
    if (!holds_trace(d, entry_id)) continue;
    out.found = true;
    for (std::string& path : clean_traces(d, entry_id)) out.left.push_back(std::move(path));
  }
  return out;
}

bool MemoryOps::erased_locked(const std::string& mem_dir, std::string_view id) {
  if (!dir_locks_.erased(mem_dir, id)) return false;
  // An entry written again under the same id lives again; a log that cannot be read
  // leaves the id erased.
  entrylog::Entries all;
  try {
    all = entrylog::load_entries(entrylog::jsonl_path(mem_dir));
  } catch (const std::exception&) {
    return true;
  }
  for (const entrylog::EntryPtr& e : *all) {
    if (e->id() == id) {
      dir_locks_.clear_erased(mem_dir, id);
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::engine
