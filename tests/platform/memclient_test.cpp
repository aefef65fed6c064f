#include "platform/memclient.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A listener run by another user (uid `uid`) at path: it takes every connection, counts
// the bytes it receives and answers each with a memory block, until told to stop.
// REQUIRES: running as root, and path's directory usable by uid.
class ForeignListener {
 public:
  ForeignListener(const string& path, uid_t uid) {
    int ready[2], report[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      serve(path, uid, ready[1], report[1]);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char ok = 0;
    listening_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    report_ = report[0];
  }
  ~ForeignListener() { bytes_received(); }
  bool listening() const { return listening_; }
  // Stops the listener; how many bytes it received from all its clients.
  long bytes_received() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    long total = -1;
    if (::read(report_, &total, sizeof total) != sizeof total) total = -1;
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return total;
  }

 private:
  // The forked child: plain system calls only, since the test program has threads.
  [[noreturn]] static void serve(const string& path, uid_t uid, int ready, int report) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
    char ok = ::setgid(uid) == 0 && ::setuid(uid) == 0 && srv >= 0 &&
              ::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(srv, 16) == 0;
    [[maybe_unused]] ssize_t n = ::write(ready, &ok, 1);
    long total = 0;
    while (ok) {
      pollfd p{srv, POLLIN, 0};
      timespec tick{0, 20000000};
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGTERM)) break;
      if (::ppoll(&p, 1, &tick, nullptr) <= 0) continue;
      const int c = ::accept(srv, nullptr, nullptr);
      if (c < 0) continue;
      static const char kBlock[] = "{\"block\": \"from another user\"}\n";
      n = ::send(c, kBlock, sizeof kBlock - 1, MSG_NOSIGNAL);
      // Until the client hangs up, as a client that sent its request and read the reply
      // does.
      char buf[4096];
      pollfd in{c, POLLIN, 0};
      ssize_t got = 1;
      while (got > 0 && ::poll(&in, 1, 5000) > 0) {
        got = ::recv(c, buf, sizeof buf, 0);
        if (got > 0) total += got;
      }
      ::close(c);
    }
    n = ::write(report, &total, sizeof total);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  bool listening_ = false;
};

TEST(MemclientTest, AListenerOfAnotherUserGetsNothingAndIsNoServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  constexpr uid_t kNobody = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  const string dir = tmp.file("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const string sock = dir + "/s.sock";
  ForeignListener other(sock, kNobody);
  ASSERT_TRUE(other.listening());
  const Json req{{"op", "retrieve"}, {"query", "the user's prompt"}};
  const Result results[] = {call(sock, req, kAmple), call(sock, req, kAmple, [] {}),
                            tell(sock, req, kAmple)};
  for (const Result& r : results) {
    EXPECT_EQ(r.outcome, Outcome::kNotReached) << r.reply;
    EXPECT_EQ(r.reply, "");
    EXPECT_NE(r.error.find("uid 65534"), string::npos) << r.error;
  }
  EXPECT_EQ(other.bytes_received(), 0);
}

}  // namespace
}  // namespace ostrel::memclient
