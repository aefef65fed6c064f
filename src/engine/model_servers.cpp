/*
 * Keeps one model server per role ready on demand, either an external one named by an environment
 * variable or a local process this engine starts. ModelRegistry holds each role's record behind a
 * short lock, and every step below reads or updates it one indivisible change at a time. model_url
 * is the central path. It probes an external URL at intervals, health-checks a running local
 * server and kills one that stops answering, then passes start gates: model files present, retry
 * time reached, embedder up first, and RAM admitted after evicting idle servers. Under models_lock
 * it marks the role loading and starts a detached thread that spawns the server and records the
 * outcome. ensure_embedder and ensure_reranker wrap a URL into call functions unless a test
 * function is set.
 */
#include "engine/model_servers.hpp"

#include <sys/stat.h>

#include <thread>
#include <utility>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/pathx.hpp"
#include "models/inquire.hpp"
#include "models/weightpull.hpp"

namespace ostrel::engine {

// ---- Records ---------------------------------------------------------------------------

bool ModelServerState::alive() const { return proc && !proc->poll().has_value(); }

// Uses operator[], so the first request for a role creates its empty record.
ModelServerState ModelRegistry::get(const std::string& role) {
  std::lock_guard lk(mu_);
  return records_[role];
}

std::optional<ModelServerState> ModelRegistry::find(const std::string& role) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(role);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void ModelRegistry::update(const std::string& role,
                           const std::function<void(ModelServerState&)>& fn) {
  std::lock_guard lk(mu_);
  fn(records_[role]);
}

// Copies every record at one moment, in role-name order.
std::vector<std::pair<std::string, ModelServerState>> ModelRegistry::snapshot() const {
  std::lock_guard lk(mu_);
  return {records_.begin(), records_.end()};
}

// ---- Model servers ----------------------------------------------------------------------------

namespace {

// Probe intervals in seconds: a healthy server is rechecked after 30, a failed external one after
// 60, a failing local one after 5.
constexpr double kHealthyProbeSec = 30.0;
constexpr double kFailedExternalProbeSec = 60.0;
constexpr double kFailedLocalProbeSec = 5.0;
// A role other than embed waits 10 seconds when the embedder is not yet up, and 15 after a RAM
// refusal.
constexpr double kEmbedderWaitSec = 10.0;
constexpr double kRefusedRetrySec = 15.0;
// After a failed spawn, the next start waits 120 seconds.
constexpr double kFailedStartRetrySec = 120.0;
// Up to two idle evictions, each followed by a 0.5 second pause, before a refusal stands.
constexpr int kEvictionTries = 2;
constexpr double kEvictionPauseSec = 0.5;
// Bounded wait for the last words of a server that has just ended.
constexpr double kExitWordsSec = 0.5;

// The model file's size for the admission gate; nullopt when stat fails.
std::optional<int64_t> file_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// The variable that points a role at an external server instead; null for the reader.
const char* url_variable(const std::string& role) {
  if (role == "embed") return "OSTREL_EMBED_URL";
  if (role == "rerank") return "OSTREL_RERANK_URL";
  if (role == "extractor") return "OSTREL_LLM_URL";
  return nullptr;
}

// Why role has no model file to start with; "" when gguf names one.
std::string model_missing(const std::string& role, const std::string& gguf) {
  // For example, role "embed" with a gguf path that does not exist gives "no embed model file at"
  // that path. An empty path falls back to the reader's advice or to the role's default location.
  if (!gguf.empty()) return pathx::exists(gguf) ? "" : "no " + role + " model file at " + gguf;
  // The setup command fetches no reader: the advice says where one goes.
  if (role == "reader") return "no reader model: " + inquire::reader_advice();
  for (const weightpull::RoleModel& m : weightpull::ROLE_MODELS) {
    if (m.role == role) {
      return "no " + role + " model file at " + weightpull::model_path(m.key) + " (set " +
             m.variable + " or run ostrel-memory setup)";
    }
  }
  return "no " + role + " model file";
}

}  // namespace

// The program's and the model's missing reasons are joined with "; ". An empty missing means the
// role can be started.
ModelServers::StartFiles ModelServers::start_files(const std::string& role) {
  StartFiles f;
  try {
    const genclient::LlmProgram program = genclient::llm_program();
    f.bin = program.path;
    f.gguf = role == "reader" ? inquire::reader_gguf() : weightpull::role_model(role);
    const std::string model = model_missing(role, f.gguf);
    f.missing = program.missing;
    if (!model.empty()) f.missing += (f.missing.empty() ? "" : "; ") + model;
  } catch (const std::exception& e) {
    f.missing = e.what();  // an unknown role, or a file system that cannot be asked
  }
  return f;
}

std::vector<std::pair<std::string, std::string>> ModelServers::missing_roles() {
  std::vector<std::pair<std::string, std::string>> out;
  // A role whose URL variable is set needs no local files. The reader has no such variable, so it
  // is always checked.
  for (const char* role : {"embed", "rerank", "extractor", "reader"}) {
    const char* url_env = url_variable(role);
    if (url_env != nullptr && env::is_set(url_env)) continue;
    StartFiles f = start_files(role);
    if (!f.missing.empty()) out.emplace_back(role, std::move(f.missing));
  }
  return out;
}

// Reasons are tried in order: external not answering, missing files, last failure, RAM refusal,
// starting. An external role with no record yet reports "".
std::string ModelServers::unavailable_reason(const std::string& role) {
  const std::optional<ModelServerState> rec = registry_.find(role);
  const char* url_env = url_variable(role);
  if (url_env != nullptr && env::is_set(url_env)) {
    if (rec && !rec->ok) {
      return "the " + role + " server at " + env::get_or(url_env, "") + " (" + url_env +
             ") does not answer";
    }
    return "";
  }
  if (std::string missing = start_files(role).missing; !missing.empty()) return missing;
  if (!rec) return "";
  if (!rec->failure.empty()) return "the " + role + " model server " + rec->failure;
  if (!rec->gate_reason.empty()) return rec->gate_reason;
  if (rec->loading) return "the " + role + " model server is starting";
  return "";
}

void ModelServers::report_exit(const std::string& role, genclient::ServerProcess& proc) {
  const std::optional<int> code = proc.poll();
  // A negative poll code is read as a signal: -9 gives "killed by signal 9", and 1 gives "exit
  // status 1". The final text is "exited (...)" plus the server's last stderr line when it left
  // one.
  std::string why = !code        ? "ended"
                    : *code >= 0 ? "exit status " + std::to_string(*code)
                                 : "killed by signal " + std::to_string(-*code);
  const std::string said = genclient::reason_line(proc.stderr_tail(kExitWordsSec));
  why = "exited (" + why + ")" + (said.empty() ? "" : ": " + said);
  diagf("%s model server %s", role.c_str(), why.c_str());
  registry_.update(role, [&](ModelServerState& r) { r.failure = why; });
}

std::optional<genclient::Spawned> ModelServers::start_server(const std::string& role,
                                                             const StartFiles& files,
                                                             const std::vector<std::string>& args) {
  std::string failure;
  std::optional<genclient::Spawned> spawned =
      seams_.spawn_llm_server(files.bin, files.gguf, args, &failure);
  registry_.update(role, [&](ModelServerState& r) {
    // A successful spawn clears the failure, so unavailable_reason stops reporting it.
    r.failure = spawned ? "" : "failed to start" + (failure.empty() ? "" : ": " + failure);
  });
  return spawned;
}

ModelServers::ModelServers(const genclient::Clock& clock, const Seams& seams,
                           DetachedThreads& threads, std::function<void()> flush_warm)
    : clock_(clock), seams_(seams), threads_(threads), flush_warm_(std::move(flush_warm)) {}

capability::RoleAdmission ModelServers::admit(const std::string& role, const std::string& gguf) {
  try {
    return seams_.memory_role_allowed(role, file_bytes(gguf));
  } catch (const std::exception&) {
    return {};  // a gate that cannot answer never blocks a model
  }
}

bool ModelServers::admit_making_room(const std::string& role, const std::string& gguf) {
  capability::RoleAdmission adm = admit(role, gguf);
  // Re-asks only after an eviction actually freed something, at most kEvictionTries times.
  for (int tries = kEvictionTries; tries > 0 && !adm.allowed && evict_idle_lru(role); --tries) {
    clock_.sleep(kEvictionPauseSec);
    adm = admit(role, gguf);
  }
  bool changed = false;
  registry_.update(role, [&](ModelServerState& r) {
    // changed compares against the reason before it is cleared, so a new refusal is logged once
    // and an admission after a refusal counts as a change.
    changed = r.gate_reason != adm.reason;
    r.gate_reason = adm.allowed ? "" : adm.reason;
  });
  // Each distinct refusal is reported once, not on every attempt.
  if (!adm.allowed && changed) diag(adm.reason);
  return adm.allowed;
}

std::optional<std::string> ModelServers::model_url(const std::string& role, const char* url_env,
                                                   const std::vector<std::string>& args,
                                                   bool observe) {
  const double now = monotonic();
  ModelServerState rec = registry_.get(role);
  const std::string ext_url = env::get_or(url_env, "");

  // Observing callers never probe, start or touch last_use. They see only a live local URL or an
  // external one whose last probe passed.
  if (observe) {
    if (rec.alive()) return rec.url;
    if (!ext_url.empty() && rec.ok) return ext_url;
    return std::nullopt;
  }
  registry_.update(role, [&](ModelServerState& r) { r.last_use = now; });

  if (!ext_url.empty()) {
    // Between probes the cached verdict stands.
    if (now < rec.next) return rec.ok ? std::optional(ext_url) : std::nullopt;
    const bool ok = genclient::llm_health(ext_url);
    registry_.update(role, [&](ModelServerState& r) {
      r.ok = ok;
      r.next = now + (ok ? kHealthyProbeSec : kFailedExternalProbeSec);
    });
    return ok ? std::optional(ext_url) : std::nullopt;
  }

  if (rec.alive()) {
    // One caller probes at a time: the others go on with the URL meanwhile.
    bool probe = false;
    // Pushing hnext 5 seconds ahead before probing lets one caller probe while the others get the
    // URL unprobed.
    registry_.update(role, [&](ModelServerState& r) {
      probe = now >= r.hnext;
      if (probe) r.hnext = now + kFailedLocalProbeSec;
    });
    if (!probe) return rec.url;
    const bool healthy = rec.url && !rec.url->empty() && genclient::llm_health(*rec.url);
    registry_.update(role, [&](ModelServerState& r) {
      r.hnext = now + (healthy ? kHealthyProbeSec : kFailedLocalProbeSec);
    });
    if (healthy) return rec.url;
    diagf("%s server wedged — respawning", role.c_str());
    rec.proc->kill();
    registry_.update(role, [&](ModelServerState& r) {
      // The handle is cleared only if no other caller has replaced it meanwhile.
      if (r.proc == rec.proc) r.proc = nullptr;
    });
  }

  // Start gates.
  const StartFiles files = start_files(role);
  if (!files.missing.empty()) return std::nullopt;
  const std::string& gguf = files.gguf;
  // next is re-read because the failed-start and refusal paths may have moved it.
  if (now < registry_.get(role).next) return std::nullopt;
  if (role != "embed") {
    const bool embed_ext = env::is_set("OSTREL_EMBED_URL");
    // Roles other than embed wait for the embedder only when one is configured, by URL or by model
    // path.
    if (embed_ext || !weightpull::role_model("embed").empty()) {
      const auto embed = registry_.find("embed");
      const bool ready =
          embed && (embed_ext ? embed->ok : embed->alive() && embed->url && !embed->url->empty());
      if (!ready) {
        registry_.update(role,
                         [&](ModelServerState& r) { r.next = monotonic() + kEmbedderWaitSec; });
        return std::nullopt;
      }
    }
  }
  if (!admit_making_room(role, gguf)) {
    registry_.update(role, [&](ModelServerState& r) { r.next = monotonic() + kRefusedRetrySec; });
    return std::nullopt;
  }

  // Start decision.
  std::lock_guard lk(registry_.models_lock);
  // Re-read under models_lock, because another caller may have started or marked the server since
  // the first read.
  rec = registry_.get(role);
  if (rec.alive()) return rec.url;
  if (rec.loading || genclient::llm_starts_closed()) return std::nullopt;
  // A handle that is not alive is a server that ended: its exit is recorded before respawning.
  if (rec.proc) {
    report_exit(role, *rec.proc);
    diagf("%s server died — respawning", role.c_str());
  }
  registry_.update(role, [](ModelServerState& r) { r.loading = true; });
  // The thread is counted before it exists so the engine's shutdown waits for it. role, files and
  // args are copied into the thread.
  threads_.add();
  try {
    std::thread([this, role, files, args] { background_start(role, files, args); }).detach();
  } catch (const std::system_error& e) {
    // No thread: undo the mark so a later request can try again.
    registry_.update(role, [](ModelServerState& r) { r.loading = false; });
    threads_.done();
    diagf("%s server start failed: %s", role.c_str(), e.what());
  }
  // This caller gets no URL even when a start began; a later call finds the server up.
  return std::nullopt;
}

void ModelServers::background_start(const std::string& role, const StartFiles& files,
                                    const std::vector<std::string>& args) {
  std::optional<genclient::Spawned> spawned;
  try {
    // The process may have begun to end while this thread was starting.
    if (!genclient::llm_starts_closed()) spawned = start_server(role, files, args);
  } catch (const std::exception& e) {
    diagf("%s server start failed: %s", role.c_str(), e.what());
    registry_.update(role, [&](ModelServerState& r) {
      r.failure = "failed to start: " + std::string(e.what());
    });
  } catch (...) {
    diagf("%s server start failed", role.c_str());
  }
  // Written before the record so that whoever sees the server up also sees the line.
  if (spawned) diagf("%s server ready on %s", role.c_str(), spawned->url.c_str());
  {
    std::lock_guard lk(registry_.models_lock);
    registry_.update(role, [&](ModelServerState& r) {
      r.loading = false;
      if (spawned) {
        r.proc = spawned->proc;
        r.url = spawned->url;
        // It has just answered its readiness check: the next probe is a full interval away,
        // whichever caller first sees it up.
        r.hnext = monotonic() + kHealthyProbeSec;
      } else {
        r.proc = nullptr;
        // A failed start clears the handle and holds off the next attempt for 120 seconds.
        r.next = monotonic() + kFailedStartRetrySec;
      }
    });
  }
  // Pairs with threads_.add() in model_url on every path, including a thrown spawn.
  threads_.done();
}

// Kills only servers still running, working from a snapshot so the registry lock is not held
// across the kills.
void ModelServers::kill_owned_models() {
  for (const auto& [role, rec] : registry_.snapshot()) {
    if (rec.alive()) rec.proc->kill();
  }
}

// ---- Embedder and reranker ------------------------------------------------------------------

EmbedFn ModelServers::ensure_embedder(bool observe) {
  // A seam-set embedder bypasses the servers entirely. The local server is started with embedding
  // options and a 2048 context.
  if (embedder) return embedder;
  const auto url = model_url("embed", "OSTREL_EMBED_URL",
                             {"--embeddings", "--pooling", "last", "-c", "2048"}, observe);
  // No usable URL gives a null function; callers must check it. The URL is captured by value, so a
  // later respawn on another URL needs a new call.
  if (!url || url->empty()) return nullptr;
  return
      [u = *url](const std::vector<std::string>& texts) { return genclient::llm_embed(u, texts); };
}

RerankFn ModelServers::ensure_reranker(bool observe) {
  // The reranker follows the embedder's rules, with a 512 context.
  if (reranker) return reranker;
  const auto url = model_url("rerank", "OSTREL_RERANK_URL", {"--reranking", "-c", "512"}, observe);
  if (!url || url->empty()) return nullptr;
  return [u = *url](const std::vector<std::pair<std::string, std::string>>& pairs) {
    return genclient::llm_rerank(u, pairs);
  };
}

}  // namespace ostrel::engine
