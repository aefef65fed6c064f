// Whole-line appends, the log rewrite and the small readers of the entry-log store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "scoring/entrylog.hpp"

namespace ostrel::entrylog {
namespace {

// Opens path (creating it, and its directory when missing) and takes an exclusive flock
// on the file that path names once the lock is held: a rewrite may have replaced the
// file while this waited, and the old one must then be left alone.
int open_locked(const std::string& path, int flags) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && attempt == 0) {
        fsx::make_dirs(pathx::dirname(path));
        continue;
      }
      fsx::throw_os_error("open", path, err);
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fsx::throw_os_error("flock", path, err);
    }
    struct stat by_fd {
    }, by_path{};
    if (::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
        by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev)
      return fd;
    ::close(fd);  // replaced (or removed) meanwhile: go again with what path names now
  }
  fsx::throw_os_error("lock", path, EAGAIN);
}

// Writes line + "\n" as one write under the file lock. A file that ends in a torn line
// gets a "\n" first. When the write fails the file is cut back to where it was, so no
// partial line is left behind.
void append_text_line(const std::string& path, std::string_view line) {
  fsx::UniqueFd fd(open_locked(path, O_RDWR | O_APPEND));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fsx::throw_os_error("fstat", path, errno);
  std::string data;
  data.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fsx::throw_os_error("read", path, errno);
    if (n == 1 && last != '\n') data += '\n';
  }
  data += line;
  data += '\n';
  try {
    fsx::write_all(fd.get(), data, path);
  } catch (...) {
    // Appenders are excluded by the lock, so nothing of anyone else's lies past size.
    int rc;
    do {
      rc = ::ftruncate(fd.get(), st.st_size);
    } while (rc != 0 && errno == EINTR);
    throw;
  }
}

void append_record(const std::string& path, const Json& record) {
  append_text_line(path, json::dumps(record));
}

Json stamped(Json record) {
  record["at"] = timeutil::now_iso();
  return record;
}

}  // namespace

bool append_entry(const std::string& path, const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return false;
  append_record(path, entry);
  return true;
}

bool append_invalidation(const std::string& path, const std::string& id, const std::string& by,
                         const std::string& valid_to) {
  const std::string now = timeutil::now_iso();
  Json rec = Json::object();
  rec["invalidate"] = id;
  rec["valid_to"] = valid_to.empty() ? now : valid_to;
  if (!by.empty()) rec["by"] = by;
  rec["at"] = now;
  append_record(path, rec);
  return true;
}

bool append_pin(const std::string& path, const std::string& id, bool value) {
  append_record(path, stamped(Json{{"pin", id}, {"value", value}}));
  return true;
}

bool append_salience(const std::string& path, const std::string& id, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("salience must be a finite number");
  append_record(path, stamped(Json{{"set_salience", id}, {"value", value}}));
  return true;
}

bool append_use(const std::string& path, const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  Json rec = Json::object();
  rec["use"] = ids;
  append_record(uses_path(pathx::dirname(path)), stamped(std::move(rec)));
  return true;
}

bool append_use(const std::string& path, const std::string& id) {
  return append_use(path, std::vector<std::string>{id});
}

bool append_assoc(const std::string& path, const std::vector<std::string>& ids) {
  if (ids.size() < 2) return false;
  Json rec = Json::object();
  rec["co"] = ids;
  append_record(path, stamped(std::move(rec)));
  return true;
}

bool append_flag(const std::string& path, const std::string& id, const std::string& key,
                 const Json& value) {
  if (key.empty() || key == "id") throw std::invalid_argument("flag key must name a field");
  Json rec = Json::object();
  rec["id"] = id;
  rec["flag"] = key;
  rec["value"] = value;
  append_record(path, stamped(std::move(rec)));
  return true;
}

void append_raw(const std::string& path, const Json& record) { append_record(path, record); }

void rewrite_log(const std::string& path, const std::vector<Json>& records,
                 std::optional<int64_t> since_size) {
  // When each salience was last set is not a field of the entry; a salience record
  // after the entries keeps it, so uses already rewarded do not count as recent again.
  std::unordered_map<std::string, std::string> salience_at;
  for (const EntryPtr& e : *load_entries(path)) {
    const std::string at = json::get_str(*e, "_salience_at");
    if (!at.empty()) salience_at[json::get_str(*e, "id")] = at;
  }
  std::string content;
  for (const Json& r : records) {
    json::dump_to(&content, r);
    content += '\n';
  }
  for (const Json& r : records) {
    const Json* sal = json::find(r, "salience");
    auto it = salience_at.find(json::get_str(r, "id"));
    if (sal == nullptr || !sal->is_number() || it == salience_at.end()) continue;
    json::dump_to(&content, Json{{"set_salience", it->first}, {"value", *sal}, {"at", it->second}});
    content += '\n';
  }
  // The lock keeps appenders out from the moment the tail is read until the rename;
  // those that waited then find the new file.
  fsx::UniqueFd fd(open_locked(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fsx::throw_os_error("fstat", path, errno);
  if (since_size) {
    if (st.st_size < *since_size)
      throw std::runtime_error("rewrite_log: " + path + " is shorter than when it was read");
    std::string tail(static_cast<size_t>(st.st_size - *since_size), '\0');
    size_t got = 0;
    while (got < tail.size()) {
      ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got,
                          static_cast<off_t>(*since_size + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fsx::throw_os_error("read", path, errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    tail.resize(got);
    size_t complete = 0;
    // Only whole lines move over; a torn last line is what a dead writer left.
    for (std::string_view line : text::split_records(tail, &complete)) {
      if (static_cast<size_t>(line.data() - tail.data()) >= complete) break;
      if (text::strip(line).empty()) continue;
      content += line;
      content += '\n';
    }
  }
  fsx::AtomicFile out(path, fsx::Durability::kFsync);
  out.write(content);
  out.commit();
}

std::string read_core(const std::string& mem_dir) {
  auto data = fsx::read_file(core_path(mem_dir));
  if (!data) return {};
  return text::decode_lossy(*data);
}

AssocMap load_assoc(const std::string& path) {
  AssocMap out;
  fsx::LineChunk chunk = fsx::read_lines(path, 0);
  for (const std::string& line : chunk.lines) {
    auto rec = json::loads(line);
    if (!rec || !rec->is_object()) continue;
    auto it = rec->find("co");
    if (it == rec->end() || !it->is_array()) continue;
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const Json& v : *it)
      if (v.is_string() && seen.insert(v.get<std::string>()).second)
        ids.push_back(v.get<std::string>());
    for (const std::string& a : ids)
      for (const std::string& b : ids)
        if (a != b) ++out[a][b];
  }
  return out;
}

std::map<std::string, int64_t> load_uses_rollup(const std::string& /*mem_dir*/) { return {}; }
std::map<std::string, int64_t> load_uses_rollup_days(const std::string& /*mem_dir*/) { return {}; }

}  // namespace ostrel::entrylog
