// Clients that trickle their request or send nothing: each is cut off two seconds
// after it was accepted, and however many of them there are, quick operations of
// other clients are answered within those clients' time-outs.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "server/server_harness.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// n connections that never finish a request: every other one trickles a byte each
// pause (unless none trickles), the rest send nothing. One the server closes is opened
// again at the next pass, so n stay stalled until the object is destroyed. A connect
// waits up to connect_wait seconds for room in the backlog: with none, more peers than
// the server takes at once never hold the pass up, but a slow server may then never see
// all n at the same time.
class Stallers {
 public:
  enum class Trickle { kEveryOther, kNone };
  Stallers(string sock, int n, Trickle trickle = Trickle::kEveryOther,
           std::chrono::milliseconds pause = std::chrono::milliseconds(500),
           double connect_wait = 5.0)
      : trickle_(trickle),
        pause_(pause),
        connect_wait_(connect_wait),
        thread_([this, sock, n] { run(sock, n); }) {}
  ~Stallers() {
    stop_ = true;
    thread_.join();
  }
  // True once all n have been connected at the same time (waits at most 30 s).
  bool wait_connected() {
    return ostrel::testing::wait_until([this] { return all_connected_.load(); }, 30);
  }
  int closed_by_server() const { return closed_by_server_.load(); }

 private:
  void run(const string& sock, int n) {
    std::vector<std::optional<ipc::Connection>> conns(static_cast<size_t>(n));
    while (!stop_) {
      int connected = 0;
      for (size_t i = 0; i < conns.size() && !stop_; ++i) {
        std::optional<ipc::Connection>& c = conns[i];
        if (!c) {
          try {
            c.emplace(ipc::connect(sock, connect_wait_));
            c->settimeout(0.0);  // never wait on one of them
          } catch (const std::system_error&) {
            continue;
          }
        }
        bool gone = false;
        try {
          gone = true;
          c->recv(4096);  // a reply or the end of the stream: the server let go
        } catch (const std::system_error& e) {
          gone = !ipc::is_timeout(e);
        }
        if (!gone && trickle_ == Trickle::kEveryOther && i % 2 == 0) {
          try {
            c->sendall("a");
          } catch (const std::system_error&) {
            gone = true;
          }
        }
        if (gone) {
          c.reset();
          ++closed_by_server_;
        } else {
          ++connected;
        }
      }
      if (connected == n) all_connected_ = true;
      std::this_thread::sleep_for(pause_);
    }
  }

  const Trickle trickle_;
  const std::chrono::milliseconds pause_;
  const double connect_wait_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> all_connected_{false};
  std::atomic<int> closed_by_server_{0};
  std::thread thread_;
};

// One request with a client time-out; the reply, or the client's error as {"error"}.
Json call_within(const string& sock, const Json& req, double timeout) {
  try {
    ipc::Connection c = ipc::connect(sock, timeout);
    c.sendall(json::dumps(req) + "\n");
    c.shutdown_write();
    return json::loads(c.recv_to_eof(1 << 26)).value_or(Json{{"error", "no reply"}});
  } catch (const std::system_error& e) {
    return Json{{"error", string("client: ") + e.what()}};
  }
}

class SlowClientsTest : public ServerTest {};

TEST_F(SlowClientsTest, ConcurrentStalledClientsLeaveQuickOperationsAnswered) {
  w_.add("the retry limit of the upload handler is five");
  constexpr int kStalled = 72;
  Stallers stallers(sock_, kStalled);
  ASSERT_TRUE(stallers.wait_connected());
  // Past the first stalled requests' deadlines, so replaced ones are stalling too.
  const auto start = Clock::now();
  while (since(start) < 3.0) {
    const Json ping = call_within(sock_, req("ping"), 0.6);  // the ping client's time-out
    EXPECT_EQ(ping.value("ok", false), true) << ping;
    const Json found = call_within(sock_, req("retrieve", {{"query", "retry limit"}}), 2.0);
    EXPECT_NE(json::get_str(found, "block").find("retry limit"), string::npos) << found;
  }
  EXPECT_GT(stallers.closed_by_server(), 0);
}

TEST_F(SlowClientsTest, TricklingClientGetsTheTimeOutTwoSecondsAfterAcceptance) {
  ipc::Connection c = ipc::connect(sock_, 20);
  const auto start = Clock::now();
  string reply;
  // A byte every 0.3 s for up to 10 s: only a limit on the whole request ends it sooner.
  while (reply.empty() && since(start) < 10.0) {
    c.settimeout(0.3);
    try {
      reply = c.recv(4096);
      break;
    } catch (const std::system_error& e) {
      ASSERT_TRUE(ipc::is_timeout(e)) << e.what();
    }
    try {
      c.sendall("a");
    } catch (const std::system_error&) {
      // Closed: the reply is already on its way.
    }
  }
  const double waited = since(start);
  c.settimeout(5.0);
  reply += c.recv_to_eof(1 << 20);
  const Json r = json::loads(reply).value_or(Json(nullptr));
  EXPECT_NE(text::lower(json::get_str(r, "error")).find("timed out"), string::npos) << reply;
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 6.0);
}

