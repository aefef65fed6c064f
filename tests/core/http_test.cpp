/*
 * Runs the HTTP client's `perform` against real local servers and checks the `Response` values it
 * returns. `HttpTest` starts a raw-socket HTTP/1.1 server on a loopback port for each test. One
 * acceptor thread hands each connection to a worker that answers one request according to its
 * path. `release()` and `entered()` share `mu_` and `cv_` with the `/slow` and `/stall` handlers
 * so tests can hold or observe them. Other tests use an HTTPS hub fixture, an `httplib::Server`
 * that echoes the client port to show connection reuse, and a bare listener that drops reused
 * connections to show retries.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/hub_fixture.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::http {
namespace {

// A small real HTTP/1.1 server on 127.0.0.1: one thread accepts, one thread per
// connection answers one request and closes.
class HttpTest : public ::testing::Test {
 protected:
  // Binding port 0 from the zeroed `addr` lets the kernel choose a free port, which `getsockname`
  // reads back into `port_`. The acceptor thread starts only after `listen` succeeds, so a failed
  // assertion returns before any thread exists.
  void SetUp() override {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd_, 64), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters here. `release` wakes handlers blocked in `/slow` or `/stall` so they need
  // not wait 20 s. `shutdown` makes `accept4` fail so `accept_loop` returns. The acceptor is
  // joined before `workers_` is taken, so no worker can be added after the swap.
  void TearDown() override {
    release();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    // The workers are swapped out under the lock but joined outside it, because a `/slow` or
    // `/stall` worker must take `mu_` to finish waiting.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  // `EINTR` and `ECONNABORTED` are passing conditions and are retried. Any other error, including
  // the one `TearDown` causes with `shutdown`, ends the loop.
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Each worker owns its descriptor and closes it after `serve` returns, so the client sees
      // end of stream after exactly one reply.
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // `send` may write fewer bytes than asked, so this loops until all are sent. `MSG_NOSIGNAL`
  // stops a client that has already gone from raising `SIGPIPE`. On an error or a zero return it
  // stops silently, as when a client cancels mid-stream.
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Every header passed in must already end in `\r\n`. `Content-Length` comes from the body size:
  // for example, the body "nope" yields `Content-Length: 4`.
  static void reply(int fd, const std::string& status, const std::string& headers,
                    const std::string& body) {
    send_all(fd, "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  // Reads up to the blank line that ends the head, then reads `Content-Length` bytes of body, then
  // dispatches on the path. Any later request on the same connection is never read.
  void serve(int fd) {
    std::string in;
    char buf[65536];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    // `head` keeps the last header's `\r\n` so that `header()` can find the value's end. Bytes
    // that arrived after the blank line begin the body.
    std::string head = in.substr(0, head_end + 2);
    std::string body = in.substr(head_end + 4);
    // `tolower` keeps the length, so an offset found in `lower` is also valid in `head`. Names are
    // therefore matched case-insensitively while values keep their case.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips `\r\n`, the name and the colon, then any spaces. For example, in `"\r\nX-Token:
    // t0k\r\n"` the name `x-token` plus 3 lands on the space, which is skipped, giving "t0k". An
    // absent header gives "". The request line has no `\r\n` before it, so it never matches.
    auto header = [&](const std::string& name) -> std::string {
      size_t at = lower.find("\r\n" + name + ":");
      if (at == std::string::npos) return "";
      size_t v = at + name.size() + 3;
      while (v < head.size() && head[v] == ' ') ++v;
      return head.substr(v, head.find("\r\n", v) - v);
    };
    std::string cl = header("content-length");
    // Without a `Content-Length` header no body is read.
    size_t want = cl.empty() ? 0 : std::stoul(cl);
    while (body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    // The request line is "METHOD SP PATH SP VERSION": the method ends at the first space and the
    // path runs to the second.
    std::string method = head.substr(0, head.find(' '));
    size_t p0 = head.find(' ') + 1;
    std::string path = head.substr(p0, head.find(' ', p0) - p0);

    if (path == "/hello") {
      reply(fd, "200 OK", "X-Custom-Thing: Value 1\r\nContent-Type: text/plain\r\n", "hello world");
    } else if (path == "/echo" && method == "POST") {
      reply(fd, "200 OK", "Content-Type: application/json\r\n",
            header("content-type") + "|" + header("x-token") + "|" + body);
    } else if (path == "/redirect") {
      reply(fd, "302 Found", "Location: /hello\r\n", "");
    } else if (path == "/moved") {
      reply(fd, "301 Moved Permanently", "Location: /hello\r\n", "see /hello");
    } else if (path == "/agent") {
      reply(fd, "200 OK", "", header("user-agent"));
    } else if (path == "/chunked-with-length") {
      // Sends both a length of 50 and chunked framing with a single 5-byte chunk; the test expects
      // the chunked framing to decide the body.
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    } else if (path == "/stall") {
      // Part of the body, then nothing until released (or after 20 s).
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\npart");
      // The `released_` predicate guards against spurious wakeups. The lock is dropped before
      // sending so that `release()` and other workers are not blocked behind a send.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      lock.unlock();
      send_all(fd, "rest");
    } else if (path == "/redirect-ftp") {
      // The `Location` header names a scheme that is not a web scheme.
      reply(fd, "302 Found", "Location: ftp://127.0.0.1/file\r\n", "");
    } else if (path == "/slow") {
      // Answers only once released (or after 20 s), for time-outs and cancels.
      std::unique_lock<std::mutex> lock(mu_);
      // Set under `mu_` only after the whole request has been read, so `entered()` turning true
      // shows the client's request reached the handler.
      entered_ = true;
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      lock.unlock();
      reply(fd, "200 OK", "", "late");
    } else if (path == "/stream") {
      send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      // Each chunk holds up to 10000 bytes of one letter, cycling by chunk index: offset 260000 is
      // index 26, which gives 'a' again. The last chunk is 1000003 − 1000000 = 3 bytes.
      for (size_t off = 0; off < kStreamSize; off += 10000) {
        std::string piece(std::min<size_t>(kStreamSize - off, 10000),
                          static_cast<char>('a' + off / 10000 % 26));
        char size_line[32];
        // Chunk sizes are in hex: 10000 becomes `"2710\r\n"`.
        snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        send_all(fd, size_line + piece + "\r\n");
      }
      // A zero-size chunk followed by an empty trailer ends the chunked body.
      send_all(fd, "0\r\n\r\n");
    } else {
      reply(fd, "404 Not Found", "Content-Type: text/plain\r\n", "nope");
    }
  }

  // Once set, `released_` stays true for the rest of the test, so any later `/slow` or `/stall`
  // answers at once. `notify_all` wakes every waiting handler.
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Read under `mu_` because a worker thread writes it.
  bool entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Not a multiple of 10000, so the stream ends on a short chunk.
  static constexpr size_t kStreamSize = 1000003;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;  // guarded by mu_
  bool entered_ = false;              // guarded by mu_
  bool released_ = false;             // guarded by mu_
};

// Header lookup is case-sensitive on lower-cased names. 11 is the length of "hello world".
TEST_F(HttpTest, GetKeepsBodyAndLowerCasedHeaders) {
  Request req;
  req.url = url("/hello");
  Response r = perform(req);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.header("x-custom-thing"), "Value 1");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("X-Custom-Thing"), "");  // names are stored lower-case
  EXPECT_EQ(r.content_length, 11);
  for (const auto& [name, value] : r.headers)
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
}

// The 200000-byte body is larger than the server's 65536-byte receive buffer, so the server must
// loop over several `recv` calls. The echo checks both custom headers and the body byte for byte.
TEST_F(HttpTest, PostSendsBodyAndHeaders) {
  Request req;
  req.method = "POST";
  req.url = url("/echo");
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "t0k"}};
  req.body = "{\"q\": \"" + std::string(200000, 'x') + "\"}";
  Response r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "application/json|t0k|" + req.body);
}

// An HTTP error status such as 404 is still `transport_ok` but not `ok`. A refused connection
// gives status 0 and sets neither `timed_out` nor `cancelled`.
TEST_F(HttpTest, StatusAndTransportErrorsAreValues) {
  Request missing;
  missing.url = url("/missing");
  Response m = perform(missing);
  EXPECT_TRUE(m.transport_ok());
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.body, "nope");

  // A port nobody listens on: bind one, note it, close it.
  int closed_port;
  {
    // The socket is bound but never listened on, then closed, so the port was free a moment ago
    // and now has no listener; connecting to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  Response e = perform(refused);
  EXPECT_FALSE(e.transport_ok());
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(e.timed_out);
  EXPECT_FALSE(e.cancelled);

  Request bad;
  bad.url = "notascheme://x";
  EXPECT_FALSE(perform(bad).transport_ok());
}

// With `follow_redirects` unset the 302 itself is returned. Once it is set, the relative `/hello`
// is resolved against the server and fetched.
TEST_F(HttpTest, RedirectsOnlyWhenAskedAndOnlyToWebSchemes) {
  Request req;
  req.url = url("/redirect");
  Response plain = perform(req);
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.header("location"), "/hello");

  req.follow_redirects = true;
  Response followed = perform(req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello world");
  EXPECT_EQ(followed.header("location"), "");  // headers of the final response only

  Request ftp;
  ftp.url = url("/redirect-ftp");
  ftp.follow_redirects = true;
  EXPECT_FALSE(perform(ftp).transport_ok());
}

// `content_length` is -1 when chunked framing decides the body, even though a length header was
// sent.
TEST_F(HttpTest, TransferCodingOverridesContentLength) {
  Request req;
  req.url = url("/chunked-with-length");
  Response r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.content_length, -1);
}

// By default no `User-Agent` header is sent, and the server's `header()` returns "" for it.
TEST_F(HttpTest, UserAgentSentOnlyWhenSet) {
  Request req;
  req.url = url("/agent");
  EXPECT_EQ(perform(req).body, "");
  req.user_agent = "ostrel-memory";
  EXPECT_EQ(perform(req).body, "ostrel-memory");
}

// `/moved` carries the body "see /hello". With `only_2xx_body` set, that body never reaches
// `on_data`, whether the redirect is returned or followed. `cancelled` stays false, so refusing a
// body is not reported as a cancel.
TEST_F(HttpTest, Only2xxBodyRefusesOtherStatusesBeforeTheirBody) {
  struct Case {
    const char* path;
    bool only_2xx;
    bool follow;
    long status;
    std::string streamed;
  };
  const std::vector<Case> cases = {
      {"/missing", false, false, 404, "nope"},
      {"/missing", true, false, 404, ""},
      {"/moved", true, false, 301, ""},
      {"/moved", true, true, 200, "hello world"},  // the redirect's own body is skipped
      {"/hello", true, false, 200, "hello world"},
  };
  for (const Case& c : cases) {
    // Labels any failure with its case, for example "/moved only 2xx follow".
    SCOPED_TRACE(std::string(c.path) + (c.only_2xx ? " only 2xx" : "") +
                 (c.follow ? " follow" : ""));
    Request req;
    req.url = url(c.path);
    req.only_2xx_body = c.only_2xx;
    req.follow_redirects = c.follow;
    std::string streamed;
    req.on_data = [&](std::string_view chunk) {
      streamed += chunk;
      return true;
    };
    Response r = perform(req);
    EXPECT_TRUE(r.transport_ok()) << r.error;
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(streamed, c.streamed);
  }

  // Also when the body is kept rather than streamed.
  Request kept;
  kept.url = url("/missing");
  kept.only_2xx_body = true;
  Response r = perform(kept);
  EXPECT_TRUE(r.transport_ok()) << r.error;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

// The server holds back the last 4 of 8 body bytes for up to 20 s, so only the stall limit can end
// the transfer. `streamed` being "part" shows data was delivered before it stalled.
TEST_F(HttpTest, StallTimeoutEndsATransferThatStopsMidBody) {
  Request req;
  req.url = url("/stall");
  req.timeout_sec = 0;          // only the stall limit can end it before the server gives up
  req.stall_timeout_sec = 0.2;  // rounds up to one second
  std::string streamed;
  req.on_data = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  Response r = perform(req);
  EXPECT_TRUE(r.timed_out) << r.error;
  EXPECT_FALSE(r.transport_ok());
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(streamed, "part");

  // A transfer that keeps delivering is left alone.
  Request steady;
  // With no `on_data` the whole body is kept, so its size proves the 1 s stall limit never fired
  // while data kept flowing.
  steady.url = url("/stream");
  steady.timeout_sec = 0;
  steady.stall_timeout_sec = 1;
  Response s = perform(steady);
  EXPECT_TRUE(s.ok()) << s.error;
  EXPECT_EQ(s.body.size(), kStreamSize);
}

TEST(HttpsTest, CaFileReplacesTheSystemAnchorsAndHostsAreStillChecked) {
  ostrel::testing::TempDir tmp;
  ostrel::testing::HubServer hub(ostrel::testing::HubServer::Scheme::kHttps, tmp.path());
  hub.route("/file", ostrel::testing::Route::body_of("secret bytes"));
  // The substring from the last `:` keeps the colon, so it can be appended to a different host
  // name.
  const std::string port = hub.base().substr(hub.base().rfind(':'));
  struct Case {
    const char* name;
    std::string url;
    bool trust;
    bool ok;
  };
  // The first two cases differ only in `ca_file`. The third keeps the trust but uses `localhost`,
  // a name the case says is not in the certificate. A failed case must leave the body empty.
  const std::vector<Case> cases = {
      {"trusted", hub.base() + "/file", true, true},
      {"system anchors only", hub.base() + "/file", false, false},
      {"name not in the certificate", "https://localhost" + port + "/file", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = c.url;
    if (c.trust) req.ca_file = hub.ca_file();
    Response r = perform(req);
    EXPECT_EQ(r.ok(), c.ok) << r.error;
    EXPECT_EQ(r.body, c.ok ? "secret bytes" : "");
    if (!c.ok) {
      EXPECT_FALSE(r.transport_ok());
    }
  }
}

// `/slow` waits until released or 20 s, so the 0.3 s total limit ends the request first.
TEST_F(HttpTest, TotalTimeoutEndsAHangingRequest) {
  Request req;
  req.url = url("/slow");
  req.timeout_sec = 0.3;
  Response r = perform(req);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.transport_ok());
  EXPECT_FALSE(r.cancelled);
}

// The 60 s limit is far longer than the wait, so only the predicate can end the request. It turns
// true once the server handler is waiting.
TEST_F(HttpTest, CancelAbortsARunningRequest) {
  Request req;
  req.url = url("/slow");
  req.timeout_sec = 60;
  req.cancelled = [this] { return entered(); };  // cancel once the server is busy with it
  Response r = perform(req);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.transport_ok());
}

// The expected letter is recomputed from the running count: byte 25000 gives 25000/10000 = 2, so
// 'c'. More than one chunk shows delivery in pieces, and an empty `body` shows that streamed data
// is not also kept.
TEST_F(HttpTest, StreamingDeliversEveryChunkAndCanStop) {
  Request req;
  req.url = url("/stream");
  size_t total = 0, chunks = 0;
  bool in_order = true;
  req.on_data = [&](std::string_view chunk) {
    for (char c : chunk) {
      in_order = in_order && c == static_cast<char>('a' + (total / 10000) % 26);
      ++total;
    }
    ++chunks;
    return true;
  };
  Response r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(total, kStreamSize);
  EXPECT_TRUE(in_order);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.content_length, -1);  // chunked: no length header

  size_t seen = 0;
  // The callback returns false once 50000 bytes have been seen, and `perform` reports that as
  // `cancelled`.
  req.on_data = [&](std::string_view chunk) {
    seen += chunk.size();
    return seen < 50000;
  };
  Response stopped = perform(req);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_LT(seen, kStreamSize);
}

// 8 threads × 5 requests = 40, so every request must succeed. The fixture gives each connection
// its own worker.
TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Request req;
        req.url = url("/hello");
        if (perform(req).body == "hello world") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// A keep-alive server that answers each request with the client's port: requests that
// came over one connection report the same port.
class PeerPortServer {
 public:
  // Port 0 binds any free port; a given port lets a test restart on the same one. If binding
  // fails, `port_` stays at or below 0 and the constructor throws.
  explicit PeerPortServer(int port = 0) {
    server_.set_keep_alive_max_count(1000);
    server_.set_keep_alive_timeout(1);  // stop() waits this long for an idle connection
    // `remote_port` is the client's port, so two equal bodies mean one TCP connection.
    auto answer = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    };
    server_.Get("/port", answer);
    server_.Post("/port", answer);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The wait is bounded at about 5000 × 1 ms before `stop` and `join`.
  ~PeerPortServer() {
    // stop() only acts on a running server; the listen thread starts at once.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  PeerPortServer(const PeerPortServer&) = delete;
  PeerPortServer& operator=(const PeerPortServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/port"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// `keep_alive` lets `perform` reuse a pooled connection. `cancellable` adds a predicate that never
// fires, so reuse is tested both with and without it.
Request port_request(const std::string& url, bool post, bool cancellable) {
  Request req;
  req.url = url;
  req.timeout_sec = 10;
  req.keep_alive = true;
  if (post) {
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"input":["x"]})";
  }
  if (cancellable) req.cancelled = [] { return false; };
  return req;
}

TEST(HttpKeepAliveTest, SequentialRequestsReuseOneConnection) {
  PeerPortServer server;
  std::set<std::string> ports;
  for (int i = 0; i < 6; ++i) {
    // GET and POST, with and without a cancel predicate: one connection for all.
    Request req = port_request(server.url(), i % 2 == 1, i >= 3);
    // The last one lets the server close at once instead of waiting out its time-out.
    if (i == 5) req.headers.emplace_back("Connection", "close");
    Response r = perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    ports.insert(r.body);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// Requests mix GET and POST by `(t + i) % 2`, and even-numbered threads add the predicate. All 80
// must succeed.
TEST(HttpKeepAliveTest, ConcurrentRequestsShareThePoolWithoutMixingReplies) {
  PeerPortServer server;
  constexpr int kThreads = 8;
  std::atomic<int> good{0};
  std::mutex mu;
  std::set<std::string> ports;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Response r = perform(port_request(server.url(), (t + i) % 2 == 0, t % 2 == 0));
        if (!r.ok()) continue;
        ++good;
        std::lock_guard<std::mutex> lock(mu);
        ports.insert(r.body);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * 10);
  // A connection is never shared by two requests at once: at most one per thread.
  EXPECT_LE(ports.size(), static_cast<size_t>(kThreads));
}

// The first request leaves a pooled connection. After the restart on the same port, that
// connection is dead, and both requests must still succeed. The second request adds `Connection:
// close` so the destructor need not wait out the keep-alive time-out.
TEST(HttpKeepAliveTest, ARestartedServerStillAnswers) {
  std::optional<PeerPortServer> server;
  server.emplace();
  const int port = server->port();
  const std::string url = server->url();
  ASSERT_TRUE(perform(port_request(url, true, false)).ok());
  server.reset();  // closes the kept connection
  server.emplace(port);
  for (bool cancellable : {false, true}) {
    Request req = port_request(url, true, cancellable);
    if (cancellable) req.headers.emplace_back("Connection", "close");
    Response r = perform(req);
    EXPECT_TRUE(r.ok()) << r.error;
  }
}

// Answers the first request of each connection and keeps it open, then drops it when
// the next request arrives, unanswered: what a server that closes an idle connection
// just as the client reuses it looks like.
TEST(HttpKeepAliveTest, AConnectionDroppedUnderARequestIsRetried) {
  // Binds a bare listener on a kernel-chosen loopback port.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<int> accepted{0};
  std::vector<int> fds;  // shut down at the end: the last connection stays open
  std::vector<std::thread> workers;
  // `fds` and `workers` are touched only by this thread until it is joined, and the main thread
  // reads them only after that join, so they need no lock.
  std::thread acceptor([&] {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted;
      fds.push_back(fd);
      workers.emplace_back([fd] {
        // One request: its head, then its Content-Length bytes of body.
        auto read_request = [fd] {
          std::string in;
          char buf[4096];
          size_t end;
          while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
          }
          size_t at = in.find("Content-Length: ");
          size_t want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          // The left side is the number of body bytes received after the blank line.
          while (in.size() - end - 4 < want) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
          }
          return true;
        };
        // Answers the first request with "ok" and keeps the connection open. It then reads the
        // second request and shuts the connection down without answering.
        if (read_request()) {
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          read_request();
        }
        ::shutdown(fd, SHUT_RDWR);  // closed at the end, so the number is not reused
      });
    }
  });
  // Call 0 opens connection 1. Calls 1 and 2 each reuse the pooled connection, find it dropped,
  // and retry on a new one. Call 2 also carries a cancel predicate.
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  for (int i = 0; i < 3; ++i) {
    Response r = perform(port_request(url, true, i == 2));
    EXPECT_TRUE(r.ok()) << i << ": " << r.error;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(accepted.load(), 3);  // each call after the first met a dropped connection
  ::shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  ::close(lfd);
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : workers) t.join();
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace ostrel::http
