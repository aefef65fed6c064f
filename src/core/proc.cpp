#include "core/proc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/timeutil.hpp"

namespace ostrel::proc {
namespace {

constexpr const char* kDefaultPath = "/bin:/usr/bin";

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void close_fd(int* fd) {
  if (*fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
}

// waitpid that retries EINTR; returns the pid, 0 (WNOHANG, still running) or -1.
pid_t wait_pid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void sleep_sec(double s) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The child's environment: ours with the requested changes.
std::vector<std::string> child_env(const Options& opts) {
  std::vector<std::string> env = env::snapshot();
  auto drop = [&env](const std::string& name) {
    std::string prefix = name + "=";
    env.erase(std::remove_if(
                  env.begin(), env.end(),
                  [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
              env.end());
  };
  for (const auto& name : opts.env_unset) drop(name);
  for (const auto& [name, value] : opts.env_set) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// The program to execute: argv[0] itself when it names a path, else the first
// executable match on the child's PATH (as the child would search it).
std::string resolve_program(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return prog;
  std::string path = kDefaultPath;
  for (const auto& e : env)
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  int err = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = pathx::join(dir, prog);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  fsx::throw_os_error("exec", prog, err);
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    close_fd(&r);
    close_fd(&w);
  }
};

void make_pipe(Pipe* p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  p->r = fds[0];
  p->w = fds[1];
}

// An anonymous file holding the whole input, so a child that writes before it reads
// can never deadlock against us.
int input_file(const std::string& data) {
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "ostrel-input", MFD_CLOEXEC));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  try {
    fsx::write_all(fd, data, "child input");
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "lseek");
  }
  return fd;
}

// What a child gets between its start and exec, described once for both ways of
// starting it.
struct ChildSetup {
  static constexpr int kNull = -2;  // /dev/null
  static constexpr int kKeep = -1;  // the parent's own descriptor
  // For descriptors 0, 1 and 2: kNull, kKeep or a descriptor to put there.
  int src[3] = {kNull, kNull, kNull};
  const char* cwd = nullptr;
  bool new_session = false;
  bool new_group = false;
  sigset_t defaults;  // signals set back to their default action
};

// A started child's pid, or the errno of a start (or exec) that failed.
struct Started {
  pid_t pid = -1;
  int err = 0;
};

Started posix_start(const char* program, const ChildSetup& setup, char* const argv[],
                    char* const envp[]) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  for (int fd = 0; fd < 3; ++fd) {
    const int src = setup.src[fd];
    if (src == ChildSetup::kNull) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (src >= 0) {
      posix_spawn_file_actions_adddup2(&fa, src, fd);
    }
  }
  if (setup.cwd) posix_spawn_file_actions_addchdir_np(&fa, setup.cwd);
  // Descriptors opened without O_CLOEXEC by anyone in this process stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &setup.defaults);
  if (setup.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (setup.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  Started started;
  // glibc's posix_spawn reports a failed chdir or exec in the child as its result.
  started.err = ::posix_spawn(&started.pid, program, &fa, &attr, argv, envp);
  return started;
}

#if defined(__linux__)
// The forked child up to exec: async-signal-safe calls only. A failure is reported as
// errno on report_fd (close-on-exec, so exec closes it unwritten).
[[noreturn]] void exec_in_child(const char* program, const ChildSetup& setup, char* const argv[],
                                char* const envp[], pid_t parent, int report_fd) {
  auto fail = [report_fd](int err) {
    [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent ended before the signal was armed: nobody would ever send it.
  if (::getppid() != parent) ::_exit(127);
  // The parent's handlers must not run here once signals are unblocked below.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool caught = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
    if (!caught && !sigismember(&setup.defaults, sig)) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  if (setup.new_session && ::setsid() < 0) fail(errno);
  if (setup.new_group && ::setpgid(0, 0) != 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd) {
    int src = setup.src[fd];
    if (src == ChildSetup::kKeep) continue;
    if (src == fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
      continue;
    }
    const bool opened = src == ChildSetup::kNull;
    if (opened) {
      src = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (src < 0) fail(errno);
      if (src == fd) continue;
    }
    if (::dup2(src, fd) < 0) fail(errno);
    if (opened) ::close(src);
  }
  if (setup.cwd && ::chdir(setup.cwd) != 0) fail(errno);
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);  // not reached
}

// Starts and execs, telling a failed exec from a started program through a pipe.
// REQUIRES: called on the Keeper thread, whose end the child's death signal follows.
Started fork_start(const char* program, const ChildSetup& setup, char* const argv[],
                   char* const envp[]) {
  Started started;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    started.err = errno;
    return started;
  }
  const pid_t parent = ::getpid();
  // vfork, not fork: a fork write-protects every page of a large server, and its threads
  // then fault on the first write to each page after the child has exec'd. The child
  // runs on this thread's stack until exec and touches nothing else.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_in_child(program, setup, argv, envp, parent, report[1]);
  const int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    started.err = fork_err;
    return started;
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    wait_pid(pid, &status, 0);
    started.err = child_err != 0 ? child_err : ECHILD;
    return started;
  }
  started.pid = pid;
  return started;
}

// The one thread that starts die-with-parent children: the kernel sends a child its
// death signal when the thread that forked it ends, so that thread lives as long as the
// process. Never destroyed (exit handlers must not wait for it), and it blocks every
// signal so none is handled on it.
class Keeper {
 public:
  static Keeper& get() {
    static Keeper* keeper = new Keeper;
    return *keeper;
  }

