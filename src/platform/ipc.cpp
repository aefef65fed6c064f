/*
 * Implements the local stream transport on AF_UNIX stream sockets. Connection and Listener each
 * own a SocketState that counts the calls in flight. This lets close() from any thread wake
 * blocked callers by shutdown, while the descriptor itself is closed only when the last Use guard
 * leaves. Each wait goes through poll against a steady-clock deadline, and reads and writes pass
 * MSG_DONTWAIT, so a time-out does not depend on the descriptor's mode. listen serialises start-up
 * on a sibling ".lock" file and replaces only endpoints that refuse connections; accept and
 * connect drop peers whose uid is not the expected one.
 */
#include "platform/ipc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/fsx.hpp"

namespace ostrel::ipc {

namespace detail {

// A descriptor shared by the threads that use one connection or listener.
struct SocketState {
  std::mutex mu;
  int fd = -1;          // Guarded by mu
  int users = 0;        // threads inside a call; guarded by mu
  bool closed = false;  // Guarded by mu
  // Time-out in nanoseconds; < 0 means none.
  std::atomic<int64_t> timeout_ns{-1};

  explicit SocketState(int d) : fd(d) {}
  ~SocketState() {
    if (fd >= 0) ::close(fd);
  }

  // Calling this twice is harmless, because the second call returns at once. While users > 0,
  // shutdown is used instead of close so the descriptor number cannot be reused by another open
  // while a thread still polls or reads it.
  void close() noexcept {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    closed = true;
    if (fd < 0) return;
    // Wakes any thread blocked on the descriptor; the last one out closes it.
    ::shutdown(fd, SHUT_RDWR);
    if (users == 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::SocketState;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Time-outs carry ETIMEDOUT so that is_timeout can tell them apart from other failures.
[[noreturn]] void throw_timeout(const std::string& what) {
  throw std::system_error(ETIMEDOUT, std::generic_category(), what);
}

// Message prefix: "listen" alone for an empty path, otherwise for example "listen /run/x.sock".
std::string op_path(const char* op, const std::string& path) {
  return path.empty() ? std::string(op) : std::string(op) + " " + path;
}

// Holds the descriptor open for the length of one call.
class Use {
 public:
  // Throws EBADF for a moved-from owner (null state) or a closed one. Otherwise it counts this
  // thread as a user, so a concurrent close() leaves the real close to this guard's destructor.
  Use(SocketState* s, const char* op) : s_(s) {
    if (!s_) throw_errno(EBADF, op);
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed || s_->fd < 0) throw_errno(EBADF, op);
    ++s_->users;
    // The copy may be used without the lock: while users > 0, no thread closes this descriptor.
    fd_ = s_->fd;
  }
  ~Use() {
    // The last user to leave after close() closes the descriptor and sets it to -1, so the state's
    // destructor does not close it again.
    std::lock_guard<std::mutex> lock(s_->mu);
    --s_->users;
    if (s_->closed && s_->users == 0 && s_->fd >= 0) {
      ::close(s_->fd);
      s_->fd = -1;
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  int fd() const { return fd_; }

 private:
  SocketState* s_;
  int fd_ = -1;
};

// A negative time-out means waiting forever. A time-out of 0 gives a deadline of now, so the wait
// polls once without blocking.
std::optional<Clock::time_point> deadline_from(int64_t timeout_ns) {
  if (timeout_ns < 0) return std::nullopt;
  return Clock::now() + std::chrono::nanoseconds(timeout_ns);
}

// Waits until one of fds is ready; false when the deadline passed first.
bool poll_until(pollfd* fds, size_t n, const std::optional<Clock::time_point>& deadline,
                const char* op) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ms = 0;
      } else {
        // Rounds the time left up to whole milliseconds so poll never wakes before the deadline,
        // and caps it at 2^30 ms to fit an int. For example, 1500 µs left gives 2 ms.
        ms = static_cast<int>(std::min<int64_t>((left.count() + 999) / 1000, 1 << 30));
      }
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (r > 0) return true;
    if (r == 0) {
      // poll can return before the deadline because of the cap, so the loop retries until the
      // clock has truly reached it.
      if (!deadline || Clock::now() >= *deadline) return false;
      continue;
    }
    // EINTR retries with the time left recomputed; any other poll error throws.
    if (errno != EINTR) throw_errno(errno, op);
  }
}

// Waits until fd is ready for `events`; false when the deadline passed first.
bool wait_ready(int fd, short events, const std::optional<Clock::time_point>& deadline,
                const char* op) {
  pollfd p{fd, events, 0};
  return poll_until(&p, 1, deadline, op);
}

sockaddr_un make_addr(const std::string& path, const char* op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path is rejected. A path that would not fit sun_path together with its terminating
  // NUL is rejected too; addr{} zero-fills, so the copied path ends in NUL.
  if (path.empty()) throw_errno(EINVAL, std::string(op) + ": empty endpoint path");
  if (path.size() >= sizeof(addr.sun_path)) {
    throw_errno(ENAMETOOLONG, std::string(op) + " " + path + ": endpoint path is " +
                                  std::to_string(path.size()) + " bytes, the limit is " +
                                  std::to_string(sizeof(addr.sun_path) - 1));
  }
  path.copy(addr.sun_path, path.size());
  return addr;
}

int new_socket(const char* op) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes started by exec.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno(errno, op);
  return fd;
}

enum class Probe { kLive, kStale, kMissing, kNotSocket };

// What sits at an endpoint path that bind() found taken.
Probe probe_endpoint(const std::string& path) {
  struct stat st;
  // lstat does not follow a symlink at the path, so a symlink counts as not a socket.
  if (::lstat(path.c_str(), &st) != 0) return Probe::kMissing;
  if (!S_ISSOCK(st.st_mode)) return Probe::kNotSocket;
  sockaddr_un addr = make_addr(path, "listen");
  // A non-blocking connect makes a live server with a full backlog answer at once instead of
  // making the probe wait.
  fsx::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw_errno(errno, "listen " + path);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return Probe::kLive;
  // A full backlog still means someone listens.
  if (errno == EAGAIN || errno == EINPROGRESS) return Probe::kLive;
  if (errno == ENOENT) return Probe::kMissing;
  // A socket file with no listener behind it; this is the only case in which listen removes the
  // path.
  if (errno == ECONNREFUSED) return Probe::kStale;
  // Anything else (EACCES on a socket we may not use): not ours to replace.
  return Probe::kLive;
}

// A listener of another user at a shared path would read what clients send and could
// answer anything: such a connection is closed before a byte goes out, and fails as a
// refused one would.
void refuse_foreign_listener(Connection& conn, const std::string& path) {
  const std::optional<uid_t> uid = conn.peer_uid();
  // An unknown uid, meaning SO_PEERCRED failed or the connection is closed, is refused as well.
  if (uid && *uid == ::geteuid()) return;
  conn.close();
  throw_errno(ECONNREFUSED, "connect " + path + ": the listener " +
                                (uid ? "runs as uid " + std::to_string(*uid) + ", not as this user"
                                     : "has unknown credentials"));
}

}  // namespace

bool use_unix_sockets() {
  // Probes by creating and closing one socket; any failure of socket() counts as no AF_UNIX.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_timeout(const std::system_error& e) { return e.code() == std::errc::timed_out; }

// ---- Connection -----------------------------------------------------------------

Connection::Connection(int fd) : s_(std::make_unique<SocketState>(fd)) {}
Connection::~Connection() { close(); }
Connection::Connection(Connection&&) noexcept = default;
// Closes this object's own state before taking the other's, so the old descriptor is not leaked.
// The moved-from object keeps a null state, which every call treats as closed.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}

// nullopt means no time-out (-1). Negative values clamp to 0, and values above 9e9 s clamp to 9e18
// ns to stay inside int64_t; for example, 2.5 gives 2,500,000,000 ns. Each recv or send reads the
// value once when it starts.
void Connection::settimeout(std::optional<double> seconds) {
  if (!s_) throw_errno(EBADF, "settimeout");
  int64_t ns = -1;
  if (seconds) {
    if (std::isnan(*seconds)) throw std::invalid_argument("settimeout: time-out is NaN");
    double v = std::max(0.0, *seconds) * 1e9;
    ns = v > 9e18 ? static_cast<int64_t>(9e18) : static_cast<int64_t>(v);
  }
  s_->timeout_ns.store(ns);
}

// Returns up to n bytes, or fewer when fewer are waiting, and an empty string at end of stream.
// One deadline covers the whole call, including retries after readiness that another reader
// consumed first.
std::string Connection::recv(size_t n) {
  Use use(s_.get(), "recv");
  if (n == 0) return {};
  auto deadline = deadline_from(s_->timeout_ns.load());
  std::string buf(n, '\0');
  for (;;) {
    if (!wait_ready(use.fd(), POLLIN, deadline, "recv")) throw_timeout("recv");
    // MSG_DONTWAIT keeps a read after lost readiness from blocking past the deadline; EAGAIN goes
    // back to poll instead.
    ssize_t r = ::recv(use.fd(), buf.data(), n, MSG_DONTWAIT);
    if (r >= 0) {
      buf.resize(static_cast<size_t>(r));
      return buf;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw_errno(errno, "recv");
  }
}

// Sends first and polls for POLLOUT only once the socket buffer is full. One deadline bounds the
// whole transfer, so a slow reader can cause ETIMEDOUT after part of the data has already gone
// out.
void Connection::sendall(std::string_view data) {
  Use use(s_.get(), "send");
  auto deadline = deadline_from(s_->timeout_ns.load());
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t r = ::send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "send");
    if (!wait_ready(use.fd(), POLLOUT, deadline, "send")) throw_timeout("send");
  }
}

// Sends whatever fits without waiting and returns the count, which is 0 when the buffer is already
// full. Together with the writable list of wait_ready, this lets a caller write to many
// connections without blocking.
size_t Connection::send_some(std::string_view data) {
  Use use(s_.get(), "send");
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r =
        ::send(use.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "send");
    break;
  }
  return sent;
}

