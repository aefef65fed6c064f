/*
 * Tests the process-group helpers along two paths. The first uses real POSIX calls on forked
 * children; every wait is bounded by wait_status, so a child that hangs is killed instead of
 * stalling the run. The second drives the win functions through FakeKernel, which scripts what
 * each kernel call returns and records the calls made and the handles closed. pid_alive is checked
 * for how it converts JSON values to a pid, including overflow. kill_group is checked against a
 * live group and against a process that does not lead its group. On the fake kernel, kill_group
 * acts only on a JobState that an earlier successful become_group_leader filled in.
 */
#include "platform/jobtree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace ostrel::jobtree {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for a child of this process to end; its wait status, or -1.
int wait_status(pid_t pid) {
  // The 20-second bound keeps a child that never ends from hanging the run; on expiry the child is
  // killed and reaped, and -1 makes the caller's checks fail.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // A negative result means there is no such child to wait for, for example one already reaped;
    // -1 is returned without waiting out the bound.
    if (r < 0) return -1;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// -1 is wait_status's failure marker rather than a real status, so it is ruled out before the W
// macros read the value.
bool killed_by_sigkill(int status) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A child that sleeps until it is killed.
pid_t spawn_sleeper() {
  // The child never leaves the pause loop; only a signal ends it. If fork fails, the parent gets a
  // negative pid, which callers assert against.
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// Each case pairs a JSON value with the expected answer; only values that convert to this
// process's own positive pid report true.
TEST(JobtreeTest, PidAliveConvertsLikeInt) {
  const int64_t self = ::getpid();
  struct Case {
    Json pid;
    bool want;
  } cases[] = {
      {self, true},
      {std::to_string(self), true},               // text holding the number
      {" " + std::to_string(self) + "\n", true},  // int() strips white space
      {static_cast<double>(self) + 0.75, true},   // a float is cut toward zero
      {0, false},
      {-1, false},
      {"-5", false},
      {"abc", false},
      {"", false},
      {"12.5", false},
      {"1__2", false},
      {nullptr, false},
      {Json::array({self}), false},
      {std::nan(""), false},
      {false, false},
  };
  // The dumped value in the message names the failing case.
  for (const Case& c : cases) EXPECT_EQ(pid_alive(c.pid), c.want) << c.pid.dump();
  EXPECT_TRUE(pid_alive(::getpid()));
  // A number past the pid range must raise overflow_error rather than answer false, while the
  // equally long negative text at the next check just answers false.
  EXPECT_THROW(pid_alive(INT64_MAX), std::overflow_error);
  EXPECT_THROW(pid_alive(Json("99999999999999999999999")), std::overflow_error);
  EXPECT_FALSE(pid_alive(Json("-99999999999999999999999")));
}

TEST(JobtreeTest, PidAliveFollowsARealChild) {
  pid_t child = spawn_sleeper();
  ASSERT_GT(child, 0);
  // The pid is checked both as a number and as text, while the child is known to be running.
  EXPECT_TRUE(pid_alive(child));
  EXPECT_TRUE(pid_alive(std::to_string(child)));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(killed_by_sigkill(wait_status(child)));
  // The check comes after wait_status has reaped the child, so the pid no longer names any process
  // of ours.
  EXPECT_FALSE(pid_alive(child));
}

TEST(JobtreeTest, GroupLeaderKillsItsWholeGroup) {
  // Orphaned grandchildren come back to this process, so their end can be observed.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The pipe carries the leader's report to the parent before the leader's group is killed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::close(fds[0]);
    // Slots 0 and 1 hold the grandchildren's pids and slot 2 the leader's group id.
    pid_t report[3] = {0, 0, 0};
    // Exit codes 2 and 3 mark setup failures, so they show as a failed status check instead of
    // SIGKILL.
    if (!become_group_leader() || ::getpgrp() != ::getpid()) ::_exit(2);
    report[0] = spawn_sleeper();
    report[1] = spawn_sleeper();
    report[2] = ::getpgrp();
    // The report must be written before kill_group, since kill_group ends the leader too.
    if (::write(fds[1], report, sizeof report) != sizeof report) ::_exit(3);
    kill_group();
    ::_exit(4);  // not reached: the group includes the caller
  }
  ::close(fds[1]);
  pid_t report[3] = {0, 0, 0};
  // If the leader failed before writing, read returns short and the assertion below prints the
  // leader's exit status.
  ssize_t got = ::read(fds[0], report, sizeof report);
  ::close(fds[0]);
  int status = wait_status(leader);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report)) << "leader status " << status;
  // A group leader's group id equals its own pid.
  EXPECT_EQ(report[2], leader);
  EXPECT_TRUE(killed_by_sigkill(status)) << status;
  for (pid_t gc : {report[0], report[1]}) {
    // These grandchildren can be waited for here only because this process was made a subreaper.
    EXPECT_TRUE(killed_by_sigkill(wait_status(gc))) << gc;
    EXPECT_FALSE(pid_alive(gc));
  }
}