  // Runs job on the keeper thread and waits for it. Throws std::system_error when the
  // thread cannot be started.
  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    std::future<void> done = task.get_future();
    {
      std::lock_guard lk(mu_);
      if (!started_) start();
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();
  }

 private:
  // REQUIRES: mu_ held.
  void start() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread inherits the mask
    try {
      std::thread([this] { loop(); }).detach();
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    started_ = true;
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();  // a job's exception goes to its caller through the future
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;  // Guarded by mu_
  bool started_ = false;                         // Guarded by mu_
};
#endif

struct Spawned {
  pid_t pid = -1;
  int in_w = -1;  // write end of a stdin pipe (run() with input)
  int out_r = -1;
  int err_r = -1;
};

// Starts the child. stdin_pipe: give the child a pipe on stdin (its write end returned)
// instead of a file holding opts.input.
Spawned spawn_child(const std::vector<std::string>& argv, const Options& opts, bool stdin_pipe) {
  if (argv.empty() || argv[0].empty()) fsx::throw_os_error("exec", "", ENOENT);
  std::vector<std::string> env = child_env(opts);
  std::string program = resolve_program(argv[0], env);

  Pipe in, out, err;
  int in_file = -1;
  struct InFileGuard {
    int* fd;
    ~InFileGuard() { close_fd(fd); }
  } in_guard{&in_file};
  if (opts.input) {
    if (stdin_pipe) {
      make_pipe(&in);
    } else {
      in_file = input_file(*opts.input);
    }
  }
  if (opts.out == Stream::kPipe) make_pipe(&out);
  if (opts.err == Stream::kPipe) make_pipe(&err);

  ChildSetup setup;
  setup.src[0] = !opts.input ? ChildSetup::kNull : stdin_pipe ? in.r : in_file;
  auto stream = [](Stream st, int pipe_w) {
    if (st == Stream::kNull) return ChildSetup::kNull;
    return st == Stream::kPipe ? pipe_w : ChildSetup::kKeep;
  };
  setup.src[1] = stream(opts.out, out.w);
  setup.src[2] = stream(opts.err, err.w);
  if (!opts.cwd.empty()) setup.cwd = opts.cwd.c_str();
  setup.new_session = opts.new_session;
  setup.new_group = !opts.new_session && opts.new_group;
  // Every signal, not only those this process ignores on purpose: what the shell that
  // started us ignored (SIGQUIT for a background job) must not stay ignored in a child.
  sigfillset(&setup.defaults);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  Started started;
#if defined(__linux__)
  if (opts.die_with_parent) {
    Keeper::get().run(
        [&] { started = fork_start(program.c_str(), setup, cargv.data(), cenv.data()); });
  } else {
    started = posix_start(program.c_str(), setup, cargv.data(), cenv.data());
  }
#else
  started = posix_start(program.c_str(), setup, cargv.data(), cenv.data());
#endif
  if (started.err != 0) fsx::throw_os_error("exec", argv[0], started.err);
  const pid_t pid = started.pid;

  Spawned s;
  s.pid = pid;
  std::swap(s.in_w, in.w);
  std::swap(s.out_r, out.r);
  std::swap(s.err_r, err.r);
  return s;
}

void signal_pid(pid_t pid, bool group, int sig) {
  if (pid <= 0) return;
  if (group && ::kill(-pid, sig) == 0) return;
  ::kill(pid, sig);
}

// Writes to a pipe without dying of SIGPIPE when the reader has gone.
ssize_t write_nosigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, p, n);
  int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

}  // namespace

void ignore_write_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

Result run(const std::vector<std::string>& argv, double timeout_sec, const Options& opts) {
  Spawned s = spawn_child(argv, opts, /*stdin_pipe=*/true);
  // Kills and reaps the child whatever happens below.
  Child owner = Child::spawn_adopt(s.pid, opts.new_session || opts.new_group, -1, -1);
  Result res;
  const bool limited = timeout_sec > 0;
  const double deadline = limited ? timeutil::monotonic() + timeout_sec : 0;
  std::string_view input = opts.input ? std::string_view(*opts.input) : std::string_view();
  size_t in_off = 0;
  if (s.in_w >= 0) {
    ::fcntl(s.in_w, F_SETFL, ::fcntl(s.in_w, F_GETFL) | O_NONBLOCK);
    if (input.empty()) close_fd(&s.in_w);
  }
  struct Closer {
    Spawned* s;
    ~Closer() {
      close_fd(&s->in_w);
      close_fd(&s->out_r);
      close_fd(&s->err_r);
    }
  } closer{&s};

  char buf[1 << 16];
  while (s.in_w >= 0 || s.out_r >= 0 || s.err_r >= 0) {
    struct pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (s.in_w >= 0) {
      idx_in = n;
      fds[n++] = {s.in_w, POLLOUT, 0};
    }
    if (s.out_r >= 0) {
      idx_out = n;
      fds[n++] = {s.out_r, POLLIN, 0};
    }
    if (s.err_r >= 0) {
      idx_err = n;
      fds[n++] = {s.err_r, POLLIN, 0};
    }
    int wait_ms = -1;
    if (limited) {
      double left = deadline - timeutil::monotonic();
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::ceil(left * 1000));
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (pr == 0) continue;
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write_nosigpipe(s.in_w, input.data() + in_off,
                                  std::min<size_t>(input.size() - in_off, 1 << 16));
      if (w > 0) in_off += static_cast<size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || in_off >= input.size()) close_fd(&s.in_w);
    }
    auto drain = [&buf](int* fd, std::string* into, short revents) {
      if (!revents) return;
      ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r > 0) {
        into->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    };
    if (idx_out >= 0) drain(&s.out_r, &res.out, fds[idx_out].revents);
    if (idx_err >= 0) drain(&s.err_r, &res.err, fds[idx_err].revents);
  }
  if (!res.timed_out) {
    double left = limited ? deadline - timeutil::monotonic() : -1;
    if (limited && left <= 0) left = 0;
    auto code = owner.wait(limited ? left : -1);
    if (code) {
      res.exit_code = *code;
      return res;
    }
    res.timed_out = true;
  }
  owner.kill();
  res.exit_code = *owner.wait(-1);
  return res;
}

