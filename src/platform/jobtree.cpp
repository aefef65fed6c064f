/*
 * Reduces a pid given as JSON to an int64 the way Python's int() would (to_pid, parse_int_text),
 * then tests liveness with kill(pid, 0) on POSIX or with the win:: logic on Windows. On Windows
 * each public entry point holds g_win_mu and passes the single Kernel32 binding and the shared
 * JobState to the win:: functions. Those functions are written against the Kernel interface, catch
 * every exception and answer with a fixed fallback. On POSIX, become_group_leader sets
 * g_became_leader, and kill_group refuses to act unless that flag is set and this process still
 * leads its group.
 */
#include "platform/jobtree.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ostrel::jobtree {

namespace {

// Result of Python's int() on a value: nullopt when it does not convert; `too_big`
// marks a positive value beyond int64.
struct PidValue {
  std::optional<int64_t> value;
  bool too_big = false;
};

// Decimal text as int() reads it. Past int64 a negative value is just some negative
// pid; a positive one is too big.
PidValue parse_int_text(std::string_view s) {
  // In-range text returns here. When only the saturated parse succeeds, just the sign of its
  // result is kept: a huge negative text becomes -1, which pid_alive_int reports as not alive, and
  // a huge positive one is marked too_big.
  if (std::optional<int64_t> v = text::py_int(s)) return {*v, false};
  const std::optional<int64_t> held = text::py_int_saturated(s);
  if (!held) return {};
  return *held < 0 ? PidValue{int64_t{-1}, false} : PidValue{std::nullopt, true};
}

PidValue to_pid(const Json& pid) {
  // Booleans are tested first, so true becomes 1 and false becomes 0; pid_alive_int then reports 0
  // as not alive.
  if (pid.is_boolean()) return {pid.get<bool>() ? 1 : 0, false};
  if (pid.is_number_unsigned()) {
    uint64_t u = pid.get<uint64_t>();
    // An unsigned value above INT64_MAX is marked too_big instead of being cast to a negative
    // number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {std::nullopt, true};
    return {static_cast<int64_t>(u), false};
  }
  if (pid.is_number_integer()) return {pid.get<int64_t>(), false};
  if (pid.is_number_float()) {
    double d = pid.get<double>();
    if (!std::isfinite(d)) return {};
    // trunc cuts toward zero as int() does: 12.9 becomes 12 and -0.5 becomes 0. The ±9.2e18 bounds
    // stay below 2^63 (about 9.223e18), so the cast that follows cannot overflow.
    d = std::trunc(d);
    if (d >= 9.2e18) return {std::nullopt, true};
    if (d <= -9.2e18) return {int64_t{-1}, false};
    return {static_cast<int64_t>(d), false};
  }
  if (pid.is_string()) return parse_int_text(pid.get_ref<const std::string&>());
  return {};
}

// An empty std::function would throw bad_function_call if called, so the log is called only when
// one was given.
void emit(const Log& log, const std::string& line) {
  if (log) log(line);
}

#ifdef _WIN32
// Each wrapper stores GetLastError() right after its own call, so last_error() describes the most
// recent call. GetCurrentProcess leaves err_ unchanged.
class Kernel32 final : public win::Kernel {
 public:
  win::Handle OpenProcess(uint32_t access, bool inherit, uint32_t pid) override {
    HANDLE h = ::OpenProcess(access, inherit ? TRUE : FALSE, pid);
    err_ = ::GetLastError();
    return h;
  }
  bool GetExitCodeProcess(win::Handle process, uint32_t* code) override {
    DWORD c = 0;
    BOOL ok = ::GetExitCodeProcess(static_cast<HANDLE>(process), &c);
    err_ = ::GetLastError();
    *code = c;
    return ok != 0;
  }
  bool CloseHandle(win::Handle h) override {
    BOOL ok = ::CloseHandle(static_cast<HANDLE>(h));
    err_ = ::GetLastError();
    return ok != 0;
  }
  win::Handle GetCurrentProcess() override { return ::GetCurrentProcess(); }
  bool IsProcessInJob(win::Handle process, win::Handle job, int32_t* result) override {
    BOOL in = FALSE;
    BOOL ok = ::IsProcessInJob(static_cast<HANDLE>(process), static_cast<HANDLE>(job), &in);
    err_ = ::GetLastError();
    *result = in;
    return ok != 0;
  }
  win::Handle CreateJobObjectW() override {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    err_ = ::GetLastError();
    return h;
  }
  bool SetInformationJobObject(win::Handle job, int info_class, const void* info,
                               uint32_t size) override {
    BOOL ok = ::SetInformationJobObject(static_cast<HANDLE>(job),
                                        static_cast<JOBOBJECTINFOCLASS>(info_class),
                                        const_cast<void*>(info), size);
    err_ = ::GetLastError();
    return ok != 0;
  }
  bool AssignProcessToJobObject(win::Handle job, win::Handle process) override {
    BOOL ok = ::AssignProcessToJobObject(static_cast<HANDLE>(job), static_cast<HANDLE>(process));
    err_ = ::GetLastError();
    return ok != 0;
  }
  bool TerminateJobObject(win::Handle job, uint32_t exit_code) override {
    BOOL ok = ::TerminateJobObject(static_cast<HANDLE>(job), exit_code);
    err_ = ::GetLastError();
    return ok != 0;
  }
  uint32_t last_error() override { return err_; }

 private:
  DWORD err_ = 0;
};

// The hand-written layout is passed by pointer to SetInformationJobObject, so the build fails if
// its size differs from the real structure.
static_assert(sizeof(win::ExtendedLimits) == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION));

