// The master switch and the ServerStatus record.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "core/timeutil.hpp"
#include "models/capability.hpp"
#include "models/weightpull.hpp"
#include "realms/realms.hpp"
#include "server/recalld.hpp"

namespace ostrel::recalld {

bool memory_disabled() {
  if (env::is_set("OSTREL_MEMORY_DISABLED")) return true;
  // Any kind of entry counts, a dangling link included.
  struct stat st {};
  return ::lstat(pathx::join(realms::OSTREL_ROOT(), "memory-disabled").c_str(), &st) == 0;
}

namespace {

bool role_loading(engine::MemoryEngine& engine, const char* role) {
  std::optional<engine::ModelServerState> rec = engine.models().registry().find(role);
  return rec && rec->loading;
}

std::string gate_reason(engine::MemoryEngine& engine, const char* role) {
  std::optional<engine::ModelServerState> rec = engine.models().registry().find(role);
  return rec ? rec->gate_reason : std::string();
}

// Free memory as the status reports it. The kernel builds its whole memory report for
// each reading, which cost more than the rest of a ping together; a figure up to this
// old tells a client as much.
constexpr double kAvailableRamMaxAgeSec = 1.0;

std::optional<int64_t> available_now() {
  static std::mutex mu;
  static double read_at = 0;           // Guarded by mu
  static std::optional<int64_t> last;  // Guarded by mu
  static bool have = false;            // Guarded by mu
  const double now = timeutil::monotonic();
  std::lock_guard lk(mu);
  if (!have || now - read_at >= kAvailableRamMaxAgeSec) {
    last = capability::available_ram_bytes();
    read_at = now;
    have = true;
  }
  return last;
}

// What keeps each role's server from starting, as missing_roles says; it looks through
// the model folders, so a ping reuses an answer up to this old.
constexpr double kMissingRolesMaxAgeSec = 1.0;

std::vector<std::pair<std::string, std::string>> missing_roles_now() {
  static std::mutex mu;
  static double read_at = 0;                                     // Guarded by mu
  static std::vector<std::pair<std::string, std::string>> last;  // Guarded by mu
  static bool have = false;                                      // Guarded by mu
  const double now = timeutil::monotonic();
  std::lock_guard lk(mu);
  if (!have || now - read_at >= kMissingRolesMaxAgeSec) {
    last = engine::ModelServers::missing_roles();
    read_at = now;
    have = true;
  }
  return last;
}

std::optional<int64_t> file_size(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Json& status(engine::MemoryEngine& engine, Json& base) {
  const bool online = engine.models().has_embedder(true);
  const std::string extractor_model = weightpull::role_model("extractor");
  const auto missing = missing_roles_now();
  auto can_start = [&](std::string_view role) {
    return std::none_of(missing.begin(), missing.end(),
                        [&](const auto& m) { return m.first == role; });
  };
  const bool extractor = env::is_set("OSTREL_LLM_URL") || can_start("extractor");
  Json st = Json::object();
  st["online"] = online;
  st["embedder"] = online;
  st["reranker"] = engine.models().has_reranker(true);
  st["extractor"] = extractor;
  const bool warming = role_loading(engine, "embed") || role_loading(engine, "rerank");
  st["warming"] = warming;
  st["disabled"] = memory_disabled();
  st["dormant"] = !online && !warming && (env::is_set("OSTREL_EMBED_URL") || can_start("embed"));
  const std::optional<int64_t> avail = available_now();
  st["availableNow"] = avail ? Json(*avail) : Json(nullptr);
  Json gated = Json::object();
  for (const char* role : {"rerank", "extractor"}) {
    std::string reason = gate_reason(engine, role);
    if (!reason.empty()) gated[role] = reason;
  }
  if (!gated.contains("extractor") && extractor) {
    const bool idle =
        engine.models().servers().extractor_handle() == nullptr && !env::is_set("OSTREL_LLM_URL");
    if (idle && !extractor_model.empty()) {
      try {
        if (std::optional<int64_t> size = file_size(extractor_model)) {
          capability::RoleAdmission a = engine.seams.memory_role_allowed("extractor", size);
          if (!a.allowed) gated["extractor"] = a.reason.empty() ? "low memory" : a.reason;
        }
      } catch (const std::exception&) {
        // An admission that cannot be judged holds nothing back.
      }
    }
  }
  if (!gated.empty()) st["gated"] = std::move(gated);
  // What keeps each role's server from starting; and why the last one failed or ended.
  Json missing_json = Json::object();
  for (const auto& [role, why] : missing) missing_json[role] = why;
  if (!missing_json.empty()) st["missing"] = std::move(missing_json);
  Json failed = Json::object();
  for (const auto& [role, rec] : engine.models().registry().snapshot()) {
    if (!rec.failure.empty()) failed[role] = rec.failure;
  }
  if (!failed.empty()) st["failed"] = std::move(failed);
  base["status"] = std::move(st);
  if (!base.contains("embedder")) base["embedder"] = online;
  if (!base.contains("reranker")) base["reranker"] = engine.models().has_reranker(true);
  return base;
}

}  // namespace ostrel::recalld
