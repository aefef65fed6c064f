#include "platform/memclient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "platform/ipc.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::memclient {
namespace {

using ostrel::testing::TempDir;
using std::string;

// Generous for exchanges that end at once; a time-out shorter than this is the point of
// the tests that use one.
constexpr double kAmple = 20.0;

// A server at path that accepts one connection and hands it to `serve`; the request line
// it read, if serve read one, stays in request().
class OneShot {
 public:
  OneShot(const string& path, std::function<void(ipc::Connection&, string*)> serve)
      : srv_(ipc::listen(path)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      try {
        if (std::optional<ipc::Connection> c = ipc::accept(srv_, std::nullopt, kAmple)) {
          c->settimeout(kAmple);
          serve(*c, &request_);
        }
      } catch (const std::exception&) {
        // A client that has given up closes on us: that is the case under test.
      }
    });
  }
  ~OneShot() { join(); }
  const string& request() {
    join();
    return request_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ipc::Listener srv_;
  std::thread thread_;
  string request_;
};

// Reads the request line, then answers with `reply` and closes.
std::function<void(ipc::Connection&, string*)> answering(string reply) {
  return [reply = std::move(reply)](ipc::Connection& c, string* request) {
    *request = c.recv_line(1 << 20);
    if (!reply.empty()) c.sendall(reply);
  };
}

// Reads the request line, then holds the connection without a word until the client
// hangs up.
void stalling(ipc::Connection& c, string* request) {
  *request = c.recv_line(1 << 20);
  c.recv_to_eof(1);
}

TEST(MemclientTest, SendsOneAsciiLineAndReturnsTheReplyAsRead) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  const Json req{{"query", "é"}, {"op", "search"}};
  struct Case {
    const char* name;
    string reply;  // what the server sends before it closes
    Outcome want;
    string got;
  } cases[] = {
      {"one line", "{\"ok\": true}\n", Outcome::kReplied, "{\"ok\": true}\n"},
      {"no line feed: read to the close", "{\"ok\": 1}", Outcome::kReplied, "{\"ok\": 1}"},
      {"white space is still a reply", "  \n", Outcome::kReplied, "  \n"},
      {"closes without a reply", "", Outcome::kClosed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot server(sock, answering(c.reply));
    const Result r = call(sock, req, kAmple);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.reply, c.got);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(server.request(), "{\"query\": \"\\u00e9\", \"op\": \"search\"}\n");
  }
}

TEST(MemclientTest, NoServerIsNotReached) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  const Result missing = call(sock, Json::object(), kAmple);
  EXPECT_EQ(missing.outcome, Outcome::kNotReached);
  EXPECT_NE(missing.error.find(sock), string::npos) << missing.error;
  // A socket file a dead server left behind refuses the connection.
  { ipc::Listener gone = ipc::listen(sock); }
  for (const Result& r : {call(sock, Json::object(), kAmple), tell(sock, Json::object(), kAmple)}) {
    EXPECT_EQ(r.outcome, Outcome::kNotReached);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.replied());
  }
}

TEST(MemclientTest, AStalledServerTimesOutAtTheDeadline) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  OneShot server(sock, stalling);
  const Result r = call(sock, Json{{"op", "ping"}}, 0.2);
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_EQ(r.error, "recv: Connection timed out");
  EXPECT_EQ(r.reply, "");
  EXPECT_EQ(server.request(), "{\"op\": \"ping\"}\n");
}

TEST(MemclientTest, TheDeadlineBoundsTheWholeExchangeNotEachRead) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  // Each byte comes well within the time-out, the line never ends: only a deadline for
  // the whole exchange stops the client before the server gives up after two seconds.
  OneShot server(sock, [](ipc::Connection& c, string* request) {
    *request = c.recv_line(1 << 20);
    for (int i = 0; i < 100; ++i) {
      c.sendall("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Result r = call(sock, Json::object(), 0.3);
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_EQ(r.reply, "");
}

TEST(MemclientTest, AnOverlongReplyStopsWithinOneReadOfTheCap) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  const size_t cap = 100000;
  OneShot server(sock, answering("\"" + string(3 * cap, 'x') + "\"\n"));
  const Result r = call(sock, Json::object(), kAmple, cap);
  EXPECT_EQ(r.outcome, Outcome::kReplied);
  EXPECT_GE(r.reply.size(), cap);
  EXPECT_LT(r.reply.size(), cap + 65536);
  EXPECT_EQ(r.reply.find('\n'), string::npos);
}

TEST(MemclientTest, ACapOfOneStopsAtTheFirstBytes) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  // The server's line never ends; the first bytes are all a ping needs.
  OneShot server(sock, [](ipc::Connection& c, string* request) {
    *request = c.recv_line(1 << 20);
    c.sendall("{");
    c.recv_to_eof(1);
  });
  const Result r = call(sock, Json{{"op", "ping"}}, kAmple, 1);
  EXPECT_EQ(r.outcome, Outcome::kReplied);
  EXPECT_EQ(r.reply, "{");
}

TEST(MemclientTest, AServerThatHangsUpMidRequestBreaksTheExchange) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  // Takes the first byte of a request far larger than the socket buffers and hangs up:
  // the rest cannot be sent.
  OneShot server(sock, [](ipc::Connection& c, string* request) { *request = c.recv(1); });
  const Json big{{"op", "extract"}, {"text", string(4000000, 'x')}};
  const Result r = tell(sock, big, kAmple);
  EXPECT_EQ(r.outcome, Outcome::kBroken);
  EXPECT_TRUE(r.error.starts_with("send: ")) << r.error;
  EXPECT_EQ(server.request(), "{");
}

TEST(MemclientTest, TellSendsTheLineAndClosesItsWriteSide) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  string after;
  OneShot server(sock, [&after](ipc::Connection& c, string* request) {
    *request = c.recv_line(1 << 20);
    after = c.recv_to_eof(1 << 20);  // ends at once: the sender closed its side
  });
  const Result r = tell(sock, Json{{"op", "extract"}, {"text", "a\nb"}}, kAmple);
  EXPECT_EQ(r.outcome, Outcome::kSent);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(server.request(), "{\"op\": \"extract\", \"text\": \"a\\nb\"}\n");
  EXPECT_EQ(after, "");
}

TEST(MemclientTest, MeanwhileRunsOnceTheRequestIsOutAndBeforeTheReply) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  std::atomic<int> ran{0};
  // The server answers only once the client's own work has run: had it waited for the
  // reply first, the exchange would time out.
  OneShot server(sock, [&ran](ipc::Connection& c, string* request) {
    *request = c.recv_line(1 << 20);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.sendall("{\"block\": \"b\"}\n");
  });
  const Result r = call(sock, Json{{"op", "retrieve"}}, kAmple, [&ran] { ++ran; });
  EXPECT_EQ(r.outcome, Outcome::kReplied);
  EXPECT_EQ(r.reply, "{\"block\": \"b\"}\n");
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(server.request(), "{\"op\": \"retrieve\"}\n");
  // Nothing sent, nothing run.
  const Result missing = call(tmp.file("none.sock"), Json::object(), kAmple, [&ran] { ++ran; });
  EXPECT_EQ(missing.outcome, Outcome::kNotReached);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace ostrel::memclient
