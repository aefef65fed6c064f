// The extractor and reader servers: a running one is found under the short lock; a
// start runs on the calling thread under extractor_lock, so concurrent callers that
// may start one wait for that start and share it.
#include <cmath>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "engine/constants.hpp"
#include "engine/model_servers.hpp"

namespace ostrel::engine {

namespace {

// Context per parallel slot; the server's total context is this times the slot count, e.g. 4 slots
// give "-c 20480", computed in int64_t so the product cannot overflow int.
constexpr int kExtractorCtxPerSlot = 5120;
constexpr const char* kDefaultSpecType = "ngram-simple";

// True only when a server is recorded, has a process, and poll() reports no exit status yet;
// callers hold servers_.mu because it reads the optional.
bool running(const std::optional<genclient::Spawned>& s) {
  return s && s->proc && !s->proc->poll().has_value();
}

// Speculative decoding is on unless OSTREL_EXTRACT_SPEC is set to something other than "1", with
// kDefaultSpecType when no type is given; --seed is passed only for a non-empty
// OSTREL_EXTRACT_SEED.
std::vector<std::string> extractor_args() {
  const int slots = spawn_slots();
  std::vector<std::string> args = {"-c", std::to_string(int64_t{kExtractorCtxPerSlot} * slots),
                                   "--parallel", std::to_string(slots)};
  if (env::get_or("OSTREL_EXTRACT_SPEC", "1") == "1") {
    args.push_back("--spec-type");
    const std::string type = env::get_or("OSTREL_EXTRACT_SPEC_TYPE", "");
    args.push_back(type.empty() ? kDefaultSpecType : type);
  }
  if (const std::string seed = env::get_or("OSTREL_EXTRACT_SEED", ""); !seed.empty()) {
    args.push_back("--seed");
    args.push_back(seed);
  }
  return args;
}

}  // namespace

std::optional<std::string> ModelServers::extractor_url(bool spawn, bool hold) {
  // An external extractor is never started or probed; a hold is still counted so that
  // release_extractor() balances it.
  if (const std::string ext = env::get_or("OSTREL_LLM_URL", ""); !ext.empty()) {
    servers_.extractor_last_use.store(monotonic());
    if (hold) {
      std::lock_guard lk(servers_.mu);
      ++servers_.llm_inflight;
    }
    return ext;
  }
  // The running server, stamped and held; a dead one is dropped and reported.
  auto lookup = [&]() -> std::optional<std::string> {
    // The dead handle is copied out so report_exit can run after mu is released.
    genclient::ServerHandle dead;
    {
      std::lock_guard lk(servers_.mu);
      if (running(servers_.extractor)) {
        servers_.extractor_last_use.store(monotonic());
        if (hold) ++servers_.llm_inflight;
        return servers_.extractor->url;
      }
      if (servers_.extractor) dead = servers_.extractor->proc;
      servers_.extractor.reset();
    }
    if (dead) report_exit("extractor", *dead);
    return std::nullopt;
  };
  // Fast path without extractor_lock, so a running server is found even while another start is
  // under way.
  if (auto url = lookup()) return url;
  if (!spawn) return std::nullopt;
  std::lock_guard start_lk(servers_.extractor_lock);
  if (auto url = lookup()) return url;  // started by the caller we waited for
  const StartFiles files = start_files("extractor");
  if (!files.missing.empty()) return std::nullopt;
  // admit_making_room may evict idle servers of later roles; no start happens once starts are
  // closed.
  if (!admit_making_room("extractor", files.gguf) || genclient::llm_starts_closed()) {
    return std::nullopt;
  }
  // This blocks for up to the spawn limit while extractor_lock is held, so other starting callers
  // wait here and then find this server in the lookup above.
  auto spawned = start_server("extractor", files, extractor_args());
  if (!spawned) return std::nullopt;
  // The URL is copied before spawned is moved into servers_.
  const std::string url = spawned->url;
  {
    std::lock_guard lk(servers_.mu);
    servers_.extractor = std::move(spawned);
    // Storing, stamping and counting the hold in one mu section keeps an idle check from seeing
    // the new server with no request in flight.
    servers_.extractor_last_use.store(monotonic());
    if (hold) ++servers_.llm_inflight;
  }
  diag("extractor loaded on demand");
  return url;
}

std::optional<std::string> ModelServers::extractor_complete(const std::string& prompt, bool spawn,
                                                            std::optional<double> timeout,
                                                            std::optional<int> max_tokens,
                                                            std::string* failure) {
  // The Release guard below undoes this hold on every path after a URL is obtained, including an
  // exception from llm_complete.
  const auto url = extractor_url(spawn, /*hold=*/true);
  if (!url) {
    if (failure != nullptr) *failure = extractor_missing();
    return std::nullopt;
  }
  struct Release {
    ModelServers& e;
    ~Release() { e.release_extractor(); }
  } release{*this};
  // A max_tokens of 0 or nullopt falls back to genclient::kDefaultMaxTokens; any other value, e.g.
  // 300, is used as given.
  const int tokens = max_tokens && *max_tokens != 0 ? *max_tokens : genclient::kDefaultMaxTokens;
  genclient::Completion c =
      seams_.llm_complete(*url, prompt, timeout.value_or(EXTRACT_TIMEOUT_SEC), tokens, nullptr);
  if (!c.content) {
    std::string why = genclient::describe_failure(c, "the extractor model server at " + *url);
    // Callers count the failure; the log keeps the server's own word on an error status.
    if (c.failure == genclient::CompletionFailure::kHttpStatus) diag(why);
    if (failure != nullptr) *failure = std::move(why);
  }
  return std::move(c.content);
}

void ModelServers::release_extractor() {
  std::lock_guard lk(servers_.mu);
  // The clamp keeps the count from going below 0; the stamp restarts the idle span from the end of
  // the request.
  if (servers_.llm_inflight > 0) --servers_.llm_inflight;
  servers_.extractor_last_use.store(monotonic());
}

std::string ModelServers::extractor_missing() {
  std::string why = unavailable_reason("extractor");
  return why.empty() ? "no extractor model server is running" : why;
}

bool ModelServers::extractor_warm() {
  // An external URL counts as warm without any probe.
  if (env::is_set("OSTREL_LLM_URL")) return true;
  std::lock_guard lk(servers_.mu);
  return running(servers_.extractor);
}

std::optional<std::string> ModelServers::reader_url() {
  // The stamp is taken before the lookup, so even a failed or slow start clears the NaN and counts
  // as use.
  servers_.reader_last_use.store(monotonic());
  auto lookup = [&]() -> std::optional<std::string> {
    genclient::ServerHandle dead;
    {
      std::lock_guard lk(servers_.mu);
      if (running(servers_.reader)) return servers_.reader->url;
      if (servers_.reader) dead = servers_.reader->proc;
      servers_.reader.reset();
    }
    if (dead) report_exit("reader", *dead);
    return std::nullopt;
  };
  if (auto url = lookup()) return url;
  // Reader starts share extractor_lock, so a reader start and an extractor start never run at
  // once.
  std::lock_guard start_lk(servers_.extractor_lock);
  if (auto url = lookup()) return url;
  const StartFiles files = start_files("reader");
  if (!files.missing.empty()) return std::nullopt;
  // The reader uses plain admit, which stops no other server; a refusal is only logged and is not
  // recorded in a gate_reason.
  const capability::RoleAdmission adm = admit("reader", files.gguf);
  if (!adm.allowed) {
    diag(adm.reason);
    return std::nullopt;
  }
  if (genclient::llm_starts_closed()) return std::nullopt;
  auto spawned = start_server("reader", files, {"-c", std::to_string(READER_CTX_TOKENS)});
  if (!spawned) return std::nullopt;
  // mu is taken only after the start returns, so lookups never wait on a start.
  std::lock_guard lk(servers_.mu);
  servers_.reader = std::move(spawned);
  return servers_.reader->url;
}

ModelServers::ReaderUse::ReaderUse(ModelServers& m) : m_(m) { m_.servers_.reader_busy++; }

ModelServers::ReaderUse::~ReaderUse() {
  // The stamp comes before the decrement, so an idle check that sees the count at 0 also sees a
  // fresh stamp.
  m_.servers_.reader_last_use.store(m_.monotonic());
  m_.servers_.reader_busy--;
}

}  // namespace ostrel::engine
