#include "core/fsx.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

void append_lines(const std::string& path, std::string_view data) {
  if (data.empty()) return;
  // An unterminated record would be glued to the next writer's line.
  if (data.back() != '\n') throw std::invalid_argument("append_lines: data must end with a newline");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error("open", path, errno);
  UniqueFd guard(fd);
  write_all(fd, data, path);
  if (int err = guard.close_checked()) throw_os_error("close", path, err);
}

void append_line(const std::string& path, std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  append_lines(path, data);
}

LineChunk read_lines(const std::string& path, int64_t offset) {
  LineChunk chunk;
  if (offset < 0) offset = 0;
  chunk.end_offset = offset;
  auto data = read_from(path, offset);
  if (!data) {
    chunk.missing = true;
    return chunk;
  }
  size_t complete_end = 0;
  auto records = text::split_records(*data, &complete_end);
  for (std::string_view r : records) {
    size_t start = static_cast<size_t>(r.data() - data->data());
    if (start < complete_end) {
      chunk.lines.emplace_back(r);
    } else {
      chunk.fragment.assign(r);
    }
  }
  chunk.end_offset = offset + static_cast<int64_t>(complete_end);
  return chunk;
}

void make_dirs(const std::string& path, mode_t mode) {
  auto [head, tail] = std::pair<std::string, std::string>(pathx::dirname(path), pathx::basename(path));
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

AtomicFile::AtomicFile(std::string target, Durability durability, mode_t mode)
    : target_(std::move(target)), durability_(durability) {
  std::string prefix = target_ + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0;; ++attempt) {
    temp_ = prefix + digest::random_hex(6);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) break;
    if (errno != EEXIST || attempt >= 100) throw_os_error("open", temp_, errno);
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

}  // namespace ostrel::fsx
