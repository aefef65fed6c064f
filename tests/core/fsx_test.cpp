#include "core/fsx.hpp"

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/timeutil.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::fsx {
namespace {

using ostrel::testing::TempDir;

TEST(FsxSmoke, AppendReadAndReplace) {
  TempDir dir;
  std::string p = dir.file("log.jsonl");
  append_line(p, "{\"a\": 1}");
  append_lines(p, "{\"b\": 2}\npartial");
  LineChunk c = read_lines(p);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.fragment, "partial");
  EXPECT_EQ(c.end_offset, 18);
  write_file_atomic(p, "x\n");
  EXPECT_EQ(*read_file(p), "x\n");
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(pathx::normpath("//a/../b/./c"), "//b/c");
  EXPECT_EQ(timeutil::iso_utc(0), "1970-01-01T00:00:00+00:00");
  auto r = proc::run({"echo", "hi"}, 10);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace ostrel::fsx
