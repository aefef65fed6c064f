/*
 * Turns SIGTERM and SIGINT into calls of an action on an ordinary thread through a self-pipe: the
 * handler writes the signal number as one byte, and the watcher thread reads it and runs the
 * action. A global atomic holds the pipe's write end, which also limits the handlers to one
 * instance. The destructor restores the handlers and clears that slot before it writes the stop
 * byte and joins.
 */
#include "server/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/diag.hpp"
#include "models/genclient.hpp"

namespace ostrel::recalld {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
// Written by the destructor: not a signal number, so the watcher ends.
constexpr unsigned char kStopByte = 0;

std::atomic<int> g_write_fd{-1};
struct sigaction g_previous[2];

extern "C" void forward_signal(int sig) {
  // Saved and restored because the write may change errno under the interrupted code.
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    // Non-blocking: when the pipe is full a signal is already pending for the watcher.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ShutdownSignals::ShutdownSignals(Action action) : action_(std::move(action)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
  int expected = -1;
  // The slot is claimed only while it holds -1; a second instance closes its pipe and throws.
  if (!g_write_fd.compare_exchange_strong(expected, write_fd_)) {
    ::close(read_fd_);
    ::close(write_fd_);
    throw std::logic_error("shutdown signals are already watched");
  }
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  watcher_ = std::thread([this] { watch(); });
}

ShutdownSignals::~ShutdownSignals() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_write_fd.store(-1);
  const unsigned char stop = kStopByte;
  // Retried on EINTR so that an interrupted write still delivers the stop byte before the join.
  while (::write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(read_fd_);
  ::close(write_fd_);
}

void ShutdownSignals::watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file, an error other than EINTR, or the stop byte ends the watcher.
    if (n <= 0 || byte == kStopByte) return;
    try {
      action_(byte);
    } catch (const std::exception& e) {
      // A failed shutdown step must not take the watcher down: a second signal retries.
      diagf("shutdown failed: %s", e.what());
    } catch (...) {
      diag("shutdown failed");
    }
  }
}

void stop_models_and_exit(int) {
  genclient::kill_spawned_llms_for_exit();
  ::_exit(0);
}

}  // namespace ostrel::recalld