TEST(JobtreeTest, KillGroupKillsNothingUnlessThisProcessLeads) {
  // A child in this test program's group: killing that group would end the test run.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sits in the test program's group without leading it, so kill_group must refuse; exit
  // code 0 means it returned false.
  if (child == 0) ::_exit(kill_group() ? 1 : 0);
  int status = wait_status(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- The Windows branch, against a scripted kernel -----------------------------

class FakeKernel : public win::Kernel {
 public:
  // Script
  win::Handle open_result = reinterpret_cast<win::Handle>(0x10);
  // Reported through last_error only when open_result is null.
  uint32_t open_error = 0;
  // STILL_ACTIVE makes the process look running; any other value looks exited.
  std::optional<uint32_t> exit_code = STILL_ACTIVE;  // nullopt: the call fails
  bool throw_in_exit_code = false;
  std::optional<int32_t> in_job = 0;  // nullopt: the probe fails
  win::Handle job_result = reinterpret_cast<win::Handle>(0x20);
  bool set_info_ok = true;
  bool assign_ok = true;
  // Reported through last_error only when assign_ok is false.
  uint32_t assign_error = 5;
  bool terminate_ok = true;
  // Record
  std::vector<std::string> calls;
  // Every handle passed to CloseHandle, in order, so tests can check both leaks and double closes.
  std::vector<win::Handle> closed;
  // Copied from the record passed to SetInformationJobObject; info_size stays 0 until that call
  // happens.
  uint32_t limit_flags = 0;
  uint32_t info_size = 0;
  int info_class = 0;

  win::Handle OpenProcess(uint32_t access, bool, uint32_t pid) override {
    calls.push_back("OpenProcess " + std::to_string(access) + " " + std::to_string(pid));
    // Like a per-thread last error, err_ changes only on calls that set it, here and in
    // AssignProcessToJobObject.
    err_ = open_result ? 0 : open_error;
    return open_result;
  }
  bool GetExitCodeProcess(win::Handle, uint32_t* code) override {
    calls.push_back("GetExitCodeProcess");
    if (throw_in_exit_code) throw std::runtime_error("boom");
    if (!exit_code) return false;
    *code = *exit_code;
    return true;
  }
  bool CloseHandle(win::Handle h) override {
    closed.push_back(h);
    return true;
  }
  // Not recorded in calls, so the first recorded call stays OpenProcess.
  win::Handle GetCurrentProcess() override { return reinterpret_cast<win::Handle>(-1); }
  bool IsProcessInJob(win::Handle, win::Handle, int32_t* result) override {
    if (!in_job) return false;
    *result = *in_job;
    return true;
  }
  win::Handle CreateJobObjectW() override {
    calls.push_back("CreateJobObjectW");
    return job_result;
  }
  bool SetInformationJobObject(win::Handle, int cls, const void* info, uint32_t size) override {
    info_class = cls;
    info_size = size;
    limit_flags = static_cast<const win::ExtendedLimits*>(info)->BasicLimitInformation.LimitFlags;
    return set_info_ok;
  }
  bool AssignProcessToJobObject(win::Handle, win::Handle) override {
    calls.push_back("AssignProcessToJobObject");
    err_ = assign_ok ? 0 : assign_error;
    return assign_ok;
  }
  bool TerminateJobObject(win::Handle job, uint32_t code) override {
    calls.push_back("TerminateJobObject " + std::to_string(reinterpret_cast<uintptr_t>(job)) + " " +
                    std::to_string(code));
    return terminate_ok;
  }
  uint32_t last_error() override { return err_; }

 private:
  uint32_t err_ = 0;
};

// The closes column expects one close whenever OpenProcess returned a handle, even when reading
// the exit code throws, and none when it failed. Error 5 keeps the pid counted alive, while error
// 87 counts it gone.
TEST(JobtreeWindowsTest, PidAlive) {
  struct Case {
    const char* what;
    std::function<void(FakeKernel&)> setup;
    int64_t pid;
    bool want;
    size_t closes;
  } cases[] = {
      {"running", [](FakeKernel&) {}, 1234, true, 1},
      {"exited", [](FakeKernel& k) { k.exit_code = 0; }, 1234, false, 1},
      {"exit code unreadable", [](FakeKernel& k) { k.exit_code.reset(); }, 1234, true, 1},
      {"error while reading", [](FakeKernel& k) { k.throw_in_exit_code = true; }, 1234, true, 1},
      {"access denied",
       [](FakeKernel& k) {
         k.open_result = nullptr;
         k.open_error = 5;
       },
       4, true, 0},
      {"no such process",
       [](FakeKernel& k) {
         k.open_result = nullptr;
         k.open_error = 87;
       },
       9, false, 0},
  };
  for (const Case& c : cases) {
    FakeKernel k;
    c.setup(k);
    EXPECT_EQ(win::pid_alive(k, c.pid), c.want) << c.what;
    EXPECT_EQ(k.closed.size(), c.closes) << c.what;
    ASSERT_FALSE(k.calls.empty()) << c.what;
    EXPECT_EQ(k.calls[0], "OpenProcess 4096 " + std::to_string(c.pid)) << c.what;
  }
  // Pids of zero or below are rejected before any kernel call.
  for (int64_t pid : {0, -3}) {
    FakeKernel k;
    EXPECT_FALSE(win::pid_alive(k, pid));
    EXPECT_TRUE(k.calls.empty());
  }
}

// The variable counts as enabled when unset, empty or "0"; any other text disables the job after
// the probe line is logged. A failed probe logs nothing yet still succeeds. When the job cannot be
// set up, the handle is closed if it was created.
TEST(JobtreeWindowsTest, BecomeGroupLeader) {
  const std::string probe_false = "jobtree: inherited an existing job = False";
  const std::string probe_true = "jobtree: inherited an existing job = True";
  const std::string disabled =
      "jobtree: DISABLED via OSTREL_NO_JOBTREE \xe2\x80\x94 no job created";
  const std::string assign_failed =
      "jobtree: AssignProcessToJobObject failed (err=5); helper cleanup falls back to explicit "
      "kills";
  struct Case {
    const char* what;
    std::optional<std::string> no_jobtree;
    std::function<void(FakeKernel&)> setup;
    bool want;
    std::vector<std::string> lines;
    bool job_closed;
  } cases[] = {
      {"unset", std::nullopt, [](FakeKernel&) {}, true, {probe_false}, false},
      {"empty", "", [](FakeKernel&) {}, true, {probe_false}, false},
      {"zero", "0", [](FakeKernel&) {}, true, {probe_false}, false},
      {"one", "1", [](FakeKernel&) {}, false, {probe_false, disabled}, false},
      {"any other text", "false", [](FakeKernel&) {}, false, {probe_false, disabled}, false},
      {"already in a job",
       std::nullopt,
       [](FakeKernel& k) { k.in_job = 1; },
       true,
       {probe_true},
       false},
      {"probe fails", std::nullopt, [](FakeKernel& k) { k.in_job.reset(); }, true, {}, false},
      {"no job handle",
       std::nullopt,
       [](FakeKernel& k) { k.job_result = nullptr; },
       false,
       {probe_false},
       false},
      {"limits refused",
       std::nullopt,
       [](FakeKernel& k) { k.set_info_ok = false; },
       false,
       {probe_false},
       true},
      {"assign refused",
       std::nullopt,
       [](FakeKernel& k) { k.assign_ok = false; },
       false,
       {probe_false, assign_failed},
       true},
  };
  for (const Case& c : cases) {
    FakeKernel k;
    c.setup(k);
    win::JobState state;
    std::vector<std::string> lines;
    bool got = win::become_group_leader(
        k, state, [&](const std::string& l) { lines.push_back(l); }, c.no_jobtree);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
    // state.job is set only on success; every failure leaves it null.
    EXPECT_EQ(state.job, c.want ? k.job_result : nullptr) << c.what;
    EXPECT_EQ(k.closed == std::vector<win::Handle>{k.job_result}, c.job_closed) << c.what;
    // The limit record is checked only in cases that reached SetInformationJobObject.
    if (k.info_size) {
      EXPECT_EQ(k.limit_flags, 0x2800u) << c.what;
      EXPECT_EQ(k.info_class, 9) << c.what;
      EXPECT_EQ(k.info_size, sizeof(win::ExtendedLimits)) << c.what;
    }
  }
  // Without a log nothing is reported and the job is still made.
  FakeKernel k;
  win::JobState state;
  EXPECT_TRUE(win::become_group_leader(k, state, nullptr, std::nullopt));
}

// Without a job, kill_group returns false and makes no kernel call; once the job exists, the
// result follows TerminateJobObject.
TEST(JobtreeWindowsTest, KillGroupNeedsTheJob) {
  FakeKernel k;
  win::JobState state;
  EXPECT_FALSE(win::kill_group(k, state));
  EXPECT_TRUE(k.calls.empty());  // nothing terminated

  ASSERT_TRUE(win::become_group_leader(k, state, nullptr, std::nullopt));
  EXPECT_TRUE(win::kill_group(k, state));
  // The scripted job handle 0x20 prints as 32, and the group is ended with exit code 1.
  EXPECT_EQ(k.calls.back(), "TerminateJobObject 32 1");
  k.terminate_ok = false;
  EXPECT_FALSE(win::kill_group(k, state));
}

TEST(JobtreeWindowsTest, LimitRecordHasThePublishedLayout) {
  // The size is pinned only on 64-bit builds; other pointer widths are not checked.
  if (sizeof(void*) == 8) {
    EXPECT_EQ(sizeof(win::ExtendedLimits), 144u);
  }
}

}  // namespace
}  // namespace ostrel::jobtree
