// Model servers, first part: the clock and the handle of one server process. Starting
// and stopping them is in genclient_spawn.cpp, the orphan reaper in genclient_reap.cpp,
// the HTTP client in genclient_chat.cpp and genclient_embed.cpp.
#include "models/genclient.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/timeutil.hpp"

namespace ostrel::genclient {

namespace {

// Bounded wait for the kernel to let us reap a child we just sent SIGKILL.
constexpr double kReapAfterKillSec = 5.0;
}  // namespace

// ---- Clock ------------------------------------------------------------------------

const Clock& real_clock() {
  static const Clock clock{
      [] { return timeutil::monotonic(); },
      [](double seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      },
  };
  return clock;
}

Os current_os() {
#if defined(_WIN32)
  return Os::kWindows;
#elif defined(__APPLE__)
  return Os::kMacOS;
#else
  return Os::kLinux;
#endif
}

// ---- ServerProcess ------------------------------------------------------------------

ServerProcess::ServerProcess(proc::Child child) : pid_(child.pid()), child_(std::move(child)) {
  const int err_fd = child_.stderr_fd();
  if (err_fd < 0) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  tail_ended_ = false;
  drainer_ = std::thread([this, err_fd] { drain_stderr(err_fd); });
}

ServerProcess::~ServerProcess() {
  if (drainer_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    while (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    drainer_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ServerProcess::drain_stderr(int fd) {
  char buf[4096];
  // Without the eventfd, a short poll timeout lets the destructor end the thread.
  const int wait_ms = wake_fd_ >= 0 ? -1 : 100;
  while (!stopping_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 || fds[1].revents) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(tail_mu_);
    tail_.append(buf, static_cast<size_t>(n));
    if (tail_.size() > 2 * kStderrTailBytes) tail_.erase(0, tail_.size() - kStderrTailBytes);
  }
  std::lock_guard<std::mutex> lock(tail_mu_);
  tail_ended_ = true;
  tail_cv_.notify_all();
}

std::string ServerProcess::stderr_tail(double wait_sec) {
  std::unique_lock<std::mutex> lock(tail_mu_);
  if (wait_sec > 0)
    tail_cv_.wait_for(lock, std::chrono::duration<double>(wait_sec),
                      [this] { return tail_ended_; });
  return tail_.size() > kStderrTailBytes ? tail_.substr(tail_.size() - kStderrTailBytes) : tail_;
}

std::optional<int> ServerProcess::poll() {
  std::lock_guard<std::mutex> lock(mu_);
  return child_.poll();
}

void ServerProcess::terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  child_.terminate();
}

void ServerProcess::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  child_.kill();
  child_.wait(kReapAfterKillSec);
}

}  // namespace ostrel::genclient
