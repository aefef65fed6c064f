// The session coverage ledger's file, sessions.jsonl: its readers, which keep each
// session's latest line between reads, its appends and its compaction.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diag.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {

std::string sessions_ledger_path(const std::string& mem_dir) {
  return pathx::join(mem_dir, "sessions.jsonl");
}

namespace {

// Bytes of the file's head, and of the bytes just before the offset read to, that tell a
// file rewritten in place from one that only grew.
constexpr int64_t kSampleBytes = 64;

// A compaction that failed is tried again once the file has grown this many times over
// its size at the failed try: until then an append reads only what is new, and the tries'
// whole-file reads add up to a cost linear in what was appended.
constexpr int64_t kRetryGrowth = 2;

// The text a line is read as: invalid UTF-8 as U+FFFD.
std::string_view readable(std::string_view line, std::string* lossy) {
  if (text::is_valid_utf8(line)) return line;
  *lossy = text::decode_lossy(line);
  return *lossy;
}

// The session a line records; nullopt for a line that does not parse, is no object or
// has no session that is a non-empty string.
std::optional<std::string> session_of_line(std::string_view line) {
  std::string lossy;
  static constexpr std::array<std::string_view, 1> kKeys = {"session"};
  const std::optional<Json> head = json::loads_members(readable(line, &lossy), kKeys);
  if (!head) return std::nullopt;
  const Json* sid = json::find(*head, "session");
  if (sid == nullptr || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return sid->get<std::string>();
}

// The record of a line that session_of_line accepted.
Json record_of_line(std::string_view line) {
  std::string lossy;
  return json::loads(readable(line, &lossy)).value_or(Json::object());
}

// What the readers keep of one ledger file: each session's latest line up to offset.
struct Kept {
  bool valid = false;  // false: the next read reads the file whole
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t offset = 0;  // just past the last complete line read
  // The file's size and change time at the last read: a file of that size changed since
  // was written in place.
  int64_t seen_size = 0;
  struct timespec seen_mtime {};
  std::string head;  // the file's first bytes, at most kSampleBytes, all before offset
  std::string tail;  // the bytes just before offset, at most kSampleBytes
  std::vector<std::pair<std::string, std::string>> lines;  // session, its latest line
  std::unordered_map<std::string, size_t> slot;            // session -> index in lines
  int64_t live_bytes = 0;  // the bytes of the latest lines with their line ends

  void take(std::string_view line) {
    std::optional<std::string> sid = session_of_line(line);
    if (!sid) return;
    auto [it, fresh] = slot.try_emplace(*sid, lines.size());
    live_bytes += static_cast<int64_t>(line.size()) + 1;
    if (fresh) {
      lines.emplace_back(std::move(*sid), std::string(line));
    } else {
      std::string& kept = lines[it->second].second;
      live_bytes -= static_cast<int64_t>(kept.size()) + 1;
      kept.assign(line);
    }
  }
};

// Each session's latest line as the file holds it: k's lines, a last line that lacks only
// its line end (fragment) in its session's place, or after them when its session is new.
template <typename F>
void for_each_latest(const Kept& k, std::string_view fragment, F&& f) {
  const std::optional<std::string> torn = session_of_line(fragment);
  const auto at = torn ? k.slot.find(*torn) : k.slot.end();
  for (size_t i = 0; i < k.lines.size(); ++i) {
    const bool replaced = at != k.slot.end() && at->second == i;
    f(k.lines[i].first, replaced ? fragment : std::string_view(k.lines[i].second));
  }
  if (torn && at == k.slot.end()) f(*torn, fragment);
}

// One ledger file's kept state, behind its own lock.
struct Entry {
  std::mutex mu;
  Kept kept;  // Guarded by mu
  // The file's size at the last failed compaction; 0 when none failed since one ran.
  int64_t failed_at = 0;  // Guarded by mu
};

Entry& entry_of(const std::string& path) {
  static std::mutex mu;
  // Never freed: detached threads may read a ledger while the process exits.
  static auto* entries = new std::unordered_map<std::string, std::unique_ptr<Entry>>();
  std::lock_guard lock(mu);
  std::unique_ptr<Entry>& e = (*entries)[path];
  if (!e) e = std::make_unique<Entry>();
  return *e;
}

// What one read found past the kept lines.
struct Look {
  std::string fragment;  // bytes after the last line end
  int64_t size = 0;      // the file's size as read
};

// Brings k up to the file at path: what was appended since the kept offset when the file
// is the one kept (the same inode, not shorter, not written in place at the size last
// seen, its first bytes and the bytes before the offset unchanged), else the whole file. A missing
// file leaves nothing kept. Throws std::system_error (ENOENT for a missing file).
Look refresh(Kept& k, const std::string& path) {
  const int raw = fsx::open_file(path, O_RDONLY);
  if (raw < 0) {
    const int err = errno;
    k = Kept{};
    fsx::throw_os_error("open", path, err);
  }
  const fsx::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fsx::throw_os_error("stat", path, errno);
  const int64_t size = st.st_size;
  // The kept tail is read again with what is new: one read tells a grown file from another.
  int64_t from = k.offset - static_cast<int64_t>(k.tail.size());
  std::string data;
  const bool rewritten = size == k.seen_size && (st.st_mtim.tv_sec != k.seen_mtime.tv_sec ||
                                                 st.st_mtim.tv_nsec != k.seen_mtime.tv_nsec);
  if (k.valid && st.st_dev == k.dev && st.st_ino == k.ino && size >= k.offset && !rewritten) {
    data = fsx::pread_upto(fd.get(), from, size - from, path);
    const bool same =
        std::string_view(data).starts_with(k.tail) &&
        (from == 0 ||
         fsx::pread_upto(fd.get(), 0, static_cast<int64_t>(k.head.size()), path) == k.head);
    if (!same) k = Kept{};
  } else {
    k = Kept{};
  }
  if (!k.valid) {
    from = 0;
    data = fsx::pread_upto(fd.get(), 0, size, path);
  }
  k.valid = true;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.seen_size = size;
  k.seen_mtime = st.st_mtim;
  const auto skip = static_cast<size_t>(k.offset - from);  // data's bytes before the offset
  const std::string_view fresh = std::string_view(data).substr(skip);
  size_t complete = 0;
  for (std::string_view line : text::split_records(fresh, &complete)) {
    // The last piece is a fragment when it has no line end: not kept.
    if (static_cast<size_t>(line.data() - fresh.data()) >= complete) break;
    k.take(line);
  }
  k.offset += static_cast<int64_t>(complete);
  const size_t end = skip + complete;
  if (from == 0) k.head = data.substr(0, std::min<size_t>(end, kSampleBytes));
  const size_t tail_len = std::min<size_t>(end, kSampleBytes);
  k.tail = data.substr(end - tail_len, tail_len);
  return Look{std::string(fresh.substr(complete)), from + static_cast<int64_t>(data.size())};
}

// refresh in a reader's mode: nullopt when there is nothing to read (a missing file, or
// in kLenient any I/O error).
std::optional<Look> read_kept(Kept& k, const std::string& path, LedgerRead mode) {
  try {
    return refresh(k, path);
  } catch (const std::system_error& e) {
    k = Kept{};
    const bool missing =
        e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
    if (mode == LedgerRead::kStrict && !missing) throw;
    return std::nullopt;
  }
}

bool compaction_due(const Kept& k, const Look& look) {
  return look.size > kLedgerCompactFactor * k.live_bytes + kLedgerCompactFloor;
}

// Rewrites the file at path to its sessions' latest lines when it has outgrown them. A
// failure is logged and not tried again before the file has grown kRetryGrowth times.
// REQUIRES: e.mu held.
void compact_if_due(Entry& e, const std::string& path) {
  const Look seen = refresh(e.kept, path);
  // A file smaller than at the failed try was rewritten since: the wait is over.
  if (seen.size < e.failed_at) e.failed_at = 0;
  if (seen.size < kRetryGrowth * e.failed_at || !compaction_due(e.kept, seen)) return;
  // Appenders of every process wait for the lock, and one that opened this file before
  // the rename moves on to the new one (fsx::FileLock): no append is lost.
  fsx::FileLock lock(path, fsx::FileLock::kRewrite);
  if (!lock.held()) return;
  // The kept lines can lag a rewrite in place that kept the bytes refresh compares: what
  // goes back is read afresh, now that nobody writes.
  e.kept = Kept{};
  const Look look = refresh(e.kept, path);
  if (!compaction_due(e.kept, look)) return;
  // A last line without its end is all there will be of it.
  std::string out;
  out.reserve(static_cast<size_t>(e.kept.live_bytes) + look.fragment.size() + 1);
  for_each_latest(e.kept, look.fragment, [&out](const std::string&, std::string_view line) {
    out.append(line).push_back('\n');
  });
  try {
    fsx::write_file_atomic(path, out, fsx::Durability::kFsync);
  } catch (const std::system_error& err) {
    // e.kept still holds the file as read: the appends until the next try read what is new.
    e.failed_at = look.size;
    diagf("session ledger %s not compacted: %s; tried again once it holds %lld bytes", path.c_str(),
          err.what(), static_cast<long long>(kRetryGrowth * look.size));
    return;
  }
  e.failed_at = 0;
  // The next read takes the new file whole: what was written, and any append since.
  e.kept = Kept{};
}

}  // namespace

Json read_sessions_ledger(const std::string& mem_dir, LedgerRead mode) {
  const std::string path = sessions_ledger_path(mem_dir);
  Entry& e = entry_of(path);
  Json out = Json::object();
  std::lock_guard lock(e.mu);
  const std::optional<Look> look = read_kept(e.kept, path, mode);
  if (!look) return out;
  // Sessions are unique by construction: the object's own linear key search is not needed.
  Json::object_t& sessions = out.get_ref<Json::object_t&>();
  for_each_latest(e.kept, look->fragment,
                  [&sessions](const std::string& sid, std::string_view line) {
                    sessions.emplace_back(sid, record_of_line(line));
                  });
  return out;
}

Json latest_record(const std::string& mem_dir, const std::string& session, LedgerRead mode) {
  const std::string path = sessions_ledger_path(mem_dir);
  Entry& e = entry_of(path);
  std::lock_guard lock(e.mu);
  const std::optional<Look> look = read_kept(e.kept, path, mode);
  if (!look) return Json::object();
  if (session_of_line(look->fragment) == session) return record_of_line(look->fragment);
  const auto it = e.kept.slot.find(session);
  return it == e.kept.slot.end() ? Json::object() : record_of_line(e.kept.lines[it->second].second);
}

void ledger_append(const std::string& mem_dir, const Json& rec) {
  fsx::make_dirs(mem_dir);
  const std::string path = sessions_ledger_path(mem_dir);
  entrylog::append_raw(path, rec);
  Entry& e = entry_of(path);
  std::lock_guard lock(e.mu);
  try {
    compact_if_due(e, path);
  } catch (const std::system_error&) {
    // The record is in; the file could not be read, so the next append reads it whole.
    e.kept = Kept{};
  }
}

void clear_sessions_ledger(const std::string& mem_dir) {
  const std::string path = sessions_ledger_path(mem_dir);
  Entry& e = entry_of(path);
  std::lock_guard lock(e.mu);
  e.kept = Kept{};
  const fsx::FileLock held(path, fsx::FileLock::kRewrite);
  if (held.held()) fsx::truncate_file(path, 0);
}

}  // namespace ostrel::catchup
