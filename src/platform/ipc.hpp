// Local stream transport: AF_UNIX stream sockets at a file-system endpoint.
//
// The memory server listens on one endpoint per data root; each client connection
// carries one JSON line request and one JSON line reply. Privacy of the endpoint:
// the socket file is created 0600 (whatever the umask) inside the data root, which
// is kept 0700, and accept() closes at once any peer whose uid differs from ours; a
// client likewise refuses a listener of another uid (connect()).
//
// Errors are std::system_error (generic category) whose text names the operation and,
// where there is one, the endpoint path. A time-out is std::errc::timed_out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrel::ipc {

namespace detail {
struct SocketState;
}  // namespace detail

class Connection;
class Listener;

// What wait_readable() and wait_ready() found ready.
struct Readiness {
  bool listener = false;         // a client waits to be accepted
  std::vector<size_t> conns;     // indexes of the readers with something to read
  std::vector<size_t> writable;  // indexes of the writers with room to send
};

// Waits at most `timeout` seconds (nullopt: no limit) until srv has a client waiting,
// one of readers has something to read (data, end of stream or an error) or one of
// writers has room to send (or an error). srv may be null, and so may be an element
// of readers or writers (never ready). A closed listener or connection counts as ready,
// since its next call fails at once. Several threads may wait on the same objects.
// Throws std::system_error when waiting itself fails.
Readiness wait_ready(Listener* srv, const std::vector<Connection*>& readers,
                     const std::vector<Connection*>& writers, std::optional<double> timeout);

// wait_ready() without writers.
Readiness wait_readable(Listener* srv, const std::vector<Connection*>& conns,
                        std::optional<double> timeout);

// True when the platform offers AF_UNIX stream sockets.
bool use_unix_sockets();

// True for the error a timed-out connect, send or receive throws.
bool is_timeout(const std::system_error& e);

// One end of a connected stream.
//
// Thread safety: every method may be called from any thread. One thread may block in
// recv() while another sends and calls close(): close() shuts the socket down, which
// wakes the blocked receiver with end of stream, and the descriptor is released once
// the last thread has left its call. Operations after close() throw EBADF.
// REQUIRES: no other thread is inside a method when the object is destroyed.
class Connection {
 public:
  // Takes ownership of a connected stream socket descriptor.
  explicit Connection(int fd);
  ~Connection();  // close()
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Limit in seconds for each later blocking receive and for each whole sendall();
  // nullopt waits without limit. A limit <= 0 makes the calls non-blocking.
  void settimeout(std::optional<double> seconds);

  // Up to n bytes (n >= 1); "" means end of stream. Throws on time-out or error.
  std::string recv(size_t n);
  // Writes every byte (never raises SIGPIPE). Throws on time-out or error, for example
  // EPIPE when the peer has gone.
  void sendall(std::string_view data);
  // Writes what the socket takes now, without waiting and whatever the time-out;
  // returns how many bytes that was (0 when its buffer is full). Throws on error.
  size_t send_some(std::string_view data);
  // Reads chunks of at most `chunk` bytes until the data holds a newline, the stream
  // ends or `cap` bytes have arrived; returns everything read (possibly more than one
  // line, possibly without a newline, possibly empty). The time-out applies to each
  // chunk. Throws on time-out or error.
  std::string recv_line(size_t cap, size_t chunk = 65536);
  // Reads until end of stream or `cap` bytes. Throws on time-out or error.
  std::string recv_to_eof(size_t cap, size_t chunk = 65536);
  // Closes the write direction so the peer reads end of stream. Never throws; false on
  // error.
  bool shutdown_write() noexcept;
  // Idempotent; never throws.
  void close() noexcept;
  bool closed() const;

  // Credentials of the peer as the kernel reports them; nullopt when unknown.
  std::optional<uid_t> peer_uid() const;

 private:
  friend Readiness wait_ready(Listener*, const std::vector<Connection*>&,
                              const std::vector<Connection*>&, std::optional<double>);
  std::unique_ptr<detail::SocketState> s_;
};

// Two connected ends, for a thread to wake another that waits on one of them.
// Throws std::system_error.
std::pair<Connection, Connection> connection_pair();

// A listening endpoint. Closing it wakes a thread blocked in accept(), which then
// throws. Does not remove the endpoint file: cleanup() does.
// Thread safety: as Connection.
class Listener {
 public:
  Listener(int fd, std::string path);
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& path() const { return path_; }
  void close() noexcept;

  // The uid a peer must have; geteuid() unless changed (tests change it to see a
  // foreign peer refused).
  uid_t expected_uid() const { return expected_uid_; }
  void set_expected_uid(uid_t uid) { expected_uid_ = uid; }

 private:
  friend Readiness wait_ready(Listener*, const std::vector<Connection*>&,
                              const std::vector<Connection*>&, std::optional<double>);
  friend std::optional<Connection> accept(Listener& srv, const std::optional<std::string>& path,
                                          std::optional<double> timeout);
  std::unique_ptr<detail::SocketState> s_;
  std::string path_;
  uid_t expected_uid_;
};

// Binds and listens at path. The socket file is created mode 0600. An endpoint already
// at path is probed: a live server makes listen() fail with EADDRINUSE ("another server
// is listening"), a stale socket file is removed and replaced, and anything that is
// not a socket is left alone (EADDRINUSE). A path longer than the platform's socket
// address limit fails with ENAMETOOLONG. The parent directory must exist.
// Throws std::system_error.
Listener listen(const std::string& path, int backlog = 16);

// Waits for one client (at most `timeout` seconds, nullopt = no limit). Returns the
// connection (blocking, no time-out set), or nullopt when the wait timed out, when a
// transient error occurred (EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM: after
// a short back-off) or when the peer's uid is not srv.expected_uid() (that peer is
// closed at once). `path` is not used. Throws std::system_error for any other error,
// for example after srv was closed.
std::optional<Connection> accept(Listener& srv,
                                 const std::optional<std::string>& path = std::nullopt,
                                 std::optional<double> timeout = std::nullopt);

// Connects to the endpoint at path. `timeout` seconds bound the connecting (also when
// the server's backlog is full) and are set as the connection's time-out for every
// later send and receive. Refusal, a missing endpoint and a time-out throw. A listener
// whose uid (as the kernel reports it) is not our effective uid counts as a refusal:
// the connection is closed before anything is sent, and ECONNREFUSED is thrown.
Connection connect(const std::string& path, double timeout = 60.0);

// True when a file-system entry exists at path.
bool exists(const std::string& path);

// Removes the endpoint socket file at path; anything that is not a socket is left in
// place. Never throws.
void cleanup(const std::string& path) noexcept;

}  // namespace ostrel::ipc
