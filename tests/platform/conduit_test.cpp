/*
 * Checks that conduit defers to the ipc transport when the probe installed with testing::set_probe
 * reports AF_UNIX support. Without it, every operation must raise "ipc transport unavailable",
 * exists must report nothing and cleanup must do nothing. TearDown clears the probe so later tests
 * see the real check.
 */
#include "platform/conduit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/tmpdir.hpp"

namespace ostrel::conduit {
namespace {

using ostrel::testing::TempDir;

class ConduitTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::set_probe(nullptr); }
};

TEST_F(ConduitTest, WithoutAfUnixEveryOperationIsAFallback) {
  TempDir tmp;
  const std::string path = tmp.file("memory.sock");
  // A real ipc listener whose endpoint the fallback functions must neither see nor remove.
  ipc::Listener real = ipc::listen(path);  // a live endpoint the fallbacks must ignore

  int probes = 0;
  testing::set_probe([&] {
    ++probes;
    return false;
  });
  EXPECT_FALSE(available());

  const std::function<void()> raising[] = {
      [&] { connect(path); },
      [&] { connect(path, 0.5); },
      [&] { listen(tmp.file("other.sock")); },
      [&] { conduit::accept(real); },
  };
  for (const auto& op : raising) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_STREQ(e.what(), "ipc transport unavailable");
    }
  }
  EXPECT_FALSE(exists(path));
  cleanup(path);
  EXPECT_TRUE(ipc::exists(path));  // cleanup left the endpoint in place
  EXPECT_FALSE(ipc::exists(tmp.file("other.sock")));
  EXPECT_EQ(use_unix_sockets(), ipc::use_unix_sockets());
  // The probe ran once across all the calls above, so the answer is computed once and reused.
  EXPECT_EQ(probes, 1);  // decided once
}

TEST_F(ConduitTest, WithAfUnixTheOperationsAreTheTransports) {
  // Relies on the real probe finding AF_UNIX support on the host running the tests.
  ASSERT_TRUE(available());
  TempDir tmp;
  const std::string path = tmp.file("memory.sock");
  ipc::Listener srv = listen(path);
  EXPECT_TRUE(exists(path));
  ipc::Connection client = connect(path, 5.0);
  // Accept with the endpoint path and a 10-second wait; an empty result would mean no client was
  // taken.
  std::optional<ipc::Connection> conn = conduit::accept(srv, path, 10.0);
  ASSERT_TRUE(conn);
  client.sendall("{\"op\": \"ping\"}\n");
  conn->settimeout(5.0);
  EXPECT_EQ(conn->recv_line(4'000'000), "{\"op\": \"ping\"}\n");
  srv.close();
  cleanup(path);
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace ostrel::conduit
