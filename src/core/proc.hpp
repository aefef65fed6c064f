// Child processes: argument lists only (never a shell), bounded waits, and one owner
// that reaps every child. Children inherit no descriptors but 0, 1 and 2, get
// /dev/null on standard input unless input is given, and start with no signal blocked
// or ignored, whatever this process blocks or ignores.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::proc {

enum class Stream {
  kNull,     // /dev/null
  kPipe,     // captured (run) or readable by the owner (Child::stdout_fd)
  kInherit,  // the parent's own descriptor
};

struct Options {
  Stream out = Stream::kPipe;
  Stream err = Stream::kNull;
  std::optional<std::string> input;  // written to the child's stdin, then closed
  std::string cwd;                   // "" = the parent's
  std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
  std::vector<std::string> env_unset;
  bool new_session = false;  // setsid(): detached from our process group and terminal
  bool new_group = false;    // setpgid(0, 0)
  // Linux: the child is killed (SIGKILL) when this process ends, however it ends, even
  // by SIGKILL. Children with this flag are started by one thread kept for the life of
  // the process, since the kernel ties the signal to the starting thread. Elsewhere it
  // does nothing.
  bool die_with_parent = false;
};

struct Result {
  int exit_code = -1;      // exit status, or -signal when killed by a signal
  bool timed_out = false;  // killed because the time-out passed
  std::string out;         // captured stdout (Stream::kPipe)
  std::string err;         // captured stderr (Stream::kPipe)
};

// Runs argv[0] (looked up on PATH when it holds no "/") and waits at most timeout_sec
// (<= 0: no limit). On time-out the child is killed with SIGKILL and reaped.
// Throws std::system_error when the program cannot be started (ENOENT for a missing
// program), like Python's FileNotFoundError.
Result run(const std::vector<std::string>& argv, double timeout_sec, const Options& opts = {});

// A running child with one owner. Move-only; the destructor kills a child that is still
// running (SIGKILL) and reaps it. Never signals a pid it has already reaped.
class Child {
 public:
  Child() = default;
  // Throws std::system_error when the program cannot be started. Options::input, when
  // given, is handed to the child as an anonymous file on stdin (no pipe to keep fed).
  static Child spawn(const std::vector<std::string>& argv, const Options& opts = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Non-blocking: the exit code (as Result::exit_code) once it has ended, else nullopt.
  std::optional<int> poll();
  // Waits at most timeout_sec (< 0: no limit); nullopt when still running.
  std::optional<int> wait(double timeout_sec);
  // Signals the child (and its group when it leads one) unless already reaped.
  void signal(int sig);
  void terminate() { signal(15); }
  void kill() { signal(9); }
  // SIGTERM, wait up to grace_sec, then SIGKILL and reap. Returns the exit code.
  int stop(double grace_sec);
  // Gives up ownership without killing: the child keeps running and the caller takes
  // over reaping it. Unreaped, it stays a zombie after it exits for as long as this
  // process lives, whatever its session; spawn_detached starts a child nobody reaps.
  pid_t release();
  // Read ends of piped streams, owned by the Child (-1 when not piped).
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

 private:
  friend Result run(const std::vector<std::string>& argv, double timeout_sec, const Options& opts);
  // Takes ownership of a started child and of the read ends out_fd and err_fd.
  static Child spawn_adopt(pid_t pid, bool leads_group, int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool leads_group_ = false;
  int exit_code_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts argv in a session of its own (Options::new_session implied) and lets it run
// on unowned: a background thread of this process reaps it when it exits, so it never
// lingers as a zombie while this process lives, and init takes it over once this
// process has ended. Returns its pid, which must not be signalled after it may have
// ended (it can be reused). Stream::kPipe for out or err means /dev/null here, as
// nobody would read them. Throws std::system_error as spawn does.
pid_t spawn_detached(const std::vector<std::string>& argv, const Options& opts = {});

// Every program of the system calls this first, before any thread starts: a write to a
// pipe or socket whose reader has gone (SIGPIPE), or past the file-size limit
// (RLIMIT_FSIZE, SIGXFSZ), then fails with EPIPE or EFBIG, which the writer reports as it
// does a full disk, instead of ending the process. Children started here get both
// signals back at their default.
void ignore_write_signals();

// Locates a program on PATH as shutil.which does; nullopt when not found.
std::optional<std::string> which(const std::string& name);

}  // namespace ostrel::proc
