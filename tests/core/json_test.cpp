#include "core/json.hpp"

#include <gtest/gtest.h>

namespace ostrel::json {
namespace {

TEST(JsonSmoke, RoundTrip) {
  auto v = loads(R"({"b": 1, "a": [0.1, "x\u00e9", null, true]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dumps(*v), "{\"b\": 1, \"a\": [0.1, \"x\xC3\xA9\", null, true]}");
  EXPECT_EQ(dumps(*v, Ascii::kEscape), "{\"b\": 1, \"a\": [0.1, \"x\\u00e9\", null, true]}");
}

}  // namespace
}  // namespace ostrel::json
