// SIGTERM and SIGINT turned into a call on an ordinary thread. The handlers only write
// the signal number to a pipe (async-signal-safe); a watcher thread reads it and runs
// the action, which may stop processes, remove files and exit.
#pragma once

#include <functional>
#include <thread>

namespace ostrel::recalld {

class ShutdownSignals {
 public:
  using Action = std::function<void(int sig)>;

  // Installs the handlers of SIGTERM and SIGINT and starts the watcher. At most one
  // instance may exist at a time. Throws std::system_error when the pipe, a handler
  // or the thread cannot be had, std::logic_error when another instance exists.
  // An exception of the action is reported on stderr; the watcher goes on.
  explicit ShutdownSignals(Action action);
  // Restores the previous handlers and ends the watcher (after a running action).
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  void watch();

  Action action_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
};

// The action without a server: stops every spawned model server and ends the process
// at once with status 0, without exit handlers.
void stop_models_and_exit(int sig);

}  // namespace ostrel::recalld
