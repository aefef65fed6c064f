#include "core/fsx.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/diag.hpp"
#include "core/digest.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"

namespace ostrel::fsx {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close_checked() {
  int fd = release();
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

namespace {

std::mutex g_guard_mu;
std::vector<std::string> g_guarded;  // Guarded by g_guard_mu; normalised absolute paths

[[noreturn]] void throw_link_error(const std::string& link) {
  throw_os_error("not following the symbolic link", link, ELOOP);
}

// Where a path's links stop being the user's own: the directory opened following links
// (base) and the components below it that are walked without (the last is the file).
struct Walk {
  std::string base;
  std::vector<std::string> parts;
  bool guarded = false;
  bool base_in_tree = false;  // base is a guarded directory (not a workspace root)
};

bool under(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

Walk walk_of(const std::string& path) {
  Walk w;
  const std::string abs = pathx::abspath(path);
  // The shallowest base wins: it guards the most.
  std::string base;
  size_t from = 0;
  for (size_t i = 1; i <= abs.size(); ++i) {
    if (i < abs.size() && abs[i] != '/') continue;
    if (std::string_view(abs).substr(from + 1, i - from - 1) == ".ostrel") {
      base = from == 0 ? "/" : abs.substr(0, from);
      break;
    }
    from = i;
  }
  {
    std::lock_guard<std::mutex> lock(g_guard_mu);
    for (const std::string& dir : g_guarded) {
      if (under(abs, dir) && (base.empty() || dir.size() < base.size())) {
        base = dir;
        w.base_in_tree = true;
      }
    }
  }
  if (base.empty()) {
    w.base = pathx::dirname(path);
    if (w.base.empty()) w.base = ".";
    w.parts.push_back(pathx::basename(path));
    return w;
  }
  w.guarded = true;
  w.base = base;
  std::string_view rest = std::string_view(abs).substr(base == "/" ? 1 : base.size() + 1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    w.parts.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return w;
}

// base joined with the first n parts, for messages.
std::string walk_path(const Walk& w, size_t n) {
  std::string out = w.base;
  for (size_t i = 0; i < n; ++i) out = pathx::join(out, w.parts[i]);
  return out;
}

// Why a directory of a store tree is not this user's to use, and what would make it so:
// "" when it is. Another user who owns it, or who may write it, could plant what is read
// back into an agent's context and read or change what is written there.
std::string distrust_of(const struct stat& st) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    const std::string owner = std::to_string(st.st_uid);
    return "it is owned by uid " + owner + ", not by this user (uid " + std::to_string(self) +
           "); change its owner to this user, or run as uid " + owner;
  }
  if (st.st_mode & S_IWOTH) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("other users can write it (mode ") + mode +
           "); change its mode so that they cannot (chmod o-w)";
  }
  return {};
}

// Writes what to the log the first time it is met.
void tell_once(const std::string& what) { diag_once(what, what); }

// The refusal of the symbolic link `link` of a store tree, told once.
std::system_error link_refusal(const std::string& link) {
  std::system_error err(ELOOP, std::generic_category(), "not following the symbolic link " + link);
  tell_once(err.what());
  return err;
}

// What a directory of a store tree is called in messages.
enum class DirKind { kStore, kDataRoot };

// Throws when the open directory fd (at path) is not this user's to use, saying so in
// the log the first time for that directory.
void check_trusted(int fd, const std::string& path, DirKind kind = DirKind::kStore) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error("stat", path, errno);
  const std::string why = distrust_of(st);
  if (why.empty()) return;
  const std::string what = std::string("not using the ") +
                           (kind == DirKind::kDataRoot ? "data root " : "store directory ") + path +
                           ": " + why;
  // Told as the callers' errors read, so that their logs know it for told.
  std::system_error err(EPERM, std::generic_category(), what);
  tell_once(err.what());
  throw err;
}

// Opens the directory that holds the last part: base following links, every part
// below without. create: missing directories are made (the last directory with
// dir_mode, others 0755). -1 with errno on failure; *failed names the component that
// failed (ELOOP: a link) and *op the call. Throws std::system_error(EPERM) for a
// directory of the store tree that check_trusted refuses.
int open_parent(const Walk& w, bool create, mode_t dir_mode, std::string* failed,
                const char** op = nullptr) {
  const char* unused;
  if (!op) op = &unused;
  *op = "open";
  UniqueFd dir(::open(w.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    *failed = w.base;
    return -1;
  }
  // The only guarded trees are data roots.
  if (w.base_in_tree) check_trusted(dir.get(), w.base, DirKind::kDataRoot);
  const size_t dirs = w.parts.empty() ? 0 : w.parts.size() - 1;
  for (size_t i = 0; i < dirs; ++i) {
    const char* name = w.parts[i].c_str();
    if (create && ::mkdirat(dir.get(), name, creation_mode(i + 1 == dirs ? dir_mode : 0755)) != 0 &&
        errno != EEXIST) {
      *failed = walk_path(w, i + 1);
      *op = "mkdir";
      return -1;
    }
    int next = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      // Linux reports a link met with O_DIRECTORY as "not a directory".
      struct stat st;
      if (err == ENOTDIR && ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      *failed = walk_path(w, i + 1);
      errno = err;
      return -1;
    }
    dir.reset(next);
    check_trusted(dir.get(), walk_path(w, i + 1));
  }
  return dir.release();
}

// open_parent for a write: throws on failure, naming a refused link as such.
UniqueFd parent_for_write(const Walk& w, bool create, mode_t dir_mode) {
  std::string failed;
  const char* op;
  UniqueFd dir(open_parent(w, create, dir_mode, &failed, &op));
  if (!dir.valid()) {
    if (errno == ELOOP) throw_link_error(failed);
    throw_os_error(op, failed, errno);
  }
  return dir;
}

bool is_write(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0; }

// Reads from fd at its current position to the end.
std::string read_rest(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// EMLINK when the open regular file fd has other names: a write through it would
// land in a file outside the store too. 0 otherwise; errno of a failed fstat.
int shared_by_hard_link(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  return S_ISREG(st.st_mode) && st.st_nlink > 1 ? EMLINK : 0;
}

// Throws the error of a write to path that failed with err, naming a refused link or
// hard link as such.
[[noreturn]] void throw_write_error(std::string_view op, const std::string& path, int err) {
  if (err == ELOOP) throw_link_error(path);
  if (err == EMLINK) throw_os_error("not writing to the hard-linked file", path, err);
  throw_os_error(op, path, err);
}

// Opens path for reading; -1 with errno for a missing file, throws for other errors.
int open_for_read(const std::string& path) {
  int fd = open_file(path, O_RDONLY);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) throw_os_error("open", path, errno);
  return fd;
}

}  // namespace

void throw_os_error(std::string_view op, const std::string& path, int err) {
  std::string what(op);
  what.push_back(' ');
  what += path;
  // std::system_error appends ": " and the errno text.
  throw std::system_error(err, std::generic_category(), what);
}

void guard_tree(const std::string& dir) {
  std::string abs = pathx::abspath(dir);
  if (abs == "/") return;  // the whole file system is no store tree
  std::lock_guard<std::mutex> lock(g_guard_mu);
  if (std::find(g_guarded.begin(), g_guarded.end(), abs) == g_guarded.end())
    g_guarded.push_back(std::move(abs));
}

int open_file(const std::string& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  mode = creation_mode(mode);
  const Walk w = walk_of(path);
  if (!w.guarded && !is_write(flags)) return ::open(path.c_str(), flags, mode);
  std::string failed;
  UniqueFd dir(open_parent(w, false, 0755, &failed));
  // Cut only once the file is known to be the store's alone.
  const bool trunc = w.guarded && (flags & O_TRUNC) != 0;
  UniqueFd fd(dir.valid() ? ::openat(dir.get(), w.parts.back().c_str(),
                                     (flags & ~(trunc ? O_TRUNC : 0)) | O_NOFOLLOW, mode)
                          : -1);
  // A store file reached through a link reads as missing.
  if (!fd.valid() && errno == ELOOP && !is_write(flags)) errno = ENOENT;
  if (!fd.valid() || !w.guarded || !is_write(flags)) return fd.release();
  if (int err = shared_by_hard_link(fd.get())) {
    errno = err;
    return -1;
  }
  if (trunc && ::ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

std::string refusal_of_dir(const std::string& dir) {
  Walk w = walk_of(dir);
  if (!w.guarded) return {};
  // The directory itself is the last to open: walk to it as to a file below it.
  w.parts.emplace_back(".");
  std::string failed;
  try {
    UniqueFd fd(open_parent(w, false, 0755, &failed));
    if (fd.valid() || errno != ELOOP) return {};
  } catch (const std::system_error& e) {
    if (e.code().value() != EPERM) throw;
    return e.what();
  }
  return link_refusal(failed).what();
}

void refuse_linked(const std::string& path) {
  const Walk w = walk_of(path);
  if (!w.guarded) return;
  std::string failed;
  UniqueFd dir(open_parent(w, false, 0755, &failed));
  if (!dir.valid()) {
    if (errno == ELOOP) throw link_refusal(failed);
    return;
  }
  struct stat st;
  if (::fstatat(dir.get(), w.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    throw link_refusal(path);
}

void truncate_file(const std::string& path, int64_t size) {
  UniqueFd fd(open_file(path, O_WRONLY));
  if (!fd.valid()) throw_write_error("truncate", path, errno);
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw_os_error("truncate", path, errno);
}

namespace {

FileIdent ident_of(const struct stat& st) {
  FileIdent id;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.size = static_cast<int64_t>(st.st_size);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

}  // namespace

std::optional<FileIdent> file_ident(const std::string& path) {
  struct stat st;
  const Walk w = walk_of(path);
  if (w.guarded) {
    std::string failed;
    UniqueFd dir(open_parent(w, false, 0755, &failed));
    if (!dir.valid() ||
        ::fstatat(dir.get(), w.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(st.st_mode))
      return std::nullopt;
  } else if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return ident_of(st);
}

std::optional<FileIdent> settled_ident(const std::string& path) {
  if (!file_ident(path)) return std::nullopt;
  FileLock lock(path, FileLock::kRewrite);
  if (!lock.held()) return std::nullopt;
  struct stat st;
  if (::fstat(lock.fd(), &st) != 0) throw_os_error("fstat", path, errno);
  return ident_of(st);
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = open_for_read(path);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  return read_rest(fd, path);
}

std::optional<std::string> read_small(const std::string& path, int64_t cap) {
  const int fd = open_file(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO) return std::nullopt;
    throw_os_error("open", path, errno);
  }
  UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > cap) return std::nullopt;
  // Read one byte past the cap: a file that grew since the stat is still too large.
  std::string data = pread_upto(fd, 0, cap + 1, path);
  if (static_cast<int64_t>(data.size()) > cap) return std::nullopt;
  return data;
}

std::optional<std::string> read_from(const std::string& path, int64_t offset) {
  int fd = open_for_read(path);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    throw_os_error("seek", path, errno);
  return read_rest(fd, path);
}

std::string pread_rest(int fd, int64_t offset, const std::string& path_for_errors) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("read", path_for_errors, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

void write_all(int fd, std::string_view data, const std::string& path_for_errors) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("write", path_for_errors, errno);
    }
    off += static_cast<size_t>(n);
  }
}

FileLock::FileLock(const std::string& path, Mode mode) : FileLock(path, mode, -1) {}

FileLock::FileLock(const std::string& path, Mode mode, double wait_sec) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(wait_sec, 0.0)));
  const int flags =
      mode == kAppend ? O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  const Walk w = walk_of(path);
  const char* leaf = w.parts.back().c_str();
  for (;;) {
    std::string failed;
    UniqueFd dir(open_parent(w, false, 0755, &failed));
    if (!dir.valid()) {
      if (errno == ELOOP) throw_link_error(failed);
      if (mode == kRewrite && (errno == ENOENT || errno == ENOTDIR)) return;
      throw_os_error("open", path, errno);
    }
    UniqueFd fd(::openat(dir.get(), leaf, flags | O_NOFOLLOW, creation_mode(0644)));
    if (!fd.valid()) {
      if (errno == ELOOP) throw_link_error(path);
      if (mode == kRewrite && (errno == ENOENT || errno == ENOTDIR)) return;
      throw_os_error("open", path, errno);
    }
    if (mode == kAppend && w.guarded) {
      if (int err = shared_by_hard_link(fd.get())) throw_write_error("stat", path, err);
    }
    if (wait_sec < 0) {
      while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw_os_error("flock", path, errno);
      }
    } else {
      while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) throw_os_error("flock", path, errno);
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    struct stat by_fd, by_path;
    if (::fstat(fd.get(), &by_fd) != 0) throw_os_error("fstat", path, errno);
    if (::fstatat(dir.get(), leaf, &by_path, AT_SYMLINK_NOFOLLOW) == 0) {
      if (by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev) {
        fd_ = std::move(fd);
        return;
      }
    } else if (errno != ENOENT) {
      throw_os_error("stat", path, errno);
    }
    // Replaced or removed while this waited: the old file must be left alone.
  }
}

