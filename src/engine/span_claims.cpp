/*
 * Tracks, per key of resolved memory directory and session, the byte spans being extracted and the
 * reach of each running backfill, each entry under an id from one counter. claim() and reach()
 * return a Hold that erases its own entry, through a member-function pointer, on release or
 * destruction. drop_claim() then wakes every wait_clear() waiter. The counter and all maps are
 * guarded by mu_, which overlaps_locked() expects held. Keys join the path and session with a NUL,
 * so running() can scan a directory's sessions by prefix.
 */
#include "engine/span_claims.hpp"

#include <algorithm>
#include <tuple>

#include "core/pathx.hpp"

namespace ostrel::engine {

namespace {

// Removes the entry id of key, and key with its last entry.
template <typename Map>
void erase_entry(Map& m, const std::string& key, uint64_t id) {
  auto it = m.find(key);
  if (it == m.end()) return;
  it->second.erase(id);
  // Dropping an emptied key makes reach_of() return nullopt and running() skip that session.
  if (it->second.empty()) m.erase(it);
}

}  // namespace

SpanClaims::Hold& SpanClaims::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // Gives up what this Hold owned before taking o's; the self-check keeps a self-move from
    // dropping its own entry.
    release();
    // Nulling o's owner makes o's later release() and destructor do nothing.
    owner_ = std::exchange(o.owner_, nullptr);
    drop_ = std::exchange(o.drop_, nullptr);
    key_ = std::move(o.key_);
    id_ = o.id_;
  }
  return *this;
}

void SpanClaims::Hold::release() {
  if (owner_ == nullptr) return;
  (owner_->*drop_)(key_, id_);
  // A second release() is then a no-op.
  owner_ = nullptr;
}

std::string SpanClaims::key_of(const std::string& mem_dir, const std::string& session) {
  // realpath, as the directory locks do: every spelling of one directory is one key.
  return pathx::realpath(mem_dir) + '\0' + session;
}

SpanClaims::Hold SpanClaims::claim(const std::string& mem_dir, const std::string& session,
                                   std::vector<Span> spans) {
  // Drops empty and reversed spans, e.g. {5,5} and {9,3}.
  std::erase_if(spans, [](const Span& s) { return s.second <= s.first; });
  Hold h;
  h.key_ = key_of(mem_dir, session);
  // With nothing left to claim, no id is taken and the Hold has no owner, so releasing it does
  // nothing.
  if (spans.empty()) return h;
  std::lock_guard lk(mu_);
  h.id_ = next_id_++;
  claims_[h.key_][h.id_] = std::move(spans);
  h.owner_ = this;
  h.drop_ = &SpanClaims::drop_claim;
  return h;
}

std::vector<SpanClaims::Span> SpanClaims::claimed(const std::string& mem_dir,
                                                  const std::string& session) const {
  const std::string key = key_of(mem_dir, session);
  std::vector<Span> out;
  std::lock_guard lk(mu_);
  if (auto it = claims_.find(key); it != claims_.end()) {
    for (const auto& [id, spans] : it->second) out.insert(out.end(), spans.begin(), spans.end());
  }
  return out;
}

bool SpanClaims::overlaps_locked(const std::string& key, Span span) const {
  auto it = claims_.find(key);
  if (it == claims_.end()) return false;
  for (const auto& [id, spans] : it->second) {
    for (const Span& s : spans) {
      // Half-open test: [0,10) and [10,20) do not overlap, since 10 < 10 is false.
      if (s.first < span.second && span.first < s.second) return true;
    }
  }
  return false;
}

bool SpanClaims::overlaps(const std::string& mem_dir, const std::string& session, Span span) const {
  const std::string key = key_of(mem_dir, session);
  std::lock_guard lk(mu_);
  return overlaps_locked(key, span);
}

bool SpanClaims::wait_clear(const std::string& mem_dir, const std::string& session, Span span,
                            std::chrono::steady_clock::time_point deadline) {
  const std::string key = key_of(mem_dir, session);
  std::unique_lock lk(mu_);
  ++waiting_[key];
  // The predicate is rechecked on every wake. At the deadline, its last result is returned.
  const bool clear =
      released_.wait_until(lk, deadline, [&] { return !overlaps_locked(key, span); });
  // The count is removed at zero, so waiting() reports 0 through the missing key.
  if (--waiting_[key] == 0) waiting_.erase(key);
  return clear;
}

int SpanClaims::waiting(const std::string& mem_dir, const std::string& session) const {
  const std::string key = key_of(mem_dir, session);
  std::lock_guard lk(mu_);
  auto it = waiting_.find(key);
  return it == waiting_.end() ? 0 : it->second;
}

void SpanClaims::drop_claim(const std::string& key, uint64_t id) {
  {
    std::lock_guard lk(mu_);
    erase_entry(claims_, key, id);
  }
  // Notifies after unlocking, so woken waiters can take mu_ at once.
  released_.notify_all();
}

SpanClaims::Hold SpanClaims::reach(const std::string& mem_dir, const std::string& session,
                                   const std::string& path, int64_t end) {
  Hold h;
  h.key_ = key_of(mem_dir, session);
  std::lock_guard lk(mu_);
  h.id_ = next_id_++;
  reaches_[h.key_][h.id_] = {path, end};
  h.owner_ = this;
  h.drop_ = &SpanClaims::drop_reach;
  return h;
}

std::optional<int64_t> SpanClaims::reach_of(const std::string& mem_dir,
                                            const std::string& session) const {
  const std::string key = key_of(mem_dir, session);
  std::lock_guard lk(mu_);
  auto it = reaches_.find(key);
  if (it == reaches_.end()) return std::nullopt;
  // Starting at 0, reach_of() reports 0 when every end is negative.
  int64_t most = 0;
  for (const auto& [id, reach] : it->second) most = std::max(most, reach.second);
  return most;
}

std::vector<SpanClaims::Running> SpanClaims::running(const std::string& mem_dir) const {
  // With an empty session the key is the resolved path plus NUL, matching exactly this directory's
  // keys.
  const std::string prefix = key_of(mem_dir, "");
  std::vector<Running> out;
  std::lock_guard lk(mu_);
  for (auto it = reaches_.lower_bound(prefix);
       it != reaches_.end() && it->first.starts_with(prefix); ++it) {
    Running r{it->first.substr(prefix.size()), "", 0};
    for (const auto& [id, reach] : it->second) {
      // Ids iterate in ascending order, so on equal ends the earliest reach is kept.
      if (r.path.empty() || reach.second > r.end) std::tie(r.path, r.end) = reach;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void SpanClaims::drop_reach(const std::string& key, uint64_t id) {
  std::lock_guard lk(mu_);
  // Unlike drop_claim(), this wakes no waiter: wait_clear() depends only on claims.
  erase_entry(reaches_, key, id);
}

}  // namespace ostrel::engine
