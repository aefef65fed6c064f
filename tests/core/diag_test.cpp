/*
 * Checks diag and diagf by rerunning this test binary as a child that runs only EmitForParent,
 * then comparing the child's captured standard error with the expected lines.
 */
#include "core/diag.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"

namespace ostrel {
namespace {

TEST(Diag, OneLinePrefixedOnStandardError) {
  // Runs this test program's own diag in a child whose stderr is captured.
  proc::Options o;
  o.out = proc::Stream::kNull;
  o.err = proc::Stream::kPipe;
  // Without this variable EmitForParent skips, so it writes only when run as this child.
  o.env_set = {{"OSTREL_DIAG_TEST_CHILD", "1"}};
  auto self =
      proc::run({pathx::realpath("/proc/self/exe"), "--gtest_filter=Diag.EmitForParent"}, 60, o);
  std::string long_tail(3000, 'x');
  // Each call must give exactly one line with the "ostrel-memory: " prefix, and the 3000-byte
  // message must arrive whole.
  EXPECT_EQ(self.err,
            "ostrel-memory: plain line\nostrel-memory: count=3 name=n\xc3\xa9\n"
            "ostrel-memory: " +
                long_tail + "\n");
}

TEST(Diag, EmitForParent) {
  if (!env::is_set("OSTREL_DIAG_TEST_CHILD"))
    GTEST_SKIP() << "helper for OneLinePrefixedOnStandardError";
  diag("plain line");
  diagf("count=%d name=%s", 3, "n\xc3\xa9");
  diagf("%s", std::string(3000, 'x').c_str());
}

}  // namespace
}  // namespace ostrel