void append_lines(const std::string& path, std::string_view data) {
  if (data.empty()) return;
  // An unterminated record would be glued to the next writer's line.
  if (data.back() != '\n')
    throw std::invalid_argument("append_lines: data must end with a newline");
  FileLock lock(path, FileLock::kAppend);
  const int fd = lock.fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error("fstat", path, errno);
  std::string fresh;
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_os_error("read", path, errno);
    if (last != '\n') {
      fresh.reserve(data.size() + 1);
      fresh.append(1, '\n').append(data);
      data = fresh;
    }
  }
  try {
    write_all(fd, data, path);
  } catch (...) {
    // Other appenders wait for the lock, so nothing of theirs lies past the old size.
    int rc;
    do {
      rc = ::ftruncate(fd, st.st_size);
    } while (rc != 0 && errno == EINTR);
    throw;
  }
  if (int err = lock.unlock()) throw_os_error("close", path, err);
}

void append_line(const std::string& path, std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  append_lines(path, data);
}

namespace {

// The lines of data, which was read from offset.
LineChunk chunk_of(const std::string& data, int64_t offset) {
  LineChunk chunk;
  size_t complete_end = 0;
  auto records = text::split_records(data, &complete_end);
  for (std::string_view r : records) {
    size_t start = static_cast<size_t>(r.data() - data.data());
    if (start < complete_end) {
      chunk.lines.emplace_back(r);
    } else {
      chunk.fragment.assign(r);
    }
  }
  chunk.end_offset = offset + static_cast<int64_t>(complete_end);
  return chunk;
}

}  // namespace

