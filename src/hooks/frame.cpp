#include "hooks/frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "platform/conduit.hpp"
#include "realms/realms.hpp"

namespace ostrel::hooks {

namespace {

constexpr size_t kReplyCap = 4000000;
constexpr size_t kChunk = 65536;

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

std::string exchange(const std::string& sock, std::string_view request, double timeout_sec,
                     Reply reply) {
  const double deadline = timeutil::monotonic() + timeout_sec;
  ipc::Connection conn = conduit::connect(sock, timeout_sec);
  // The transport bounds each call; the hook bounds the whole exchange.
  auto arm = [&] {
    const double left = deadline - timeutil::monotonic();
    if (left <= 0) throw std::system_error(std::make_error_code(std::errc::timed_out), sock);
    conn.settimeout(left);
  };
  arm();
  conn.sendall(request);
  if (reply == Reply::kNone) {
    conn.shutdown_write();
    conn.close();
    return "";
  }
  std::string buf;
  while (buf.find('\n') == std::string::npos && buf.size() < kReplyCap) {
    arm();
    std::string chunk = conn.recv(kChunk);
    if (chunk.empty()) break;
    buf += chunk;
  }
  conn.close();
  return buf;
}

std::string read_tail(const std::string& path, int64_t n) {
  fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) fsx::throw_os_error("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fsx::throw_os_error("stat", path, errno);
  const int64_t start = std::max<int64_t>(st.st_size - n, 0);
  return text::decode_lossy(fsx::pread_rest(fd.get(), start, path));
}

std::string collapse_ws(std::string_view s) { return text::join(text::split(s), " "); }

}  // namespace ostrel::hooks
