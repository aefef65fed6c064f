#include "hooks/frame.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "realms/realms.hpp"

namespace ostrel::hooks {

namespace {

// The data root joined with name; nullopt when the data root cannot be had.
std::optional<std::string> root_file(std::string_view name) {
  try {
    return pathx::join(realms::OSTREL_ROOT(), name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool skip_memory() { return env::is_set("OSTREL_SKIP_MEMORY"); }

bool subprocess() { return env::is_set("OSTREL_SUBPROCESS"); }

Json read_payload(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Json::object();
    }
  }
  std::optional<Json> v = json::loads(data);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

std::string payload_str(const Json& payload, std::string_view key) {
  return json::get_str(payload, key);
}

std::string workspace_id() { return env::get_or("OSTREL_WORKSPACE_ID", ""); }

std::string workspace_root(const Json& payload) {
  if (std::string dir = env::get_or("CLAUDE_PROJECT_DIR", ""); !dir.empty()) return dir;
  if (std::string cwd = payload_str(payload, "cwd"); !cwd.empty()) return cwd;
  try {
    return pathx::getcwd();
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<std::string> memory_sock_path(const std::string& root) {
  if (std::string sock = env::get_or("OSTREL_MEMORY_SOCK", ""); !sock.empty()) return sock;
  try {
    return realms::memory_sock(std::nullopt, root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> reachable_sock(const std::string& root) {
  std::optional<std::string> sock = memory_sock_path(root);
  if (!sock || sock->empty() || !pathx::exists(*sock)) return std::nullopt;
  return sock;
}

bool memory_disabled() {
  const std::optional<std::string> flag = root_file("memory-disabled");
  return flag && pathx::exists(*flag);
}

std::string extraction_mode() {
  try {
    if (std::optional<std::string> mode = realms::extraction_mode(realms::OSTREL_ROOT())) {
      return *mode;
    }
  } catch (const std::exception&) {
    // Without a data root the environment decides.
  }
  return env::get_or("OSTREL_MEMORY_EXTRACTION", "local");
}

std::string read_tail(const std::string& path, int64_t n) {
  int64_t size = 0;
  const fsx::UniqueFd fd = fsx::open_regular(path, &size);
  const int64_t offset = std::max<int64_t>(size - n, 0);
  // Sized once for what the file holds: grown chunk by chunk, the buffer of a long
  // transcript touched twice the memory, and its page faults cost more than the rest.
  std::string data(static_cast<size_t>(std::min(n, size - offset)), '\0');
  size_t got = 0;
  while (static_cast<int64_t>(got) < n) {
    // A file that grew since the open is read on, as far as n.
    if (got == data.size()) data.resize(std::min<size_t>(static_cast<size_t>(n), got + 65536));
    const ssize_t r = ::pread(fd.get(), data.data() + got, data.size() - got,
                              static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  // Most transcripts are valid UTF-8 throughout: no second copy of up to a megabyte.
  if (text::is_valid_utf8(data)) return data;
  return text::decode_lossy(data);
}

Detached detach() {
  const pid_t pid = ::fork();
  if (pid < 0) return Detached::kFailed;
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Detached::kParent;
  }
  // The host reads the hook's streams to their end: none of them may stay open here.
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  const pid_t worker = ::fork();
  if (worker != 0) ::_exit(0);  // a failed fork loses this send only: the cursor stays
  return Detached::kChild;
}

std::string collapse_ws(std::string_view s) { return text::join(text::split(s), " "); }

}  // namespace ostrel::hooks
