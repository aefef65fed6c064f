/*
 * Builds the per-input scratch directories and raw appends the fuzz targets write their files
 * with, and feeds a file to a reader in three growing pieces.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/fsx.hpp"

namespace ostrel::fuzz {

std::string fresh_dir(std::string_view name) {
  std::string dir = scratch().file(name);
  std::filesystem::remove_all(dir);
  fsx::make_dirs(dir);
  return dir;
}

void append_bytes(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open scratch file", path);
  fsx::write_all(fd, data, path);
  ::close(fd);
}

void grow_in_pieces(const std::string& path, std::string_view text, size_t cut1, size_t cut2,
                    const std::function<void()>& after_piece) {
  cut1 = std::min(cut1, text.size());
  // cut2 is raised to at least cut1, so the middle piece never has a negative length: cut1 5 and
  // cut2 2 on 10 bytes give pieces of 5, 0 and 5 bytes.
  cut2 = std::min(std::max(cut1, cut2), text.size());
  append_bytes(path, text.substr(0, cut1));
  after_piece();
  append_bytes(path, text.substr(cut1, cut2 - cut1));
  after_piece();
  append_bytes(path, text.substr(cut2));
}

}  // namespace ostrel::fuzz