// err_ is a single slot shared by all threads; the lock stops another thread's call from
// overwriting it between a call and its last_error().
std::mutex g_win_mu;
Kernel32 g_kernel;    // Guarded by g_win_mu
win::JobState g_job;  // Guarded by g_win_mu
#else
// Set once become_group_leader has made this process the leader of its group.
std::atomic<bool> g_became_leader{false};
#endif

}  // namespace

bool pid_alive_int(int64_t pid) {
  // Returning before any system call matters: kill(0, 0) and kill(-1, 0) address process groups,
  // not one process.
  if (pid <= 0) return false;
#ifdef _WIN32
  std::lock_guard<std::mutex> lock(g_win_mu);
  return win::pid_alive(g_kernel, pid);
#else
  // A larger value would be truncated by the cast to pid_t, so it throws instead.
  if (pid > static_cast<int64_t>(std::numeric_limits<pid_t>::max())) {
    throw std::overflow_error("pid_alive: process id too large");
  }
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: the process exists under another user.
  return errno == EPERM;
#endif
}

bool pid_alive(const Json& pid) {
  PidValue v = to_pid(pid);
  if (v.too_big) {
#ifdef _WIN32
    return true;  // the guard of the Windows branch turns any error into true
#else
    throw std::overflow_error("pid_alive: process id too large");
#endif
  }
  // A value that does not convert counts as not alive: null, an object, non-numeric text, NaN or
  // infinity.
  if (!v.value) return false;
  return pid_alive_int(*v.value);
}

bool become_group_leader(const Log& log) {
#ifdef _WIN32
  std::lock_guard<std::mutex> lock(g_win_mu);
  return win::become_group_leader(g_kernel, g_job, log, env::get("OSTREL_NO_JOBTREE"));
#else
  (void)log;
  // setpgid(0, 0) makes this process the leader of a new group whose id is its own pid. The flag
  // is set only when that succeeds.
  if (::setpgid(0, 0) != 0) return false;
  g_became_leader.store(true);
  return true;
#endif
}

bool kill_group() {
#ifdef _WIN32
  std::lock_guard<std::mutex> lock(g_win_mu);
  return win::kill_group(g_kernel, g_job);
#else
  // A group this process did not found may hold its parent's other children (a shell
  // pipeline, a test runner): never kill that.
  if (!g_became_leader.load() || ::getpgrp() != ::getpid()) return false;
  // The group includes this process, so the SIGKILL is sent to it as well.
  return ::killpg(::getpgrp(), SIGKILL) == 0;
#endif
}

namespace win {

bool pid_alive(Kernel& k, int64_t pid) {
  if (pid <= 0) return false;
  try {
    Handle h = k.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<uint32_t>(pid));
    // A process that cannot be opened counts as alive only when access is denied; any other
    // failure means there is no such process.
    if (!h) return k.last_error() == 5;  // access denied: it exists
    bool alive = true;
    try {
      uint32_t code = 0;
      // If GetExitCodeProcess fails, the process is assumed alive; otherwise it is alive only
      // while its code equals STILL_ACTIVE.
      alive = !k.GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
    } catch (...) {
      k.CloseHandle(h);
      throw;
    }
    k.CloseHandle(h);
    return alive;
  } catch (...) {
    return true;
  }
}

bool become_group_leader(Kernel& k, JobState& state, const Log& log,
                         const std::optional<std::string>& no_jobtree) {
  try {
    Handle self = k.GetCurrentProcess();
    try {
      int32_t already = 0;
      // A null job asks whether the process belongs to any job. The answer only goes to the log.
      if (k.IsProcessInJob(self, nullptr, &already)) {
        emit(log,
             std::string("jobtree: inherited an existing job = ") + (already ? "True" : "False"));
      }
    } catch (...) {
      // The probe only informs.
    }
    // Any value other than "" or "0" disables the job, so "1" and "false" both do. The probe line
    // above is logged first either way.
    if (no_jobtree && !no_jobtree->empty() && *no_jobtree != "0") {
      emit(log, "jobtree: DISABLED via OSTREL_NO_JOBTREE \xe2\x80\x94 no job created");
      return false;
    }
    Handle job = k.CreateJobObjectW();
    if (!job) return false;
    // The limits start zeroed, and only two flags are set: closing the last handle to the job
    // kills its members, and a child may break away if it is created asking to.
    ExtendedLimits info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!k.SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info,
                                   static_cast<uint32_t>(sizeof info))) {
      // Every failure after the job is created closes the job handle, so state.job stays null and
      // kill_group does nothing.
      k.CloseHandle(job);
      return false;
    }
    if (!k.AssignProcessToJobObject(job, self)) {
      // last_error() is read before CloseHandle, which would overwrite err_.
      uint32_t err = k.last_error();
      emit(log, "jobtree: AssignProcessToJobObject failed (err=" + std::to_string(err) +
                    "); helper cleanup falls back to explicit kills");
      k.CloseHandle(job);
      return false;
    }
    // Never closed: the job ends with the process and takes its members along.
    state.job = job;
    return true;
  } catch (...) {
    return false;
  }
}

bool kill_group(Kernel& k, const JobState& state) {
  // With no job (become_group_leader never succeeded) nothing is terminated. Each member gets exit
  // code 1.
  if (!state.job) return false;
  try {
    return k.TerminateJobObject(state.job, 1);
  } catch (...) {
    return false;
  }
}

}  // namespace win

}  // namespace ostrel::jobtree
