#include "core/bulkread.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/fsx.hpp"
#include "core/parallel.hpp"

namespace ostrel::bulkread {

namespace {

bool read_at(int fd, char* out, size_t size, int64_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t r = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool read_exact(int fd, char* out, size_t size, int64_t offset) {
  constexpr size_t kPart = size_t{2} << 20;  // whole huge pages
  const size_t parts = std::min<size_t>((size + kPart - 1) / kPart, 8);
  if (parts < 2) return read_at(fd, out, size, offset);
  const size_t per = (size / parts + kPart - 1) / kPart * kPart;
  std::atomic<bool> ok{true};
  parallel::split(parts, parts, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const size_t from = std::min(size, k * per);
      const size_t to = std::min(size, from + per);
      if (!read_at(fd, out + from, to - from, offset + static_cast<int64_t>(from))) ok = false;
    }
  });
  return ok;
}

std::optional<Bytes> read_from(const std::string& path, int64_t offset) {
  fsx::UniqueFd fd(fsx::open_file(path, O_RDONLY));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fsx::throw_os_error("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fsx::throw_os_error("stat", path, errno);
  Bytes out;
  const int64_t known = S_ISREG(st.st_mode) ? std::max<int64_t>(st.st_size - offset, 0) : 0;
  out.resize(static_cast<size_t>(known));
  if (known > 0 && read_exact(fd.get(), out.data(), out.size(), offset)) {
    // What was appended since the size was taken is read by the next load.
    return out;
  }
  // Not a regular file, or it changed size under the read: read to its end.
  out.clear();
  char buf[1 << 16];
  for (int64_t at = offset;;) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fsx::throw_os_error("read", path, errno);
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
    at += n;
  }
}

namespace {

// Smaller files are read: a mapping costs more than copying a few pages.
constexpr int64_t kMapFrom = int64_t{64} << 10;

std::optional<Held> map_whole(const std::string& path) {
  fsx::UniqueFd fd(fsx::open_file(path, O_RDONLY));
  if (!fd.valid()) return std::nullopt;  // read_from tells why
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kMapFrom)
    return std::nullopt;
  // Appenders hold the lock while they write and cut a failed write back: with a shared
  // hold the size taken ends where a whole write did.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  // Released by hand: the mapping keeps the open file, and with it the lock, for as
  // long as the bytes are held.
  ::flock(fd.get(), LOCK_UN);
  if (p == MAP_FAILED) return std::nullopt;
  Held out;
  out.bytes = std::string_view(static_cast<const char*>(p), size);
  out.hold = std::shared_ptr<const void>(p, [size](void* q) { ::munmap(q, size); });
  return out;
}

}  // namespace

std::optional<Held> hold_from(const std::string& path, int64_t offset) {
  if (offset == 0) {
    if (std::optional<Held> mapped = map_whole(path)) return mapped;
  }
  std::optional<Bytes> read = read_from(path, offset);
  if (!read) return std::nullopt;
  auto buffer = std::make_shared<const Bytes>(std::move(*read));
  return Held{std::string_view(buffer->data(), buffer->size()), buffer};
}

}  // namespace ostrel::bulkread
