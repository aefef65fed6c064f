#include "core/text.hpp"

#include <gtest/gtest.h>

namespace ostrel::text {
namespace {

TEST(TextSmoke, Basics) {
  EXPECT_EQ(cp_len("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(strip("\xE3\x80\x80 a b\n"), "a b");
  EXPECT_EQ(lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace ostrel::text