// Stops after the chunk that contains a newline, so the result may hold bytes past it. It also
// stops at cap bytes or at end of stream. With cap 10 and chunk 4, the reads ask for at most 4, 4
// and 2 bytes. A chunk of 0 counts as 1. The time-out applies to each read, not to the whole line.
std::string Connection::recv_line(size_t cap, size_t chunk) {
  std::string data;
  if (chunk == 0) chunk = 1;
  while (data.size() < cap) {
    std::string part = recv(std::min(chunk, cap - data.size()));
    if (part.empty()) break;
    bool newline = part.find('\n') != std::string::npos;
    data += part;
    if (newline) break;
  }
  return data;
}

// Uses the same cap and chunk rules, but stops only at end of stream or at cap. The time-out again
// applies to each read, not to the whole call.
std::string Connection::recv_to_eof(size_t cap, size_t chunk) {
  std::string data;
  if (chunk == 0) chunk = 1;
  while (data.size() < cap) {
    std::string part = recv(std::min(chunk, cap - data.size()));
    if (part.empty()) break;
    data += part;
  }
  return data;
}

// A half-close: the peer's reads see end of stream while this side can still receive. Returns
// false instead of throwing when the connection is already closed.
bool Connection::shutdown_write() noexcept {
  try {
    Use use(s_.get(), "shutdown");
    return ::shutdown(use.fd(), SHUT_WR) == 0;
  } catch (...) {
    return false;
  }
}

