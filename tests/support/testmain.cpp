#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  // Every program of the system ignores SIGPIPE; tests run under the same rule.
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