LineChunk read_lines(const std::string& path, int64_t offset) {
  if (offset < 0) offset = 0;
  auto data = read_from(path, offset);
  if (!data) {
    LineChunk chunk;
    chunk.end_offset = offset;
    chunk.missing = true;
    return chunk;
  }
  return chunk_of(*data, offset);
}

namespace {

// os.makedirs, links followed.
void make_dirs_following(const std::string& path, mode_t mode) {
  auto [head, tail] =
      std::pair<std::string, std::string>(pathx::dirname(path), pathx::basename(path));
  if (tail.empty()) {
    tail = pathx::basename(head);
    head = pathx::dirname(head);
  }
  if (!head.empty() && !tail.empty() && !pathx::exists(head)) {
    make_dirs_following(head, 0755);
  }
  if (::mkdir(path.c_str(), creation_mode(mode)) != 0) {
    int err = errno;
    if (!pathx::isdir(path)) throw_os_error("mkdir", path, err);
  }
}

}  // namespace

void make_dirs(const std::string& path, mode_t mode) {
  Walk w = walk_of(path);
  if (!w.guarded || w.parts.empty()) return make_dirs_following(path, mode);
  if (!pathx::isdir(w.base)) make_dirs_following(w.base, 0755);
  // The path itself is the last directory: walk to it as to a file below it.
  w.parts.emplace_back(".");
  parent_for_write(w, true, mode);
}

