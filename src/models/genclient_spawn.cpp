// Model servers: starting them on a loopback port, the registry of every server started,
// and stopping them all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "models/genclient.hpp"
#include "models/genclient_internal.hpp"

namespace ostrel::genclient {

namespace {

// Bounded wait for a server that just exited to finish its standard error.
constexpr double kStderrSettleSec = 1.0;

struct Registry {
  std::mutex mu;
  std::vector<ServerHandle> procs;  // Guarded by mu
  bool closed = false;              // the process is ending; guarded by mu
};

// Never destroyed: kill_spawned_llms may run from an exit handler registered before
// the first spawn, after function-local statics would have been torn down.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

constexpr size_t kReasonMaxChars = 300;

// Reports why a model server did not start: its exit status and the end of what it
// wrote on standard error, as one line, and in *failure (when non-null) the first of
// those lines. Always nullopt, for the caller to return.
std::optional<Spawned> start_failed(const std::string& binp, ServerProcess& server, int code,
                                    std::string* failure, std::string_view why = "") {
  // The last words may still be in the pipe just after the exit.
  std::string tail = text::decode_lossy(server.stderr_tail(kStderrSettleSec));
  std::vector<std::string> lines;
  for (const std::string& line : text::splitlines(tail)) {
    std::string_view l = text::strip(line);
    if (!l.empty()) lines.emplace_back(l);
  }
  std::string status = code >= 0 ? "exit status " + std::to_string(code)
                                 : "killed by signal " + std::to_string(-code);
  diag("model server " + binp + " failed to start (" + std::string(why) + status + ")" +
       (lines.empty() ? std::string() : ": " + text::join(lines, " | ")));
  if (failure != nullptr) {
    *failure = lines.empty() ? std::string(why) + status : reason_line(lines.front());
  }
  return std::nullopt;
}

}  // namespace

// ---- The program -----------------------------------------------------------------------

LlmProgram llm_program() {
  const std::string bin = env::get_or("OSTREL_LLM_BIN", "");
  if (bin.empty()) return {"", "no model-server program: OSTREL_LLM_BIN is not set"};
  if (bin.find('/') == std::string::npos) {
    if (std::optional<std::string> found = proc::which(bin)) return {*found, ""};
    return {"", "model-server program \"" + bin + "\" (OSTREL_LLM_BIN) not found on PATH"};
  }
  if (!pathx::exists(bin))
    return {"", "model-server program " + bin + " (OSTREL_LLM_BIN) not found"};
  return {bin, ""};
}

std::string reason_line(std::string_view said) {
  const std::string text = text::decode_lossy(said);
  std::string line;
  try {
    if (std::optional<Json> body = json::loads(text::strip(text)); body && body->is_object()) {
      // The servers' error shape: {"error": {"message": ...}} or {"error": "..."}.
      const Json* error = json::find(*body, "error");
      const Json* message = error && error->is_object() ? json::find(*error, "message") : error;
      if (message && message->is_string()) line = message->get<std::string>();
    }
  } catch (const std::exception&) {
    line.clear();  // not JSON: the text's own first line
  }
  if (line.empty()) line = text;
  for (const std::string& l : text::splitlines(line)) {
    std::string_view t = text::strip(l);
    if (!t.empty()) return std::string(text::cp_head(t, kReasonMaxChars));
  }
  return "";
}

// ---- Spawning -------------------------------------------------------------------------

std::vector<std::string> server_argv(const std::string& binp, const std::string& gguf, int port,
                                     const std::vector<std::string>& extra_args, Os os) {
  std::string ngl(text::strip(env::get_or("OSTREL_LLM_NGL", "")));
  if (ngl.empty() && os == Os::kMacOS) ngl = "99";
  std::vector<std::string> argv = {
      binp, "-m", gguf, "--host", kLoopbackHost, "--port", std::to_string(port)};
  if (!ngl.empty()) {
    argv.push_back("-ngl");
    argv.push_back(ngl);
  }
  argv.push_back("-np");
  argv.push_back("1");
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

int reserve_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fsx::throw_os_error("socket", kLoopbackHost, errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    fsx::throw_os_error("bind", kLoopbackHost, err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<Spawned> spawn_llm_server(const std::string& binp, const std::string& gguf,
                                        const std::vector<std::string>& extra_args,
                                        const Clock& clock, std::string* failure) {
  if (failure != nullptr) failure->clear();
  if (llm_starts_closed()) return std::nullopt;
  const int port = reserve_port();
  proc::Options opts;
  opts.out = proc::Stream::kNull;
  opts.err = proc::Stream::kPipe;
  opts.die_with_parent = true;
  proc::Child child;
  try {
    child = proc::Child::spawn(server_argv(binp, gguf, port, extra_args), opts);
  } catch (const std::exception& e) {
    diagf("model server %s cannot be started: %s", binp.c_str(), e.what());
    if (failure != nullptr) *failure = e.what();
    return std::nullopt;  // program missing or not executable: the caller retries later
  }
  auto handle = std::make_shared<ServerProcess>(std::move(child));
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // Started while the last sweep was being decided: dropping the handle kills it.
    if (r.closed) return std::nullopt;
    r.procs.push_back(handle);
  }
  std::string url = "http://" + std::string(kLoopbackHost) + ":" + std::to_string(port);
  const double deadline = clock.monotonic() + kReadyLimitSec;
  while (clock.monotonic() < deadline) {
    if (auto code = handle->poll()) return start_failed(binp, *handle, *code, failure);
    if (llm_health(url)) {
      // Someone else may hold the port our child failed to bind: an answer counts
      // only while our own process is still there.
      if (auto code = handle->poll()) return start_failed(binp, *handle, *code, failure);
      return Spawned{handle, std::move(url)};
    }
    clock.sleep(kReadyPauseSec);
  }
  try {
    handle->kill();
  } catch (const std::exception&) {
  }
  return start_failed(binp, *handle, handle->poll().value_or(-SIGKILL), failure,
                      "no answer on /health in time, ");
}

bool llm_health(std::string_view url) {
  http::Request req;
  req.method = "GET";
  req.url = std::string(detail::strip_trailing_slashes(url)) + "/health";
  req.timeout_sec = kHealthTimeoutSec;
  req.connect_timeout_sec = kHealthTimeoutSec;
  req.follow_redirects = true;
  // A liveness probe on a fresh connection: it must see the server accept and answer now,
  // not read what a kept connection may still hold.
  try {
    return http::perform(req).ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<ServerHandle> spawned_procs() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.procs;
}

void kill_spawned_llms(const Clock& clock) {
  const std::vector<ServerHandle> procs = spawned_procs();
  for (const ServerHandle& h : procs) {
    try {
      if (!h->poll()) h->terminate();
    } catch (const std::exception&) {
      // One server's failure never keeps the others running.
    }
  }
  const double deadline = clock.monotonic() + kStopGraceSec;
  for (const ServerHandle& h : procs) {
    try {
      while (!h->poll() && clock.monotonic() < deadline) clock.sleep(kStopPollSec);
      if (!h->poll()) h->kill();
    } catch (const std::exception&) {
    }
  }
  // Remove only what this sweep handled: a server registered meanwhile by a concurrent
  // spawn stays registered, so a later sweep still stops it.
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::erase_if(r.procs, [&](const ServerHandle& h) {
    return std::find(procs.begin(), procs.end(), h) != procs.end();
  });
}

void kill_spawned_llms_for_exit(const Clock& clock) {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.closed = true;
  }
  // Once closed nothing new registers, so one sweep after another that found the
  // registry empty is never needed; the loop only guards a sweep that left some.
  for (int pass = 0; pass < 3 && !spawned_procs().empty(); ++pass) kill_spawned_llms(clock);
}

bool llm_starts_closed() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.closed;
}

void reopen_llm_starts() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.closed = false;
}

}  // namespace ostrel::genclient
