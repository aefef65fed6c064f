/*
 * Tests the bulk reader. read_from returns a file's bytes from an offset, gives an empty optional
 * for a missing path and throws std::system_error for other failures. read_exact succeeds only
 * when the whole requested span lies inside the file. Data comes from a generator with a fixed
 * seed, so every run compares the same bytes.
 */
#include "core/bulkread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <system_error>

#include "core/fsx.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::bulkread {
namespace {

using ostrel::testing::TempDir;

std::string as_string(const Bytes& b) { return std::string(b.data(), b.size()); }

// Sizes around the point where reads go in parts and buffers go on huge pages.
TEST(BulkRead, ReadsEveryByteFromAnyOffset) {
  TempDir tmp;
  std::mt19937 rng(7);
  // Sizes sit one byte under and three over 4 MiB, and past 17 MiB, so split reads and their edges
  // are covered; zero and one cover the smallest files.
  for (size_t size : {size_t{0}, size_t{1}, (size_t{4} << 20) - 1, (size_t{4} << 20) + 3,
                      (size_t{17} << 20) + 5}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = tmp.file("f" + std::to_string(size));
    ostrel::testing::write_all(path, data);
    // Offsets at or past the end must give an empty result, not an error: std::min clamps the
    // expected substring, so size 1 at offset 11 expects "".
    for (size_t offset : {size_t{0}, size_t{1}, size / 3, size, size + 10}) {
      const auto got = read_from(path, static_cast<int64_t>(offset));
      ASSERT_TRUE(got.has_value()) << size << " at " << offset;
      EXPECT_TRUE(as_string(*got) == data.substr(std::min(offset, size)))
          << size << " at " << offset;
    }
  }
}

TEST(BulkRead, MissingFilesReadAsNothingAndOtherErrorsThrow) {
  TempDir tmp;
  EXPECT_FALSE(read_from(tmp.file("absent"), 0).has_value());
  // A path below a name that does not exist also reads as missing, not as an error.
  EXPECT_FALSE(read_from(tmp.file("absent/below"), 0).has_value());
  EXPECT_THROW(read_from(tmp.path(), 0), std::system_error);  // a directory
}

// Files whose size says nothing (as under /proc) are read to their end.
TEST(BulkRead, FilesWithoutASizeAreReadToTheirEnd) {
  const auto got = read_from("/proc/self/status", 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(as_string(*got).find("Name:"), std::string::npos);
}

TEST(BulkRead, ExactReadsFailPastTheEnd) {
  TempDir tmp;
  const std::string path = tmp.file("short");
  ostrel::testing::write_all(path, std::string(size_t{5} << 20, 'x'));
  fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  Bytes buf(size_t{6} << 20);
  EXPECT_TRUE(read_exact(fd.get(), buf.data(), size_t{5} << 20, 0));
  // Asking six MiB of a five MiB file fails, and so does asking 10 bytes that start 5 bytes before
  // its end.
  EXPECT_FALSE(read_exact(fd.get(), buf.data(), size_t{6} << 20, 0));
  EXPECT_FALSE(read_exact(fd.get(), buf.data(), 10, (int64_t{5} << 20) - 5));
}

}  // namespace
}  // namespace ostrel::bulkread