bool remove_file(const std::string& path) {
  const Walk w = walk_of(path);
  int rc;
  if (w.guarded) {
    std::string failed;
    UniqueFd dir(open_parent(w, false, 0755, &failed));
    if (!dir.valid() && (errno == ENOENT || errno == ENOTDIR)) return false;
    // A link in the way would have this remove a file that is not the store's.
    if (!dir.valid() && errno == ELOOP) throw_link_error(failed);
    if (!dir.valid()) throw_os_error("open", failed, errno);
    rc = ::unlinkat(dir.get(), w.parts.back().c_str(), 0);
  } else {
    rc = ::unlink(path.c_str());
  }
  if (rc == 0) return true;
  if (errno == ENOENT) return false;
  throw_os_error("unlink", path, errno);
}

void rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error("rename", from + " -> " + to, errno);
}

void sweep_stale_temps(const std::string& target) {
  std::string dir = pathx::dirname(target);
  if (dir.empty()) dir = ".";
  const std::string prefix = pathx::basename(target) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) continue;
    long pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
    if (ec != std::errc() || end != rest.data() + dot || pid <= 0) continue;
    if (rest.find_first_not_of("0123456789abcdef", dot + 1) != std::string_view::npos) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool writer_gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (writer_gone || now - st.st_mtime > 86400) ::unlink(path.c_str());
  }
  ::closedir(d);
}

