#include "core/proc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "core/timeutil.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::proc {
namespace {

using ostrel::testing::TempDir;

Result sh(const std::string& script, double timeout = 30, Options opts = {}) {
  return run({"/bin/sh", "-c", script}, timeout, opts);
}

// Reads from fd until a newline or EOF, waiting at most 10 s in all.
std::string read_line(int fd) {
  std::string out;
  double deadline = timeutil::monotonic() + 10;
  char c;
  while (timeutil::monotonic() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    out.push_back(c);
  }
  return out;
}

// Fields 5 and 6 of /proc/<pid>/stat: process group and session.
std::pair<long, long> group_and_session(const std::string& stat) {
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid, pgrp, session;
  in >> state >> ppid >> pgrp >> session;
  return {pgrp, session};
}

// True once pid is gone or a zombie, polled for at most 10 s.
bool gone_soon(pid_t pid) {
  double deadline = timeutil::monotonic() + 10;
  while (timeutil::monotonic() < deadline) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(f, s)) return true;
    if (s.substr(s.rfind(')') + 2, 1) == "Z") return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ProcRun, CapturesOutputAndExitStatus) {
  struct {
    const char* script;
    Stream err;
    int code;
    std::string out;
    const char* err_text;
  } cases[] = {
      {"echo hi; echo oops >&2", Stream::kPipe, 0, "hi\n", "oops\n"},
      {"printf 'a\\0b'; exit 3", Stream::kPipe, 3, std::string("a\0b", 3), ""},
      {"echo dropped >&2", Stream::kNull, 0, "", ""},
      {"echo x; kill -TERM $$", Stream::kPipe, -SIGTERM, "x\n", ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.err = c.err;
    Result r = sh(c.script, 30, o);
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err_text) << c.script;
  }
  Options discard;
  discard.out = Stream::kNull;
  EXPECT_EQ(sh("echo gone", 30, discard).out, "");
}

TEST(ProcRun, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  Options o;
  o.err = Stream::kPipe;
  Result r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo done >&2", 60, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000005u);

  std::string input;
  for (int i = 0; input.size() < 4000000; ++i) input += std::to_string(i) + "\n";
  Options in;
  in.input = input;
  Result echo = run({"cat"}, 60, in);
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.out, input);

  // A child that never reads its input still ends normally.
  Options ignored;
  ignored.input = input;
  EXPECT_EQ(sh("exit 0", 60, ignored).exit_code, 0);
}

TEST(ProcRun, TimeoutKillsAndReaps) {
  double start = timeutil::monotonic();
  Result r = sh("echo started; exec sleep 60", 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(timeutil::monotonic() - start, 30);  // far below the sleep; not a timing check

  // A grandchild that keeps the output pipe open does not hold run() past its limit,
  // and in its own group it dies with the child.
  Options group;
  group.new_group = true;
  Result g = sh("sleep 60 & echo $!; wait", 0.3, group);
  EXPECT_TRUE(g.timed_out);
  ASSERT_FALSE(g.out.empty());
  EXPECT_TRUE(gone_soon(static_cast<pid_t>(std::stol(g.out))));

  // No children are left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcRun, StartFailuresThrowSystemError) {
  TempDir dir;
  ostrel::testing::write_all(dir.file("not-exec"), "#!/bin/sh\n");
  struct {
    std::vector<std::string> argv;
    std::string cwd;
    int err;
  } cases[] = {
      {{"ostrel-no-such-program-xyz"}, "", ENOENT},
      {{dir.file("missing")}, "", ENOENT},
      {{dir.file("not-exec")}, "", EACCES},
      {{"true"}, dir.file("no-such-dir"), ENOENT},
      {{}, "", ENOENT},
  };
  for (const auto& c : cases) {
    Options o;
    o.cwd = c.cwd;
    try {
      run(c.argv, 10, o);
      ADD_FAILURE() << "started: " << (c.argv.empty() ? "" : c.argv[0]);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.err) << e.what();
    }
    EXPECT_THROW(Child::spawn(c.argv, o), std::system_error);
  }
}

