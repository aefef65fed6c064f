// Model servers that a dead memory server left behind, found in the process table.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "models/genclient.hpp"

namespace ostrel::genclient {

namespace {

constexpr const char* kOrphanMarker = "ostrel-llm";

#ifdef __linux__
// One entry of the process table, as the orphan reaper needs it.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  std::string exe;      // resolved executable path
  std::string cmdline;  // arguments joined by blanks
};

std::optional<ProcInfo> read_proc(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcInfo info;
  info.pid = pid;
  try {
    auto stat = fsx::read_file(dir + "/stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks and ")": fields follow the last ")".
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields = text::split(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) return std::nullopt;
    info.ppid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));

    auto status = fsx::read_file(dir + "/status");
    if (!status) return std::nullopt;
    bool have_uid = false;
    for (const std::string& line : text::splitlines(*status)) {
      if (line.rfind("Uid:", 0) == 0) {
        std::vector<std::string> ids = text::split(std::string_view(line).substr(4));
        if (ids.empty()) return std::nullopt;
        info.uid = static_cast<uid_t>(std::strtoul(ids[0].c_str(), nullptr, 10));
        have_uid = true;
        break;
      }
    }
    if (!have_uid) return std::nullopt;

    auto cmdline = fsx::read_file(dir + "/cmdline");
    if (!cmdline) return std::nullopt;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    info.cmdline = std::move(*cmdline);
  } catch (const std::exception&) {
    return std::nullopt;  // the process ended or hides its details: not ours to reap
  }
  char buf[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  info.exe.assign(buf, static_cast<size_t>(n));
  // A server whose program file was replaced since it started still counts as that
  // program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (info.exe.size() > kDeleted.size() &&
      info.exe.compare(info.exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    info.exe.resize(info.exe.size() - kDeleted.size());
  }
  return info;
}
#endif

}  // namespace

void reap_orphaned_llm(const std::string& binp) {
#if defined(_WIN32)
  (void)binp;
#else
  if (binp.empty()) return;
  try {
    const std::string program = pathx::realpath(pathx::abspath(binp));
    const uid_t me = getuid();
#if defined(__linux__)
    DIR* dir = opendir("/proc");
    if (!dir) return;
    std::vector<pid_t> pids;
    while (dirent* ent = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(ent->d_name, &end, 10);
      if (pid > 1 && end && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    for (pid_t pid : pids) {
      std::optional<ProcInfo> info = read_proc(pid);
      if (!info || info->ppid != 1 || info->uid != me) continue;
      if (info->exe != program) continue;
      if (info->cmdline.find(kOrphanMarker) == std::string::npos) continue;
      ::kill(pid, SIGTERM);  // failure (already gone) is fine
    }
#else
    // Other POSIX systems: the process listing gives the executable path as comm.
    proc::Result res = proc::run({"ps", "-axo", "pid=,ppid=,uid=,comm="}, 5.0);
    if (res.timed_out || res.exit_code != 0) return;
    for (const std::string& line : text::splitlines(res.out)) {
      std::vector<std::string> f = text::split(line, 3);
      if (f.size() != 4 || f[1] != "1") continue;
      if (std::strtoul(f[2].c_str(), nullptr, 10) != me) continue;
      if (pathx::realpath(f[3]) != program) continue;
      if (f[3].find(kOrphanMarker) == std::string::npos) continue;
      char* end = nullptr;
      long pid = std::strtol(f[0].c_str(), &end, 10);
      if (pid > 1 && end && *end == '\0') ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
#endif
  } catch (const std::exception&) {
    // The reaper is best effort: an unreadable process table leaves orphans alone.
  }
#endif
}

}  // namespace ostrel::genclient