Child Child::spawn(const std::vector<std::string>& argv, const Options& opts) {
  Spawned s = spawn_child(argv, opts, /*stdin_pipe=*/false);
  return spawn_adopt(s.pid, opts.new_session || opts.new_group, s.out_r, s.err_r);
}

Child Child::spawn_adopt(pid_t pid, bool leads_group, int out_fd, int err_fd) {
  Child c;
  c.pid_ = pid;
  c.leads_group_ = leads_group;
  c.out_fd_ = out_fd;
  c.err_fd_ = err_fd;
  return c;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    signal_pid(pid_, leads_group_, SIGKILL);
    int status = 0;
    wait_pid(pid_, &status, 0);
  }
  close_fd(&out_fd_);
  close_fd(&err_fd_);
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      reaped_(o.reaped_),
      leads_group_(o.leads_group_),
      exit_code_(o.exit_code_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_) {
  o.pid_ = -1;
  o.out_fd_ = -1;
  o.err_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));  // kills and reaps what we held
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    leads_group_ = o.leads_group_;
    exit_code_ = o.exit_code_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    o.pid_ = -1;
    o.out_fd_ = -1;
    o.err_fd_ = -1;
  }
  return *this;
}

std::optional<int> Child::poll() {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t r = wait_pid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_code_ = exit_code_of(status);
    return exit_code_;
  }
  if (r < 0 && errno == ECHILD) {
    // Someone else reaped it (a SIGCHLD handler set to ignore); never signal it again.
    reaped_ = true;
    return exit_code_;
  }
  return std::nullopt;
}