void Connection::close() noexcept {
  if (s_) s_->close();
}

bool Connection::closed() const {
  if (!s_) return true;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->closed;
}

// SO_PEERCRED reports the peer's credentials from when the connection was made. The result is
// nullopt when the connection is closed or the query fails.
std::optional<uid_t> Connection::peer_uid() const {
  try {
    Use use(s_.get(), "getsockopt");
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(use.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

Readiness wait_readable(Listener* srv, const std::vector<Connection*>& conns,
                        std::optional<double> timeout) {
  return wait_ready(srv, conns, {}, timeout);
}

// Reports sorted indices into readers (conns) and writers (writable), and whether the listener has
// a pending connection; null entries are skipped. A closed entry is reported ready without
// polling, so the caller's next call on it fails. Time-outs clamp to between 0 and 9e9 s, and
// nullopt waits indefinitely.
Readiness wait_ready(Listener* srv, const std::vector<Connection*>& readers,
                     const std::vector<Connection*>& writers, std::optional<double> timeout) {
  Readiness out;
  // Each pollfd's object: a reader's index, a writer's index plus kWriter, or kListener.
  constexpr size_t kListener = ~size_t{0};
  // Writer i gets the index readers.size() + i. For example, with 2 readers, writer 0 has index 2,
  // which mark maps back to writable 0.
  const size_t kWriter = readers.size();
  // Descriptors held open for the length of the wait.
  std::vector<std::unique_ptr<Use>> uses;
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  auto mark = [&](size_t index) {
    if (index == kListener) {
      out.listener = true;
    } else if (index >= kWriter) {
      out.writable.push_back(index - kWriter);
    } else {
      out.conns.push_back(index);
    }
  };
  auto add = [&](SocketState* s, size_t index, short events) {
    try {
      uses.push_back(std::make_unique<Use>(s, "poll"));
    } catch (const std::system_error&) {
      mark(index);  // closed: its next call fails at once
      return;
    }
    fds.push_back(pollfd{uses.back()->fd(), events, 0});
    which.push_back(index);
  };
  if (srv != nullptr) add(srv->s_.get(), kListener, POLLIN);
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i] != nullptr) add(readers[i]->s_.get(), i, POLLIN);
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    if (writers[i] != nullptr) add(writers[i]->s_.get(), kWriter + i, POLLOUT);
  }
  std::optional<Clock::time_point> deadline;
  if (out.listener || !out.conns.empty() || !out.writable.empty()) {
    deadline = Clock::now();  // something is ready already: only look at the rest
  } else if (timeout) {
    deadline = Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(
                                  std::min(std::max(0.0, *timeout), 9e9) * 1e9));
  }
  if (!fds.empty() && poll_until(fds.data(), fds.size(), deadline, "poll")) {
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any revents, including POLLHUP or POLLERR, counts as ready, so a hung-up peer is reported
      // and its next recv returns end of stream or the error.
      if (fds[i].revents != 0) mark(which[i]);
    }
  } else if (fds.empty() && !out.listener && out.conns.empty() && out.writable.empty() &&
             deadline) {
    // With nothing to poll and nothing ready, this sleeps out the time-out so a caller looping on
    // it does not spin. Without a time-out it returns at once.
    std::this_thread::sleep_until(*deadline);
  }
  std::sort(out.conns.begin(), out.conns.end());
  std::sort(out.writable.begin(), out.writable.end());
  return out;
}