namespace {

// ---- Who may read a replaced file ----------------------------------------------------

constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";

// The extended attributes of an open file. A file its owner may not read is opened with
// O_PATH, which takes no f*xattr call: it is reached through /proc instead.
struct AttrFile {
  int fd = -1;
  std::string proc;  // "/proc/self/fd/<fd>" for an O_PATH descriptor, else ""

  ssize_t list(char* buf, size_t size) const {
    return proc.empty() ? ::flistxattr(fd, buf, size) : ::listxattr(proc.c_str(), buf, size);
  }
  ssize_t get(const char* name, char* buf, size_t size) const {
    return proc.empty() ? ::fgetxattr(fd, name, buf, size)
                        : ::getxattr(proc.c_str(), name, buf, size);
  }
};

// The bytes a size-then-fill call gives (listxattr, getxattr); nullopt with errno set when
// it fails. An attribute that grows between the two calls is asked for again.
template <class Call>
std::optional<std::string> sized_read(const Call& call) {
  for (;;) {
    const ssize_t want = call(nullptr, 0);
    if (want < 0) return std::nullopt;
    std::string buf(static_cast<size_t>(want), '\0');
    if (want == 0) return buf;
    const ssize_t got = call(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}

bool no_attr(int err) { return err == ENODATA || err == ENOTSUP; }

// Who may read a file, as its replacement must keep it.
struct Access {
  mode_t mode = 0;
  gid_t gid = 0;
  std::optional<std::string> acl;  // the access ACL, as the kernel's attribute holds it
  std::vector<std::pair<std::string, std::string>> attrs;  // the other extended attributes
};

// Reads the extended attributes of f (at path) other than the ACLs into a.
void read_attrs(const AttrFile& f, const std::string& path, Access* a) {
  std::optional<std::string> names =
      sized_read([&](char* buf, size_t size) { return f.list(buf, size); });
  if (!names) {
    if (errno == ENOTSUP) return;
    throw_os_error("list the extended attributes of", path, errno);
  }
  for (size_t at = 0; at < names->size();) {
    const std::string name(names->c_str() + at);
    at += name.size() + 1;
    if (name.empty() || name == kAclAccess || name == kAclDefault) continue;
    std::optional<std::string> value =
        sized_read([&](char* buf, size_t size) { return f.get(name.c_str(), buf, size); });
    if (value) {
      a->attrs.emplace_back(name, std::move(*value));
      // One this process may not read (of a file its owner may not read) cannot be kept;
      // it grants no access, so the rewrite goes on without it.
    } else if (name.starts_with("user.") && !no_attr(errno) && errno != EACCES && errno != EPERM) {
      throw_os_error("read the extended attribute " + name + " of", path, errno);
    }
  }
}

// The access of the file leaf of dir (at path); nullopt when it is missing or no regular
// file (a link), which a rewrite treats as new. attrs: read its extended attributes too.
// Throws std::system_error when it cannot be read.
std::optional<Access> access_of(int dir, const std::string& leaf, const std::string& path,
                                bool attrs) {
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC;
  AttrFile f;
  UniqueFd fd(::openat(dir, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | kFlags));
  if (!fd.valid() && errno == EACCES) {
    fd.reset(::openat(dir, leaf.c_str(), O_PATH | kFlags));
    if (fd.valid()) f.proc = "/proc/self/fd/" + std::to_string(fd.get());
  }
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw_os_error("open", path, errno);
  }
  f.fd = fd.get();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  Access a;
  a.mode = st.st_mode & 07777;
  a.gid = st.st_gid;
  a.acl = sized_read([&](char* buf, size_t size) { return f.get(kAclAccess, buf, size); });
  if (!a.acl && !no_attr(errno)) throw_os_error("read the access ACL of", path, errno);
  if (attrs) read_attrs(f, path, &a);
  return a;
}

// The access of the file at path, walked by the rules of store trees; nullopt when it is
// missing, a link or no regular file.
std::optional<Access> access_at(const std::string& path) {
  const Walk w = walk_of(path);
  std::string failed;
  UniqueFd dir(open_parent(w, false, 0755, &failed));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw_os_error("open", failed, errno);
  }
  return access_of(dir.get(), w.parts.back(), path, false);
}

// Takes the owning group's share out of an access ACL (the kernel's attribute: a 4-byte
// version, then entries of a 2-byte tag, 2-byte permissions and 4-byte id, little-endian).
// Returns whether the ACL has a mask, which the mode's group bits then stand for; without
// one they are the owning group's own.
bool deny_owning_group(std::string* acl) {
  constexpr unsigned kGroupObj = 0x04, kMask = 0x10;
  bool mask = false;
  for (size_t at = 4; at + 8 <= acl->size(); at += 8) {
    const unsigned tag = static_cast<unsigned char>((*acl)[at]) |
                         static_cast<unsigned>(static_cast<unsigned char>((*acl)[at + 1])) << 8;
    if (tag == kGroupObj) (*acl)[at + 2] = (*acl)[at + 3] = '\0';
    if (tag == kMask) mask = true;
  }
  return mask;
}

// Gives the open temporary file fd (at temp), which only its owner may use yet, the access
// a; no step grants more than a does. The group goes first: until then the file's group
// is the writer's. A group this process may not set leaves the file's own group no share.
void give_access(int fd, const std::string& temp, Access a) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error("stat", temp, errno);
  if (st.st_gid != a.gid && ::fchown(fd, static_cast<uid_t>(-1), a.gid) != 0) {
    if (!a.acl || !deny_owning_group(&*a.acl)) a.mode &= ~static_cast<mode_t>(070);
  }
  // The ACL sets the mode's permission bits to its own; the chmod after it then keeps the
  // ACL's mask, which the mode's group bits are.
  if (a.acl) {
    if (::fsetxattr(fd, kAclAccess, a.acl->data(), a.acl->size(), 0) != 0)
      throw_os_error("set the access ACL of", temp, errno);
  } else if (::fremovexattr(fd, kAclAccess) != 0 && !no_attr(errno)) {
    // The directory's default ACL gave the new file entries the old one did not have.
    throw_os_error("remove the access ACL of", temp, errno);
  }
  if (::fchmod(fd, a.mode) != 0) throw_os_error("chmod", temp, errno);
  for (const auto& [name, value] : a.attrs) {
    // Other name spaces (security, trusted) are the kernel's or policy's to set.
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 &&
        name.starts_with("user."))
      throw_os_error("set the extended attribute " + name + " of", temp, errno);
  }
}

