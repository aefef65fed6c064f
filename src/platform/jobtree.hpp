// Process liveness and process groups: whether a process id belongs to a living
// process, and letting a process that starts children tie their lifetime to its own
// (a new process group it may kill as a whole on POSIX; a kill-on-close job object on
// Windows). Thread safety: safe for concurrent use; become_group_leader and kill_group
// act on the whole process.
#pragma once

#include <stdint.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_fwd.hpp"

namespace ostrel::jobtree {

// Receives one diagnostic line at a time, each starting "jobtree: ". Empty = none.
using Log = std::function<void(const std::string&)>;

// The exit code Windows reports while a process runs.
inline constexpr uint32_t STILL_ACTIVE = 259;

// True when pid names a living process (also one of another user). pid <= 0 is false
// without any system call. Throws std::overflow_error for a positive pid too large for
// the platform's process id type.
bool pid_alive_int(int64_t pid);

template <std::integral T>
bool pid_alive(T pid) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
    if (pid > static_cast<T>(std::numeric_limits<int64_t>::max())) {
      throw std::overflow_error("pid_alive: process id too large");
    }
  }
  return pid_alive_int(static_cast<int64_t>(pid));
}
// Any JSON value, converted as Python's int() would: an integer stays, a float is cut
// toward zero, text holding a decimal integer is read, true is 1. A value that does not
// convert gives false.
bool pid_alive(const Json& pid);

// Makes this process the leader of a new process group (POSIX) or enters a new
// kill-on-close job (Windows). True on success. On Windows the job is skipped when
// OSTREL_NO_JOBTREE is set to anything but "" or "0"; lines go to `log`.
bool become_group_leader(const Log& log = nullptr);

// Kills every process of this process's group, itself included (POSIX), or
// terminates the job (Windows). On POSIX it acts only when this process became the
// leader of the group it is in through become_group_leader(); otherwise it kills
// nothing and returns false. Also false on any error.
bool kill_group();

// The Windows branch, written against the few kernel32 calls it makes so that its
// logic is the same on every build; the real calls are bound only on Windows.
namespace win {

using Handle = void*;

// One method per kernel32 function; last_error() is the thread's last error captured
// right after the most recent call.
class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual Handle OpenProcess(uint32_t access, bool inherit, uint32_t pid) = 0;
  virtual bool GetExitCodeProcess(Handle process, uint32_t* code) = 0;
  virtual bool CloseHandle(Handle h) = 0;
  virtual Handle GetCurrentProcess() = 0;
  virtual bool IsProcessInJob(Handle process, Handle job, int32_t* result) = 0;
  virtual Handle CreateJobObjectW() = 0;
  virtual bool SetInformationJobObject(Handle job, int info_class, const void* info,
                                       uint32_t size) = 0;
  virtual bool AssignProcessToJobObject(Handle job, Handle process) = 0;
  virtual bool TerminateJobObject(Handle job, uint32_t exit_code) = 0;
  virtual uint32_t last_error() = 0;
};

inline constexpr uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr uint32_t JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x800;
inline constexpr uint32_t JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;
inline constexpr int JobObjectExtendedLimitInformation = 9;

// The published JOBOBJECT_EXTENDED_LIMIT_INFORMATION layout.
struct BasicLimits {
  int64_t PerProcessUserTimeLimit;
  int64_t PerJobUserTimeLimit;
  uint32_t LimitFlags;
  size_t MinimumWorkingSetSize;
  size_t MaximumWorkingSetSize;
  uint32_t ActiveProcessLimit;
  uintptr_t Affinity;
  uint32_t PriorityClass;
  uint32_t SchedulingClass;
};
struct IoCounters {
  uint64_t ReadOperationCount, WriteOperationCount, OtherOperationCount;
  uint64_t ReadTransferCount, WriteTransferCount, OtherTransferCount;
};
struct ExtendedLimits {
  BasicLimits BasicLimitInformation;
  IoCounters IoInfo;
  size_t ProcessMemoryLimit;
  size_t JobMemoryLimit;
  size_t PeakProcessMemoryUsed;
  size_t PeakJobMemoryUsed;
};

// The job this process entered; null until become_group_leader succeeds.
struct JobState {
  Handle job = nullptr;
};

bool pid_alive(Kernel& k, int64_t pid);
// `no_jobtree` is the value of OSTREL_NO_JOBTREE (nullopt when unset).
bool become_group_leader(Kernel& k, JobState& state, const Log& log,
                         const std::optional<std::string>& no_jobtree);
bool kill_group(Kernel& k, const JobState& state);

}  // namespace win

}  // namespace ostrel::jobtree
