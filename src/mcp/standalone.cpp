// Standalone start: the MCP server launches the memory server itself when none answers,
// one launch per endpoint however many MCP servers start together.
#include <cstdio>
#include <thread>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "mcp/recall_mcp.hpp"
#include "models/weightpull.hpp"
#include "platform/ipc.hpp"
#include "platform/memclient.hpp"

namespace ostrel::mcp {

namespace {

constexpr double kPingTimeoutSec = 0.6;
constexpr int kPolls = 50;
constexpr auto kPollGap = std::chrono::milliseconds(200);

// Whether a memory server answers a ping on sp with at least one byte.
bool answers(const std::string& sp) {
  return memclient::call(sp, Json{{"op", "ping"}}, kPingTimeoutSec, /*cap=*/1).replied();
}

// Whether the endpoint at sp takes a connection: a listening server queues it even while
// busy, where a ping could wait on the server's start.
bool accepts(const std::string& sp) {
  try {
    ipc::connect(sp, kPingTimeoutSec);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Fetches the catalogue models, then names each role's model file as the memory
// server would resolve it itself.
std::vector<std::pair<std::string, std::string>> model_env() {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    weightpull::ensure_all();
    for (const weightpull::RoleModel& m : weightpull::ROLE_MODELS) {
      if (std::string path = weightpull::role_model(m.role); !path.empty()) {
        out.emplace_back(m.variable, std::move(path));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-memory: model setup failed: %s\n", e.what());
    std::fflush(stderr);
    out.clear();
  }
  return out;
}

}  // namespace

std::string standalone_sock() {
  if (std::optional<std::string> sp = sock_path(); sp && !sp->empty()) return *sp;
  std::string sp = pathx::join({env::home(), ".ostrel-memory", "memory.sock"});
  env::set("OSTREL_MEMORY_SOCK", sp);
  return sp;
}

bool ensure_standalone_server() {
  const std::string sp = standalone_sock();
  if (answers(sp)) return true;

  // Held until we return; the lock dies with this process should it end first.
  std::optional<fsx::FileLock> lock;
  try {
    fsx::make_dirs(pathx::dirname(sp));
    lock.emplace(sp + ".spawnlock", fsx::FileLock::kAppend);
  } catch (const std::system_error&) {
    // Unlocked starts may race; the start still goes on.
  }
  if (answers(sp)) return true;

  proc::Options opts;
  opts.out = proc::Stream::kNull;
  opts.err = proc::Stream::kNull;
  opts.env_set = model_env();
  opts.env_set.emplace_back("OSTREL_MEMORY_SOCK", sp);
  opts.env_set.emplace_back("OSTREL_NO_PARENT_WATCH", "1");
  fsx::make_dirs(pathx::dirname(sp));
  // A stale endpoint left by a dead server only counts once the new server replaced it,
  // or the tool calls waiting for this start would meet a refused connection.
  const std::optional<fsx::FileIdent> stale = fsx::file_ident(sp);
  proc::spawn_detached({pathx::realpath("/proc/self/exe"), "__memory-server", sp}, opts);

  for (int i = 0; i < kPolls; ++i) {
    std::this_thread::sleep_for(kPollGap);
    const std::optional<fsx::FileIdent> now = fsx::file_ident(sp);
    // The endpoint appears at bind, a moment before the server listens on it.
    if (now && now != stale && accepts(sp)) return true;
  }
  return false;
}

}  // namespace ostrel::mcp
