/*
 * Checks md5_hex, sha1_hex and sha256_hex against fixed vectors. It also checks that streaming
 * Sha256 in uneven pieces and sha256_file agree with the one-shot digest. Last come the shape and
 * uniqueness of uuid4 and random_hex.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>

#include "support/tmpdir.hpp"

namespace ostrel::digest {
namespace {

// One input with its expected lowercase hex digest from each of the three algorithms.
struct Vector {
  std::string data;
  const char* md5;
  const char* sha1;
  const char* sha256;
};

// hashlib's hexdigest of the same bytes.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"\u00e9\u20ac\U0001F600", "3b07a39fef0ac5d7ef21575e7315a482",
     "c18ebd62bacc0aac83670707d9204486ec605731",
     "df9226927fd572c1ee66eec85de1bb139497614899f36e4e90474cb71f6ef9d0"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, HexDigestsMatchKnownValues) {
  for (const auto& v : kVectors) {
    // The streamed message is the input's size, so a failing vector is named without printing a
    // million bytes.
    EXPECT_EQ(md5_hex(v.data), v.md5) << v.data.size();
    EXPECT_EQ(sha1_hex(v.data), v.sha1) << v.data.size();
    EXPECT_EQ(sha256_hex(v.data), v.sha256) << v.data.size();
  }
  // Bytes after a NUL count.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Digest, StreamingAndFileAgreeWithOneShot) {
  const Vector& big = kVectors[3];
  Sha256 h;
  // Uneven pieces, including empty ones.
  size_t off = 0, step = 1;
  while (off < big.data.size()) {
    size_t n = std::min(step, big.data.size() - off);
    h.update(std::string_view(big.data).substr(off, n));
    // An empty update between pieces must leave the digest unchanged.
    h.update("");
    off += n;
    step = step * 3 + 1;
  }
  EXPECT_EQ(h.hex(), big.sha256);

  ostrel::testing::TempDir dir;
  ostrel::testing::write_all(dir.file("big"), big.data);
  ostrel::testing::write_all(dir.file("empty"), "");
  EXPECT_EQ(sha256_file(dir.file("big")), big.sha256);
  EXPECT_EQ(sha256_file(dir.file("empty")), kVectors[0].sha256);
  // Unlike a one-shot digest, a file that is absent throws std::system_error rather than giving a
  // value.
  EXPECT_THROW(sha256_file(dir.file("missing")), std::system_error);
}

TEST(Digest, Uuid4IsVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    // Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping of a 36-character UUID.
    for (size_t k : {8u, 13u, 18u, 23u}) ASSERT_EQ(u[k], '-') << u;
    // Position 14 is the version digit and position 19 the variant digit, which must be one of 8,
    // 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  // All 200 draws must differ.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(random_hex(0), "");
  std::string r = random_hex(16);
  // random_hex(n) gives 2n hex digits: 16 gives 32, and 0 gives an empty string.
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r, random_hex(16));
}

}  // namespace
}  // namespace ostrel::digest