// The access of a file whose readers must be no more than those of the file bound: its
// own (own, or for a new file bound's mode with no more bits than fresh) narrowed to
// bound's mode, with bound's group and ACL.
Access bounded_access(std::optional<Access> own, const Access& bound, mode_t fresh) {
  Access a = own ? std::move(*own) : Access{};
  a.mode = (own ? a.mode : fresh) & bound.mode & 0777;
  a.gid = bound.gid;
  a.acl = bound.acl;
  return a;
}

}  // namespace

AtomicFile::AtomicFile(std::string target, Durability durability, mode_t mode, Existing existing,
                       const std::string& bound_by)
    : target_(std::move(target)), durability_(durability) {
  if (existing == Existing::kFollowLinks) target_ = pathx::realpath(target_);
  const Walk w = walk_of(target_);
  leaf_ = w.parts.back();
  dir_ = parent_for_write(w, false, 0755);
  struct stat st;
  const bool exists = ::fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && w.guarded && S_ISLNK(st.st_mode)) throw_link_error(target_);
  // A file the user narrowed (or widened, or gave a group, an ACL or attributes) keeps
  // who may read it across the rewrite.
  std::optional<Access> access;
  if (exists && S_ISREG(st.st_mode)) access = access_of(dir_.get(), leaf_, target_, true);
  if (!bound_by.empty()) {
    if (std::optional<Access> bound = access_at(bound_by))
      access = bounded_access(std::move(access), *bound, creation_mode(mode));
  }
  sweep_stale_temps(target_);
  const std::string prefix = leaf_ + ".tmp." + std::to_string(::getpid()) + ".";
  const std::string dir_path = pathx::dirname(target_);
  for (int attempt = 0;; ++attempt) {
    temp_name_ = prefix + digest::random_hex(6);
    temp_ = pathx::join(dir_path, temp_name_);
    // A kept access is given once the file is open: until then only its owner may use it.
    fd_ = ::openat(dir_.get(), temp_name_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   access ? 0600 : creation_mode(mode));
    if (fd_ >= 0) break;
    if (errno != EEXIST || attempt >= 100) throw_os_error("open", temp_, errno);
  }
  if (!access) return;
  try {
    give_access(fd_, temp_, std::move(*access));
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    throw;
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw_os_error("write", temp_, EBADF);
  write_all(fd_, data, temp_);
}

