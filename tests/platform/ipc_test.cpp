/*
 * Runs the Unix-socket ipc layer against real endpoints in temporary directories: listening,
 * connecting, time-outs, peer checks, readiness waits and cleanup. Pair gives each test a
 * listener, a connected client and the accepted server side. EchoServer answers one line per
 * connection on its own thread. wait_until_sleeping reads /proc so a test acts only once a thread
 * has blocked. Every wait is bounded by kBound, so a broken implementation fails rather than
 * hangs.
 */
#include "platform/ipc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/tmpdir.hpp"

namespace ostrel::ipc {
namespace {

using ostrel::testing::TempDir;
using namespace std::chrono_literals;

// Generous bound for waits that end at once unless the code under test is broken.
constexpr auto kBound = 20s;

// Returns the errno carried by a system_error, or 0 when fn finishes; any other exception
// propagates to the test.
int error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// A socket file at path that nobody listens on, as a crashed server leaves it.
void make_stale_endpoint(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copied without a terminator: the zero-initialised addr supplies it, so the path must be
  // shorter than sun_path.
  path.copy(addr.sun_path, path.size());
  // bind creates the socket file; closing without listen leaves a file that refuses connections.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Waits (bounded) until the thread *tid is asleep in the kernel, as a thread blocked
// in recv() is.
bool wait_until_sleeping(const std::atomic<pid_t>& tid) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    // A zero id means the thread has not stored its id yet.
    if (pid_t t = tid.load()) {
      std::string stat;
      try {
        stat = ostrel::testing::read_all("/proc/self/task/" + std::to_string(t) + "/stat");
      } catch (const std::runtime_error&) {
      }
      // The state letter follows the last ')' and a space, since the thread name in parentheses
      // may itself contain spaces or ')'. 'S' is an interruptible sleep.
      size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') {
        return true;
      }
    }
    std::this_thread::yield();
  }
  return false;
}

// A server and a client connected over a real endpoint; the client's time-out is
// `timeout` seconds.
struct Pair {
  // Members initialise in declaration order (tmp, srv, client, server), so the directory exists
  // before listen, and the client is queued before accept looks for it.
  explicit Pair(double timeout)
      : srv(listen(tmp.file("s"))),
        client(connect(tmp.file("s"), timeout)),
        server(accept_one(srv)) {}
  static Connection accept_one(Listener& srv) {
    // accept may return no connection, which would leave server unset, so it is turned into an
    // exception.
    std::optional<Connection> c = accept(srv, std::nullopt, kBound.count());
    if (!c) throw std::runtime_error("no connection to accept");
    return std::move(*c);
  }
  TempDir tmp;
  Listener srv;
  Connection client;
  Connection server;
};

// Serves one request per connection, as the memory server does: one line in, one
// line out, then close.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : srv_(listen(path)) {
    thread_ = std::thread([this] {
      try {
        for (;;) {
          std::optional<Connection> conn = accept(srv_);
          // An empty accept result skips the iteration and waits for the next client.
          if (!conn) continue;
          try {
            conn->settimeout(2.0);
            std::string req = conn->recv_line(4'000'000);
            // The reply carries the request's length, so a test can tell the whole line arrived.
            conn->sendall("{\"echo\": " + std::to_string(req.size()) + "}\n");
          } catch (const std::system_error&) {
            // A client that went away (such as a listen() probe) ends only its connection.
          }
          // Closing after the reply gives the client end of stream, which its recv_to_eof needs in
          // order to return.
          conn->close();
        }
      } catch (const std::system_error&) {
        // accept() throws once the listener is closed: the test is over.
      }
    });
  }
  ~EchoServer() {
    // Closing the listener first makes the thread's blocked accept throw, so the loop ends and
    // join can return.
    srv_.close();
    thread_.join();
  }

 private:
  Listener srv_;
  std::thread thread_;
};