std::pair<Connection, Connection> connection_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw_errno(errno, "socketpair");
  }
  // Two connected ends with no path, each with its own state and no time-out.
  return {Connection(fds[0]), Connection(fds[1])};
}

// ---- Listener ---------------------------------------------------------------------

Listener::Listener(int fd, std::string path)
    : s_(std::make_unique<SocketState>(fd)), path_(std::move(path)), expected_uid_(::geteuid()) {}
Listener::~Listener() { close(); }
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
    path_ = std::move(other.path_);
    expected_uid_ = other.expected_uid_;
  }
  return *this;
}

void Listener::close() noexcept {
  if (s_) s_->close();
}

Listener listen(const std::string& path, int backlog) {
  sockaddr_un addr = make_addr(path, "listen");
  // Serialises the probe-remove-bind steps of servers starting at the same time, so
  // that one never removes the endpoint another has just bound.
  fsx::UniqueFd lock(fsx::open_file(path + ".lock", O_RDWR | O_CREAT, 0600));
  // If the lock file cannot be opened, start-up is not stopped; the steps then run unserialised.
  // The flock lasts as long as this descriptor stays open.
  if (lock.get() >= 0) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  fsx::UniqueFd fd(new_socket("listen"));
  // Linux gives the socket file the socket inode's mode (less the umask) at bind, so
  // the endpoint is never visible with wider rights, without touching the
  // process-wide umask.
  ::fchmod(fd.get(), 0600);
  // Tries bind at most three times. On each EADDRINUSE it probes the path: a stale socket is
  // removed and bind is retried, a path that vanished is retried, and a live listener or a
  // non-socket file ends with EADDRINUSE. Once attempt reaches 2, the bind error is thrown as it
  // is.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err != EADDRINUSE || attempt >= 2) throw_errno(err, op_path("listen", path));
    switch (probe_endpoint(path)) {
      case Probe::kLive:
        throw_errno(EADDRINUSE, "listen " + path + ": another server is listening");
      case Probe::kNotSocket:
        throw_errno(EADDRINUSE, "listen " + path + ": the path exists and is not a socket");
      case Probe::kStale:
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          throw_errno(errno, "listen " + path + ": removing the stale endpoint");
        }
        break;
      case Probe::kMissing:
        break;
    }
  }
  // Where the platform ignores the socket inode's mode.
  ::chmod(path.c_str(), 0600);
  // If listen fails, the socket file that was just bound is removed so it is not left at the path.
  if (::listen(fd.get(), backlog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw_errno(err, op_path("listen", path));
  }
  // Non-blocking so that a connection aborted between poll() and accept() cannot
  // block the accept loop.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  // release hands the descriptor to the Listener, so this function's fd does not close it.
  return Listener(fd.release(), path);
}