void AtomicFile::commit() {
  if (fd_ < 0) throw_os_error("commit", temp_, EBADF);
  if (durability_ == Durability::kFsync && ::fsync(fd_) != 0) throw_os_error("fsync", temp_, errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw_os_error("close", temp_, errno);
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), leaf_.c_str()) != 0)
    throw_os_error("rename", temp_ + " -> " + target_, errno);
  committed_ = true;
  // Some file systems cannot fsync a directory; the rename is then as durable as it gets.
  if (durability_ == Durability::kFsync && ::fsync(dir_.get()) != 0 && errno != EINVAL &&
      errno != EROFS)
    throw_os_error("fsync", pathx::dirname(target_), errno);
}

void write_file_atomic(const std::string& path, std::string_view data, Durability durability) {
  AtomicFile f(path, durability);
  f.write(data);
  f.commit();
}

UniqueFd open_regular(const std::string& path, int64_t* size) {
  // O_NOCTTY: a terminal named from outside never becomes this process's own.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) throw_os_error("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error("stat", path, errno);
  if (!S_ISREG(st.st_mode))
    throw_os_error("open (not a regular file)", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  return fd;
}

std::string pread_upto(int fd, int64_t offset, int64_t cap, const std::string& path_for_errors) {
  constexpr int64_t kChunk = 1 << 16;
  std::string out;
  offset = std::max<int64_t>(offset, 0);
  // One allocation for what the file holds now, rather than one per doubling.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset)
    out.reserve(static_cast<size_t>(std::min<int64_t>(cap, st.st_size - offset)));
  while (static_cast<int64_t>(out.size()) < cap) {
    const size_t have = out.size();
    const auto want = static_cast<size_t>(std::min(kChunk, cap - static_cast<int64_t>(have)));
    out.resize(have + want);
    ssize_t n;
    do {
      n = ::pread(fd, out.data() + have, want,
                  static_cast<off_t>(offset + static_cast<int64_t>(have)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      out.resize(have);
      throw_os_error("read", path_for_errors, err);
    }
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

std::string read_regular(const std::string& path, int64_t offset, int64_t cap) {
  int64_t size = 0;
  UniqueFd fd = open_regular(path, &size);
  if (offset < 0) offset = std::max<int64_t>(size + offset, 0);
  return pread_upto(fd.get(), offset, cap, path);
}

LineChunk read_regular_lines(const std::string& path, int64_t offset, int64_t cap) {
  if (offset < 0) offset = 0;
  return chunk_of(read_regular(path, offset, cap), offset);
}

}  // namespace ostrel::fsx