TEST(IpcTest, RequestAndReplyOverARealSocket) {
  TempDir tmp;
  const std::string path = tmp.file("memory.sock");
  EchoServer server(path);
  EXPECT_TRUE(exists(path));
  // One short request, one spanning many receive chunks, one with non-ASCII text.
  const std::vector<std::string> requests = {
      "{\"op\": \"ping\"}\n",
      "{\"op\": \"ingest\", \"text\": \"" + std::string(300'000, 'x') + "\"}\n",
      "{\"op\": \"retrieve\", \"query\": \"caf\xc3\xa9 \xe2\x80\xa8\"}\n",
  };
  for (const std::string& req : requests) {
    Connection conn = connect(path, 5.0);
    conn.sendall(req);
    // The echo is the byte count, which for the multibyte UTF-8 request counts bytes rather than
    // characters.
    EXPECT_EQ(conn.recv_to_eof(1 << 20), "{\"echo\": " + std::to_string(req.size()) + "}\n");
  }
}

TEST(IpcTest, EndpointIsPrivateWhateverTheUmask) {
  TempDir tmp;
  const std::string path = tmp.file("memory.sock");
  // With a zero umask a mode taken from the umask would leave the socket open to all, so 0600 must
  // come from listen itself.
  mode_t old = ::umask(0);
  Listener srv = listen(path);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(IpcTest, ReceiveAndSendTimeOutWhenTheServerStalls) {
  struct Case {
    const char* what;
    std::function<void(Connection&)> op;
  } cases[] = {
      {"a reply that never comes", [](Connection& c) { c.recv(1); }},
      // Far more than the socket buffers hold, to a server that never reads.
      {"a request never read", [](Connection& c) { c.sendall(std::string(64 << 20, 'x')); }},
  };
  for (const Case& c : cases) {
    // A client time-out of 0.2 s; 64 << 20 bytes is 64 MiB, far beyond what the socket buffers
    // take without a reader.
    Pair pair(0.2);
    try {
      c.op(pair.client);
      ADD_FAILURE() << c.what << ": no time-out";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(is_timeout(e)) << c.what << ": " << e.what();
    }
  }
}

TEST(IpcTest, ConnectTimesOutWhenTheBacklogStaysFull) {
  TempDir tmp;
  const std::string path = tmp.file("s");
  // A backlog of 0: connections queue until the kernel's limit is reached, after which connect
  // waits and must time out within 0.2 s.
  Listener srv = listen(path, 0);
  std::vector<Connection> queued;
  bool timed_out = false;
  for (int i = 0; i < 64 && !timed_out; ++i) {
    try {
      queued.push_back(connect(path, 0.2));
    } catch (const std::system_error& e) {
      EXPECT_TRUE(is_timeout(e)) << e.what();
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
  // At least one connect succeeded before the time-out, so the failure came from the full backlog
  // and not from a broken endpoint.
  EXPECT_FALSE(queued.empty());
}

TEST(IpcTest, PeerThatHangsUpGivesErrorsNotSigpipe) {
  Pair pair(5.0);
  pair.server.close();
  Connection& client = pair.client;
  // With the default action a SIGPIPE would end this test program.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  // With the default SIGPIPE action restored, a write that raised the signal would end this test
  // program, so passing shows the transport does not raise it.
  sigaction(SIGPIPE, &dfl, &old);
  int err = 0;
  // The write is repeated up to 100 times until one reports the hang-up, because an early write
  // may still be accepted.
  for (int i = 0; i < 100 && err == 0; ++i) {
    err = error_of([&] { client.sendall(std::string(4096, 'x')); });
  }
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
  // After the hang-up, reading gives end of stream as an empty string, not an error.
  EXPECT_EQ(client.recv(10), "");
}

TEST(IpcTest, SecondServerIsRefusedWhileOneListens) {
  TempDir tmp;
  const std::string path = tmp.file("memory.sock");
  EchoServer first(path);
  // A second listen on a live endpoint fails with EADDRINUSE and leaves the first server's file
  // alone.
  EXPECT_EQ(error_of([&] { listen(path); }), EADDRINUSE);
  // The first server's endpoint is untouched and still answers.
  Connection conn = connect(path, 5.0);
  conn.sendall("{}\n");
  // "{}\n" is 3 bytes, hence an echo of 3.
  EXPECT_EQ(conn.recv_to_eof(1024), "{\"echo\": 3}\n");
}

TEST(IpcTest, StaleEndpointIsReplacedButOtherFilesAreKept) {
  TempDir tmp;
  const std::string stale = tmp.file("stale.sock");
  make_stale_endpoint(stale);
  // A stale socket file refuses connections; listen below must replace it, while a regular file at
  // the path is refused and kept.
  EXPECT_EQ(error_of([&] { connect(stale, 1.0); }), ECONNREFUSED);
  {
    EchoServer server(stale);
    Connection conn = connect(stale, 5.0);
    conn.sendall("{}\n");
    EXPECT_EQ(conn.recv_to_eof(1024), "{\"echo\": 3}\n");
  }

  const std::string regular = tmp.file("notes.txt");
  ostrel::testing::write_all(regular, "keep me");
  EXPECT_EQ(error_of([&] { listen(regular); }), EADDRINUSE);
  EXPECT_EQ(ostrel::testing::read_all(regular), "keep me");
}

TEST(IpcTest, PeerOfAnotherUserIsClosedAtOnce) {
  TempDir tmp;
  const std::string path = tmp.file("s");
  Listener srv = listen(path);

  // No local peer runs as euid + 1, so every connection mismatches and accept returns nothing
  // after closing it.
  srv.set_expected_uid(::geteuid() + 1);
  Connection refused = connect(path, 5.0);
  EXPECT_FALSE(accept(srv, std::nullopt, 10.0));
  EXPECT_EQ(refused.recv(1), "");  // end of stream: the server closed it

  srv.set_expected_uid(::geteuid());
  Connection allowed = connect(path, 5.0);
  std::optional<Connection> peer = accept(srv, std::nullopt, 10.0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer_uid(), ::geteuid());
}

TEST(IpcTest, PathLongerThanTheAddressLimitFailsClearly) {
  TempDir tmp;
  // A name as long as sun_path, plus the directory prefix, goes past the address limit; the error
  // must carry ENAMETOOLONG and name the limit.
  const std::string path = tmp.file(std::string(sizeof(sockaddr_un{}.sun_path), 'a'));
  for (auto op : {std::function<void()>([&] { listen(path); }),
                  std::function<void()>([&] { connect(path, 1.0); })}) {
    try {
      op();
      FAIL() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENAMETOOLONG);
      EXPECT_NE(std::string(e.what()).find("the limit is"), std::string::npos) << e.what();
    }
  }
  // Neither failing call created anything at the path.
  EXPECT_FALSE(exists(path));
}

TEST(IpcTest, MissingEndpointIsNotFound) {
  TempDir tmp;
  EXPECT_EQ(error_of([&] { connect(tmp.file("none.sock"), 1.0); }), ENOENT);
}

TEST(IpcTest, CloseWakesAThreadBlockedInRecv) {
  Pair pair(5.0);
  Connection* conn = &pair.server;
  Connection& client = pair.client;
  // No time-out, so only close can end the watcher's recv.
  conn->settimeout(std::nullopt);
  // The hang-up watcher: blocks with no time-out while the reply goes out.
  std::atomic<pid_t> tid{0};
  auto watcher = std::async(std::launch::async, [&] {
    tid = ::gettid();
    return conn->recv(1);
  });
  ASSERT_TRUE(wait_until_sleeping(tid));
  // The reply sent just before close must still reach the client, while the blocked recv wakes
  // with an empty result.
  conn->sendall("{\"ok\": true}\n");
  conn->close();
  ASSERT_EQ(watcher.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(watcher.get(), "");
  EXPECT_EQ(client.recv_to_eof(1024), "{\"ok\": true}\n");
  // After close, both directions fail with EBADF instead of reaching a reused descriptor.
  EXPECT_EQ(error_of([&] { conn->recv(1); }), EBADF);
  EXPECT_EQ(error_of([&] { conn->sendall("x"); }), EBADF);
}

TEST(IpcTest, ShutdownWriteLetsThePeerReadEndOfStream) {
  Pair pair(5.0);
  Connection* conn = &pair.server;
  Connection& client = pair.client;
  client.sendall("{\"op\": \"extract\"}\n");
  // Half-closing the write side lets the server's recv_to_eof end while the client can still read.
  EXPECT_TRUE(client.shutdown_write());
  conn->settimeout(2.0);
  EXPECT_EQ(conn->recv_to_eof(1 << 20), "{\"op\": \"extract\"}\n");
}

TEST(IpcTest, RecvLineStopsAtNewlineEndOrCap) {
  TempDir tmp;
  const std::string path = tmp.file("s");
  Listener srv = listen(path);
  struct Case {
    std::string sent;
    bool hang_up;
    size_t cap;
    std::string want;
  } cases[] = {
      {"{\"a\": 1}\n", false, 100, "{\"a\": 1}\n"},  // newline ends the read
      {"{\"a\": 1}", true, 100, "{\"a\": 1}"},       // end of stream without newline
      {"abcdefgh", false, 5, "abcde"},               // cap
  };
  for (const Case& c : cases) {
    Connection client = connect(path, 5.0);
    std::optional<Connection> conn = accept(srv, std::nullopt, 10.0);
    ASSERT_TRUE(conn);
    conn->settimeout(5.0);
    client.sendall(c.sent);
    if (c.hang_up) client.close();
    EXPECT_EQ(conn->recv_line(c.cap, 3), c.want) << c.sent;
  }
}

TEST(IpcTest, AcceptRidesOutDescriptorExhaustion) {
  TempDir tmp;
  const std::string path = tmp.file("s");
  Listener srv = listen(path);
  Connection client = connect(path, 5.0);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // With the soft descriptor limit at 64 and every free slot filled, accept cannot take the
  // pending client's descriptor.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  std::optional<Connection> none;
  // Exhaustion gives an empty result rather than an exception, and the client stays queued for the
  // later accept.
  EXPECT_NO_THROW(none = accept(srv, std::nullopt, 10.0));
  EXPECT_FALSE(none);
  for (int fd : filler) ::close(fd);
  // The limit is restored before the second accept, which then serves the same client.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  // The pending client is still served.
  std::optional<Connection> conn = accept(srv, std::nullopt, 10.0);
  ASSERT_TRUE(conn);
  conn->sendall("hi\n");
  EXPECT_EQ(client.recv_line(100), "hi\n");
}

TEST(IpcTest, ClosingTheListenerEndsABlockedAccept) {
  TempDir tmp;
  Listener srv = listen(tmp.file("s"));
  std::atomic<pid_t> tid{0};
  auto loop = std::async(std::launch::async, [&] {
    tid = ::gettid();
    try {
      // accept is called in a loop because it can return nothing; the loop ends only when accept
      // throws.
      for (;;) accept(srv);
    } catch (const std::system_error&) {
      return true;
    }
  });
  // The listener is closed only once the thread is asleep in accept, so the test covers waking a
  // blocked call.
  ASSERT_TRUE(wait_until_sleeping(tid));
  srv.close();
  ASSERT_EQ(loop.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(loop.get());
}

TEST(IpcTest, WaitReadableNamesWhatIsReady) {
  Pair a(5.0), b(5.0);
  // A null entry is skipped. Result indices point into this vector, so the null entry shifts
  // b.server to index 2.
  std::vector<Connection*> conns{&a.server, nullptr, &b.server};
  // Nothing yet: the wait runs out.
  Readiness r = wait_readable(&a.srv, conns, 0.05);
  EXPECT_FALSE(r.listener);
  EXPECT_TRUE(r.conns.empty());
  // Data on one, end of stream on another, a client at the listener.
  b.client.sendall("x");
  a.client.shutdown_write();
  Connection waiting = connect(a.tmp.file("s"), 5.0);
  r = wait_readable(&a.srv, conns, kBound.count());
  EXPECT_TRUE(r.listener);
  // Data on b and end of stream on a both count as readable, and the queued client makes the
  // listener ready.
  EXPECT_EQ(r.conns, (std::vector<size_t>{0, 2}));
  // A closed connection is ready at once, whatever the time-out.
  Pair c(5.0);
  c.server.close();
  // With no time-out the wait would be unbounded, yet a closed connection is reported at once.
  r = wait_readable(nullptr, {&c.server}, std::nullopt);
  EXPECT_EQ(r.conns, (std::vector<size_t>{0}));
}

TEST(IpcTest, CleanupRemovesOnlyASocket) {
  TempDir tmp;
  const std::string sock = tmp.file("memory.sock");
  { Listener srv = listen(sock); }
  EXPECT_TRUE(exists(sock));
  cleanup(sock);
  EXPECT_FALSE(exists(sock));
  cleanup(sock);  // already gone: no error

  const std::string regular = tmp.file("data.json");
  ostrel::testing::write_all(regular, "{}");
  // cleanup removes only socket files: a regular file at the path is left in place.
  cleanup(regular);
  EXPECT_TRUE(exists(regular));
}

}  // namespace
}  // namespace ostrel::ipc