// Returns nullopt on time-out, on transient accept errors and for peers of another uid, so callers
// are expected to loop; only other errors throw. The Use scope ends before the connection is
// built, so the peer check does not hold back a close() of the listener.
std::optional<Connection> accept(Listener& srv, const std::optional<std::string>& /*path*/,
                                 std::optional<double> timeout) {
  int cfd = -1;
  {
    Use use(srv.s_.get(), "accept");
    std::optional<Clock::time_point> deadline;
    if (timeout) {
      deadline = Clock::now() +
                 std::chrono::nanoseconds(static_cast<int64_t>(std::max(0.0, *timeout) * 1e9));
    }
    if (!wait_ready(use.fd(), POLLIN, deadline, "accept")) return std::nullopt;
    cfd = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          return std::nullopt;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: give the process a moment to release some.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return std::nullopt;
        default:
          throw_errno(err, op_path("accept", srv.path()));
      }
    }
  }
  Connection conn(cfd);
  std::optional<uid_t> uid = conn.peer_uid();
  // The connection is closed before anything is read from it. expected_uid is the effective uid
  // recorded when the Listener was built.
  if (!uid || *uid != srv.expected_uid()) {
    conn.close();
    return std::nullopt;
  }
  return conn;
}

Connection connect(const std::string& path, double timeout) {
  sockaddr_un addr = make_addr(path, "connect");
  fsx::UniqueFd fd(new_socket("connect"));
  // A NaN or non-positive time-out makes connect fail at once with ETIMEDOUT when the backlog is
  // full. Otherwise connect blocks for up to timeout (capped at 9e9 s) through SO_SNDTIMEO.
  const bool bounded = !std::isnan(timeout) && timeout > 0;
  if (!bounded) {
    // A zero time-out: do not wait for a full backlog at all.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  }
  const auto deadline =
      Clock::now() +
      std::chrono::nanoseconds(static_cast<int64_t>(bounded ? std::min(timeout, 9e9) * 1e9 : 0.0));
  for (;;) {
    if (bounded) {
      // A stream connect on this family waits only for room in the server's backlog;
      // the send time-out bounds that wait.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw_timeout("connect " + path);
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    // EINTR retries, and the next pass sets SO_SNDTIMEO to the time left.
    if (err == EINTR) continue;
    // Both cases mean the backlog never made room, and both are reported as a time-out.
    if (err == EAGAIN || err == EINPROGRESS) throw_timeout("connect " + path);
    throw_errno(err, "connect " + path);
  }
  // Clears the send time-out or the non-blocking flag again, so later I/O depends only on the
  // Connection's own deadline.
  if (bounded) {
    timeval zero{0, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  } else {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  Connection conn(fd.release());
  refuse_foreign_listener(conn, path);
  // An unbounded connect leaves a time-out of 0, so recv throws ETIMEDOUT unless data is already
  // waiting; callers must call settimeout to wait.
  conn.settimeout(bounded ? std::optional<double>(timeout) : std::optional<double>(0.0));
  return conn;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so any file at the path counts as existing, whether it is a socket, a regular file or a
  // dangling symlink.
  return ::lstat(path.c_str(), &st) == 0;
}

void cleanup(const std::string& path) noexcept {
  struct stat st;
  // Removes the path only when it is a socket, so a regular file or a symlink there is left alone.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace ostrel::ipc
