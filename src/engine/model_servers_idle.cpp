// Idle unloading of the reader and the extractor, and least-recently-used eviction of
// an idle server to make room for a role the RAM gate refused.
#include <algorithm>
#include <cmath>

#include "core/diag.hpp"
#include "engine/constants.hpp"
#include "engine/model_servers.hpp"

namespace ostrel::engine {

namespace {

// Rank of each role; only a role ranked after the requester can be its victim.
int priority(const std::string& role) {
  // A role outside these four gets 99, so no role ranks after it and it can evict nothing.
  if (role == "embed") return 0;
  if (role == "rerank") return 1;
  if (role == "extractor") return 2;
  if (role == "reader") return 3;
  return 99;
}

// A handle counts as running while poll() gives no exit status.
bool running(const genclient::ServerHandle& p) { return p && !p->poll().has_value(); }

}  // namespace

void ModelServers::unload_models_if_idle() {
  const double now = monotonic();
  // The compile-time check ties index 2 of MODEL_IDLE_SEC to the reader.
  static_assert(MODEL_IDLE_SEC[2].first == "reader");
  double span = MODEL_IDLE_SEC[2].second;
  try {
    // The seam's span overrides the default; if it throws, the default span stays.
    span = seams_.memory_idle_spans().reader;
  } catch (const std::exception&) {
  }
  genclient::ServerHandle proc;
  {
    std::lock_guard lk(servers_.mu);
    if (!servers_.reader || !running(servers_.reader->proc) || servers_.reader_busy > 0) return;
    const double last = servers_.reader_last_use.load();
    // A reader that was never stamped is kept; with a span of 600, a last use at 100 is kept at
    // 650 and unloaded at 701.
    if (std::isnan(last) || now - last < span) return;
    proc = servers_.reader->proc;
    // The record is cleared under mu, but the kill runs after mu is released so lookups never wait
    // on it; the next reader_url starts a new server.
    servers_.reader.reset();
  }
  proc->kill();
  diag("reader idle-unloaded (respawns on demand)");
}

void ModelServers::unload_extractor_if_idle(double idle_sec, bool force) {
  genclient::ServerHandle proc;
  {
    std::lock_guard lk(servers_.mu);
    if (!servers_.extractor) return;
    // A forced unload ignores requests in flight and the idle span, and skips the flush and the
    // log.
    if (force) {
      proc = servers_.extractor->proc;
      servers_.extractor.reset();
    } else if (servers_.llm_inflight > 0 ||
               monotonic() - servers_.extractor_last_use.load() < idle_sec) {
      return;
    }
  }
  if (force) {
    proc->kill();
    return;
  }
  try {
    // The flush runs with no lock held, because its completions go back through extractor_url and
    // mu.
    flush_warm_();
  } catch (const std::exception&) {
    // The flush is best effort; the extractor is unloaded either way.
  }
  {
    std::lock_guard lk(servers_.mu);
    // The flush's own completions stamp the last use, so idleness is not tested again.
    if (servers_.llm_inflight > 0 || !servers_.extractor) return;
    // The inflight check and the clearing share one lock section, so no hold can slip in between
    // them.
    proc = servers_.extractor->proc;
    servers_.extractor.reset();
  }
  proc->kill();
  diag("extractor unloaded (idle)");
}

bool ModelServers::evict_idle_lru(const std::string& requester) {
  const int prio = priority(requester);
  const double now = monotonic();
  struct Candidate {
    std::string role;
    double last_use;
  };
  std::vector<Candidate> cands;
  for (const char* role : {"embed", "rerank"}) {
    // Only roles ranked after the requester qualify; e.g. for "rerank", embed is skipped while
    // reader and extractor may be chosen.
    if (role == requester || priority(role) <= prio) continue;
    const auto rec = registry_.find(role);
    // A server with no recorded use counts as used now, so it sorts last.
    if (rec && rec->alive()) cands.push_back({role, rec->last_use.value_or(now)});
  }
  if (requester != "reader" && requester != "extractor" && priority("reader") > prio &&
      running(servers_.reader_handle()) && servers_.reader_busy == 0) {
    const double last = servers_.reader_last_use.load();
    cands.push_back({"reader", std::isnan(last) ? now : last});
  }
  // The extractor qualifies while its handle is set and no request is in flight; its process is
  // not polled here.
  if (requester != "extractor" && priority("extractor") > prio && servers_.extractor_handle() &&
      servers_.inflight() == 0) {
    cands.push_back({"extractor", servers_.extractor_last_use.load()});
  }
  if (cands.empty()) return false;
  // Oldest use first; stable_sort keeps ties in the order embed, rerank, reader, extractor.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.last_use < b.last_use; });
  const std::string victim = cands.front().role;
  diagf("evicting idle %s to make room for %s", victim.c_str(), requester.c_str());
  genclient::ServerHandle proc;
  if (victim == "reader") {
    std::lock_guard lk(servers_.mu);
    if (servers_.reader) proc = servers_.reader->proc;
    servers_.reader.reset();
  } else if (victim == "extractor") {
    // The extractor path kills its own process, after the warm flush and a new inflight check, so
    // proc stays null here.
    unload_extractor_if_idle(0, false);
  } else {
    registry_.update(victim, [&](ModelServerState& r) {
      proc = r.proc;
      r.proc = nullptr;
      r.url.reset();
      // Zeroing next and hnext lets a later request start this role again at once.
      r.next = 0.0;
      r.hnext = 0.0;
    });
  }
  if (proc) proc->kill();
  // True means a victim was chosen.
  return true;
}

}  // namespace ostrel::engine
