#include "core/regex.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(RegexSmoke, Basics) {
  Regex re(R"((\w+)@(\w+))");
  auto m = re.search("mail bob@host now");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "bob");
  EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
}

}  // namespace
}  // namespace ostrel