// More connections that send nothing than the server has slots, each reopened as soon
// as it is cut: quick operations still get in well within their clients' time-outs.
TEST_F(SlowClientsTest, ConcurrentIdleConnectionsBeyondEverySlotLeaveQuickOperationsAnswered) {
  w_.add("the retry limit of the upload handler is five");
  Stallers idle(sock_, CONNECTIONS_WAITING_MAX + 64, Stallers::Trickle::kNone,
                std::chrono::milliseconds(1), /*connect_wait=*/0.0);
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return idle.closed_by_server() > 0; }, 30));
  // Longer than the two seconds a silent connection may otherwise hold its slot.
  const auto start = Clock::now();
  while (since(start) < 3.0) {
    const Json ping = call_within(sock_, req("ping"), 1.0);
    EXPECT_EQ(ping.value("ok", false), true) << ping;
    const Json found = call_within(sock_, req("retrieve", {{"query", "retry limit"}}), 1.0);
    EXPECT_NE(json::get_str(found, "block").find("retry limit"), string::npos) << found;
  }
}

// One request line written in `pieces` parts, `gap` apart; the reply, or the client's
// error as {"error"}.
Json call_in_pieces(const string& sock, const string& line, int pieces,
                    std::chrono::milliseconds gap) {
  try {
    ipc::Connection c = ipc::connect(sock, 20);
    const size_t step = (line.size() + pieces - 1) / pieces;
    for (int i = 0; i < pieces; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      c.sendall(line.substr(i * step, step));
    }
    return json::loads(c.recv_to_eof(1 << 20)).value_or(Json{{"error", "no reply"}});
  } catch (const std::system_error& e) {
    return Json{{"error", string("client: ") + e.what()}};
  }
}

// With every slot held by connections that send nothing, a client whose request arrives
// in pieces, each pause far longer than a silent connection is kept but the whole well
// within the time a request may take, is answered.
TEST_F(SlowClientsTest, RequestsWrittenInPiecesGetThroughIdleConnectionsBeyondEverySlot) {
  Stallers idle(sock_, CONNECTIONS_WAITING_MAX + 144, Stallers::Trickle::kNone,
                std::chrono::milliseconds(1), /*connect_wait=*/0.0);
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return idle.closed_by_server() > 0; }, 30));
  struct Shape {
    size_t bytes;
    int pieces;
    std::chrono::milliseconds gap;
  };
  for (const Shape& s : {Shape{60000, 4, std::chrono::milliseconds(300)},
                         Shape{500000, 4, std::chrono::milliseconds(400)}}) {
    SCOPED_TRACE(std::to_string(s.bytes) + " bytes");
    Json r = req("ping");
    r["pad"] = string(s.bytes, 'x');
    const Json reply = call_in_pieces(sock_, json::dumps(r) + "\n", s.pieces, s.gap);
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump().substr(0, 200);
  }
}

// Clients that ask for a reply larger than the socket buffer and never read it.
class UnreadReplies {
 public:
  UnreadReplies(const string& sock, const Json& req, int n) {
    for (int i = 0; i < n; ++i) {
      conns_.push_back(ipc::connect(sock, 20));
      conns_.back().sendall(json::dumps(req) + "\n");
    }
  }
  // How many have had the first bytes of their reply.
  int answered() {
    std::vector<ipc::Connection*> all;
    for (ipc::Connection& c : conns_) all.push_back(&c);
    return static_cast<int>(ipc::wait_readable(nullptr, all, 0.0).conns.size());
  }

 private:
  std::vector<ipc::Connection> conns_;
};

class LargeRepliesTest : public SlowClientsTest {
 protected:
  // A listing several times the socket buffers, quick to build.
  LargeRepliesTest() {
    for (int i = 0; i < 8; ++i) w_.add("note " + std::to_string(i) + string(250000, 'x'));
  }
};

TEST_F(LargeRepliesTest, ConcurrentUnreadRepliesHoldNoWorker) {
  const int n = CONNECTION_WORKERS_MAX + 8;
  UnreadReplies unread(sock_, req("list"), n);
  ASSERT_TRUE(
      ostrel::testing::wait_until([&] { return unread.answered() >= CONNECTION_WORKERS_MAX; }, 30));
  // Had a worker waited on each client to read, every one would be held for two
  // seconds, with the rest of the clients and this ping waiting behind.
  const Json ping = call_within(sock_, req("ping"), 1.0);
  EXPECT_EQ(ping.value("ok", false), true) << ping;
  EXPECT_TRUE(ostrel::testing::wait_until([&] { return unread.answered() == n; }, 30));
}

TEST_F(LargeRepliesTest, AClientReadingSlowlyGetsTheWholeReply) {
  const Json whole = call(req("list"));
  ASSERT_EQ(whole["entries"].size(), 8u);
  ipc::Connection c = ipc::connect(sock_, 20);
  c.sendall(json::dumps(req("list")) + "\n");
  c.settimeout(20);
  // 400 kB a second: the two megabytes take five seconds, though the client never makes
  // the server wait long for its next read.
  const auto pause = std::chrono::milliseconds(40);
  string got;
  for (string part = c.recv(16384); !part.empty(); part = c.recv(16384)) {
    got += part;
    std::this_thread::sleep_for(pause);
  }
  EXPECT_TRUE(got.ends_with("\n")) << got.size() << " bytes";
  EXPECT_EQ(json::loads(got).value_or(Json(nullptr)), whole);
}

}  // namespace
}  // namespace ostrel::recalld::testing