TEST(ProcRun, ChildSeesOnlyStandardDescriptorsAndNullStdin) {
  // A descriptor this process leaks without O_CLOEXEC.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int leaked_high = ::fcntl(leaked, F_DUPFD, 100);
  ASSERT_GE(leaked_high, 100);
  Result r = sh("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(leaked);
  ::close(leaked_high);
  EXPECT_EQ(r.out, "0\n1\n2\n/dev/null\n");
}

TEST(ProcRun, EnvironmentCwdAndPathLookup) {
  TempDir dir;
  std::string tool = dir.file("ostrel-hello");
  ostrel::testing::write_all(tool, "#!/bin/sh\necho hello from tool\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);

  env::set("OSTREL_PROC_TEST_DROP", "present");
  Options o;
  o.env_set = {{"OSTREL_PROC_TEST_A", "a b"}, {"PATH", dir.path() + ":/usr/bin:/bin"}};
  o.env_unset = {"OSTREL_PROC_TEST_DROP"};
  o.cwd = dir.path();
  Result r = sh(
      "echo \"$OSTREL_PROC_TEST_A|${OSTREL_PROC_TEST_DROP-unset}|$(pwd -P)\"; ostrel-hello", 30, o);
  env::unset("OSTREL_PROC_TEST_DROP");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|unset|" + pathx::realpath(dir.path()) + "\nhello from tool\n");

  // The program itself is looked up on the child's PATH.
  Options path_only;
  path_only.env_set = {{"PATH", dir.path()}};
  EXPECT_EQ(run({"ostrel-hello"}, 30, path_only).out, "hello from tool\n");
  EXPECT_THROW(run({"ostrel-hello"}, 30), std::system_error);
}

TEST(ProcRun, NewSessionAndNewGroup) {
  Options session;
  session.new_session = true;
  Result s = sh("cat /proc/$$/stat; echo; echo $$", 30, session);
  std::string pid_s = s.out.substr(s.out.rfind('\n', s.out.size() - 2) + 1);
  long pid = std::stol(pid_s);
  auto [pg, sid] = group_and_session(s.out);
  EXPECT_EQ(pg, pid);
  EXPECT_EQ(sid, pid);

  Options group;
  group.new_group = true;
  Result g = sh("cat /proc/$$/stat; echo; echo $$", 30, group);
  long gpid = std::stol(g.out.substr(g.out.rfind('\n', g.out.size() - 2) + 1));
  auto [gpg, gsid] = group_and_session(g.out);
  EXPECT_EQ(gpg, gpid);
  EXPECT_EQ(gsid, static_cast<long>(::getsid(0)));
}

TEST(ProcChild, PollWaitAndStop) {
  Options o;
  o.out = Stream::kPipe;
  Child c = Child::spawn({"/bin/sh", "-c", "echo ready; exec sleep 60"}, o);
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(read_line(c.stdout_fd()), "ready");
  EXPECT_FALSE(c.poll().has_value());
  EXPECT_FALSE(c.wait(0.05).has_value());
  EXPECT_EQ(c.stop(10), -SIGTERM);
  EXPECT_EQ(c.poll(), -SIGTERM);
  c.kill();  // already reaped: a no-op
  EXPECT_EQ(c.wait(-1), -SIGTERM);

  Child quick = Child::spawn({"/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(quick.wait(30), 7);
}

TEST(ProcChild, StopEscalatesToKillForTheWholeGroup) {
  Options o;
  o.out = Stream::kPipe;
  o.new_group = true;
  Child c = Child::spawn({"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"}, o);
  long grandchild = std::stol(read_line(c.stdout_fd()));
  EXPECT_EQ(c.stop(0.2), -SIGKILL);
  EXPECT_TRUE(gone_soon(static_cast<pid_t>(grandchild)));
}

TEST(ProcChild, DestructorKillsAndReapsAndMoveTransfersOwnership) {
  pid_t pid;
  {
    Child a = Child::spawn({"sleep", "60"});
    pid = a.pid();
    Child b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.pid(), pid);
    Child c;
    c = std::move(b);
    EXPECT_EQ(c.pid(), pid);
  }
  // Reaped: no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Assigning over a running child kills and reaps the old one.
  Child first = Child::spawn({"sleep", "60"});
  pid_t first_pid = first.pid();
  first = Child::spawn({"sleep", "60"});
  EXPECT_EQ(::waitpid(first_pid, nullptr, WNOHANG), -1);
  EXPECT_NE(first.pid(), first_pid);

  // release() hands the pid over untouched.
  Child r = Child::spawn({"sleep", "60"});
  pid_t rp = r.release();
  EXPECT_FALSE(r.valid());
  EXPECT_EQ(::kill(rp, 0), 0);
  ::kill(rp, SIGKILL);
  EXPECT_EQ(::waitpid(rp, nullptr, 0), rp);
}

TEST(ProcChild, InputAndOutputPipes) {
  Options o;
  o.input = std::string(300000, 'z') + "\nend\n";  // larger than a pipe buffer
  o.out = Stream::kPipe;
  o.err = Stream::kPipe;
  Child c = Child::spawn({"/bin/sh", "-c", "tail -n 1; echo e >&2"}, o);
  EXPECT_EQ(read_line(c.stdout_fd()), "end");
  EXPECT_EQ(read_line(c.stderr_fd()), "e");
  EXPECT_EQ(c.wait(30), 0);
}

// The process table's state letter of pid ('Z' for a zombie); 0 once it is gone.
char process_state(pid_t pid) {
  std::string stat;
  try {
    stat = ostrel::testing::read_all("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return 0;
  }
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

TEST(ProcDetached, RunsInItsOwnSessionAndLeavesNoZombie) {
  TempDir dir;
  const std::string done = dir.file("done");
  Options o;  // piped output is not kept for a detached child
  pid_t pid = spawn_detached({"/bin/sh", "-c", "sleep 0.3; echo out; touch '" + done + "'"}, o);
  EXPECT_EQ(::getsid(pid), pid);
  // Never our child to reap: the reaper owns it.
  const double deadline = timeutil::monotonic() + 20;
  while (process_state(pid) != 0 && timeutil::monotonic() < deadline) ::usleep(10000);
  EXPECT_EQ(process_state(pid), 0) << "still in the process table";
  EXPECT_TRUE(pathx::exists(done));

  EXPECT_THROW(spawn_detached({dir.file("missing")}, o), std::system_error);
}

// Children that die with this process are forked by a thread of their own: what they
// are given must not differ from what every other child gets.
TEST(ProcDieWithParent, ChildrenGetWhatEveryChildGets) {
  Options o;
  o.die_with_parent = true;
  o.err = Stream::kPipe;
  o.input = "fed in\n";
  Result r = sh("read line; echo \"$line\"; echo oops >&2; ls /proc/$$/fd; exit 3", 30, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "fed in\n0\n1\n2\n");
  EXPECT_EQ(r.err, "oops\n");

  Options plain;
  plain.die_with_parent = true;
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  const std::string seen = sh("ls /proc/$$/fd; readlink /proc/$$/fd/0", 30, plain).out;
  ::close(leaked);
  EXPECT_EQ(seen, "0\n1\n2\n/dev/null\n");

  Options session = plain;
  session.new_session = true;
  Result s = sh("echo $$; cat /proc/$$/stat", 30, session);
  const long pid = std::stol(s.out);
  EXPECT_EQ(group_and_session(s.out.substr(s.out.find('\n') + 1)), std::make_pair(pid, pid));

  TempDir dir;
  ostrel::testing::write_all(dir.file("not-exec"), "#!/bin/sh\n");
  struct {
    std::string program;
    std::string cwd;
    int err;
  } failures[] = {{dir.file("not-exec"), "", EACCES}, {"true", dir.file("no-such-dir"), ENOENT}};
  for (const auto& f : failures) {
    Options bad = plain;
    bad.cwd = f.cwd;
    try {
      Child::spawn({f.program}, bad);
      ADD_FAILURE() << "started: " << f.program;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), f.err) << e.what();
    }
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // failed starts left nothing to reap
}

// What the program's own signal state is at exec, read by the program itself: a shell
// reading its status from a child would show its own mask while it waits for that child.
TEST(ProcChild, StartsWithNoSignalBlockedOrIgnored) {
  // What a host may leave us: signals ignored (SIGQUIT for a background job), and one
  // blocked on this thread; the forking thread of die-with-parent children blocks every
  // signal.
  struct sigaction ignore {
  }, old_quit{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  for (bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "dies with parent" : "plain");
    Options o;
    o.die_with_parent = die_with_parent;
    Result r = run({"sed", "-n", "s/^Sig\\(Blk\\|Ign\\):\\t//p", "/proc/self/status"}, 30, o);
    const size_t split = r.out.find('\n');
    ASSERT_NE(split, std::string::npos) << r.out;
    EXPECT_EQ(std::stoull(r.out.substr(0, split), nullptr, 16), 0u) << "blocked: " << r.out;
    // The C library's own two signals (32 and 33) are its business.
    constexpr unsigned long long kLibc = 3ULL << 31;
    EXPECT_EQ(std::stoull(r.out.substr(split + 1), nullptr, 16) & ~kLibc, 0u)
        << "ignored: " << r.out;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST(ProcDieWithParent, ChildOutlivesTheThreadThatStartedIt) {
  Options o;
  o.die_with_parent = true;
  Child child;
  // The kernel ties the death signal to the forking thread: this one ends at once.
  std::thread([&] { child = Child::spawn({"sleep", "60"}, o); }).join();
  ASSERT_TRUE(child.valid());
  EXPECT_FALSE(child.wait(0.5).has_value()) << "killed when its starting thread ended";
  EXPECT_EQ(child.stop(10), -SIGTERM);
}

// A big server starts its model servers this way: starting one must not leave this
// process's pages write-protected, or its threads fault once per page written after.
TEST(ProcDieWithParent, StartingAChildLeavesThisProcessWritable) {
  constexpr size_t kPages = 8192;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem =
      ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, kPages * page, MADV_NOHUGEPAGE);  // one fault per page, were there any
  auto* bytes = static_cast<volatile char*>(mem);
  auto write_all_pages = [&] {
    for (size_t i = 0; i < kPages; ++i) bytes[i * page] = static_cast<char>(i);
  };
  auto faults = [] {
    struct rusage u {};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
  };
  write_all_pages();
  Options o;
  o.die_with_parent = true;
  Child child = Child::spawn({"true"}, o);
  EXPECT_EQ(child.wait(30), 0);
  const long before = faults();
  write_all_pages();
  EXPECT_LT(faults() - before, static_cast<long>(kPages / 8));
  ::munmap(mem, kPages * page);
}

TEST(ProcWhich, FindsExecutablesOnPath) {
  TempDir dir;
  std::string tool = dir.file("ostrel-which-me");
  ostrel::testing::write_all(tool, "#!/bin/sh\n");
  ostrel::testing::write_all(dir.file("plain"), "x");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("adir").c_str(), 0755), 0);

  auto old = env::get("PATH");
  env::set("PATH", "/nonexistent:" + dir.path() + ":" + (old ? *old : "/usr/bin:/bin"));
  EXPECT_EQ(which("ostrel-which-me"), tool);
  EXPECT_FALSE(which("plain").has_value());  // not executable
  EXPECT_FALSE(which("adir").has_value());   // a directory
  EXPECT_FALSE(which("ostrel-nothing-here").has_value());
  EXPECT_TRUE(which("sh").has_value());
  EXPECT_EQ(which(tool), tool);  // a path is checked, not searched
  EXPECT_FALSE(which(dir.file("plain")).has_value());
  env::set("PATH", "");
  EXPECT_FALSE(which("sh").has_value());
  if (old) {
    env::set("PATH", *old);
  } else {
    env::unset("PATH");
  }
}

}  // namespace
}  // namespace ostrel::proc
