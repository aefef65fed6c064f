#include "core/fsx.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <system_error>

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

// Opens path for reading; -1 with errno for a missing file, throws for other errors.
int open_for_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) throw_os_error("open", path, errno);
  return fd;
}

void fsync_dir(const std::string& file_path) {
  std::string dir = pathx::dirname(file_path);
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error("open", dir, errno);
  UniqueFd guard(fd);
  // Some file systems cannot fsync a directory; the rename is then as durable as it gets.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw_os_error("fsync", dir, errno);
}

}  // namespace

void throw_os_error(std::string_view op, const std::string& path, int err) {
  std::string what(op);
  what.push_back(' ');
  what += path;
  // std::system_error appends ": " and the errno text.
  throw std::system_error(err, std::generic_category(), what);
}

std::optional<FileIdent> file_ident(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdent id;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.size = static_cast<int64_t>(st.st_size);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = open_for_read(path);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  return read_rest(fd, path);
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

FileLock::FileLock(const std::string& path, Mode mode) {
  const int flags =
      mode == kAppend ? O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  for (;;) {
    UniqueFd fd(::open(path.c_str(), flags, 0644));
    if (!fd.valid()) {
      if (mode == kRewrite && (errno == ENOENT || errno == ENOTDIR)) return;
      throw_os_error("open", path, errno);
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw_os_error("flock", path, errno);
    }
    struct stat by_fd, by_path;
    if (::fstat(fd.get(), &by_fd) != 0) throw_os_error("fstat", path, errno);
    if (::stat(path.c_str(), &by_path) == 0) {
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

void make_dirs(const std::string& path, mode_t mode) {
  auto [head, tail] =
      std::pair<std::string, std::string>(pathx::dirname(path), pathx::basename(path));
  if (tail.empty()) {
    tail = pathx::basename(head);
    head = pathx::dirname(head);
  }
  if (!head.empty() && !tail.empty() && !pathx::exists(head)) {
    make_dirs(head, 0777);
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (!pathx::isdir(path)) throw_os_error("mkdir", path, err);
  }
}

bool remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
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

AtomicFile::AtomicFile(std::string target, Durability durability, mode_t mode, Existing existing)
    : target_(std::move(target)), durability_(durability) {
  bool keep_mode = false;
  if (existing == Existing::kFollowLinksKeepMode) {
    target_ = pathx::realpath(target_);
    struct stat st;
    if (::stat(target_.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      keep_mode = true;
    }
  }
  sweep_stale_temps(target_);
  std::string prefix = target_ + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0;; ++attempt) {
    temp_ = prefix + digest::random_hex(6);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) break;
    if (errno != EEXIST || attempt >= 100) throw_os_error("open", temp_, errno);
  }
  // The umask narrowed the mode at open; a kept mode is the file's own and is restored.
  if (keep_mode && ::fchmod(fd_, mode) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    throw_os_error("chmod", temp_, err);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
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
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    throw_os_error("rename", temp_ + " -> " + target_, errno);
  committed_ = true;
  if (durability_ == Durability::kFsync) fsync_dir(target_);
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
  while (static_cast<int64_t>(out.size()) < cap) {
    const size_t have = out.size();
    const auto want = static_cast<size_t>(std::min(kChunk, cap - static_cast<int64_t>(have)));
    out.resize(have + want);
    ssize_t n;
    do {
      n = ::pread(fd, out.data() + have, want, static_cast<off_t>(offset + static_cast<int64_t>(have)));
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