std::optional<int> Child::wait(double timeout_sec) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return exit_code_;
  if (timeout_sec < 0) {
    int status = 0;
    pid_t r = wait_pid(pid_, &status, 0);
    reaped_ = true;
    if (r == pid_) exit_code_ = exit_code_of(status);
    return exit_code_;
  }
  const double deadline = timeutil::monotonic() + timeout_sec;
  // A pidfd lets poll() sleep until the exit; without one, poll waitpid.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  double nap = 0.001;
  for (;;) {
    if (auto code = poll()) {
      if (pidfd >= 0) ::close(pidfd);
      return code;
    }
    double left = deadline - timeutil::monotonic();
    if (left <= 0) break;
    if (pidfd >= 0) {
      struct pollfd pfd = {pidfd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::ceil(std::min(left, 1.0) * 1000)));
    } else {
      sleep_sec(std::min(nap, left));
      nap = std::min(nap * 2, 0.05);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

void Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return;
  signal_pid(pid_, leads_group_, sig);
}

int Child::stop(double grace_sec) {
  if (pid_ <= 0) return exit_code_;
  if (reaped_) return exit_code_;
  signal(SIGTERM);
  if (auto code = wait(grace_sec)) return *code;
  signal(SIGKILL);
  return *wait(-1);
}

pid_t spawn_detached(const std::vector<std::string>& argv, const Options& opts) {
  Options detached = opts;
  detached.new_session = true;
  if (detached.out == Stream::kPipe) detached.out = Stream::kNull;
  if (detached.err == Stream::kPipe) detached.err = Stream::kNull;
  Child child = Child::spawn(argv, detached);
  // One small thread per detached child: it sleeps in waitpid until the child exits.
  // Should the thread not start, the child is killed and reaped with the exception.
  std::thread([pid = child.pid()] {
    int status = 0;
    wait_pid(pid, &status, 0);
  }).detach();
  return child.release();
}

pid_t Child::release() {
  pid_t p = reaped_ ? -1 : pid_;
  pid_ = -1;
  return p;
}

std::optional<std::string> which(const std::string& name) {
  auto usable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && ::access(p.c_str(), F_OK | X_OK) == 0 &&
           !S_ISDIR(st.st_mode);
  };
  if (!pathx::dirname(name).empty()) {
    if (usable(name)) return name;
    return std::nullopt;
  }
  auto path_env = env::get("PATH");
  std::string path;
  if (path_env) {
    path = *path_env;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      std::string buf(n, '\0');
      ::confstr(_CS_PATH, buf.data(), n);
      buf.resize(n - 1);
      path = buf;
    }
    if (path.empty()) path = kDefaultPath;
  }
  if (path.empty()) return std::nullopt;
  std::vector<std::string> seen;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::find(seen.begin(), seen.end(), dir) == seen.end()) {
      seen.push_back(dir);
      std::string cand = pathx::join(dir, name);
      if (usable(cand)) return cand;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace ostrel::proc
