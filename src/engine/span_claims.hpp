// Transcript byte spans being extracted right now, per (memory directory, session), so
// that live capture and a backfill of one session never extract the same text twice,
// and where a running backfill of a session will stop. In memory only: a claim ends with
// its extraction (or the process), and the coverage ledger (catchup) keeps what was done.
//
// Claimers check the coverage ledger and the claims, then claim, all under the memory
// directory's write lock (DirLocks), so that a check and its claim are one step for every
// claimer. The registry's own mutex is a leaf lock, never held across I/O.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::engine {

// How long a live piece waits for an extraction in flight that overlaps it.
inline constexpr double kClaimWaitSec = 300.0;

class SpanClaims {
 public:
  using Span = std::pair<int64_t, int64_t>;  // [first, second)

  // A claim or a reach, given up by release() or the destructor. Move-only.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { release(); }
    Hold(Hold&& o) noexcept { *this = std::move(o); }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void release();

   private:
    friend class SpanClaims;
    using Drop = void (SpanClaims::*)(const std::string& key, uint64_t id);
    SpanClaims* owner_ = nullptr;
    Drop drop_ = nullptr;
    std::string key_;
    uint64_t id_ = 0;
  };

  SpanClaims() = default;
  SpanClaims(const SpanClaims&) = delete;
  SpanClaims& operator=(const SpanClaims&) = delete;

  // Claims spans (empty ones are left out). REQUIRES: mem_dir's write lock held since
  // the caller checked that nothing it claims is covered or claimed.
  Hold claim(const std::string& mem_dir, const std::string& session, std::vector<Span> spans);
  // Every span claimed now for the session, in no particular order.
  std::vector<Span> claimed(const std::string& mem_dir, const std::string& session) const;
  // Whether a claim of the session overlaps span now.
  bool overlaps(const std::string& mem_dir, const std::string& session, Span span) const;
  // Waits until no claim of the session overlaps span, or until deadline. True when none
  // overlaps.
  bool wait_clear(const std::string& mem_dir, const std::string& session, Span span,
                  std::chrono::steady_clock::time_point deadline);
  // How many callers of wait_clear for the session wait now.
  int waiting(const std::string& mem_dir, const std::string& session) const;

  // Records end as the reach of a running backfill of the transcript at path.
  Hold reach(const std::string& mem_dir, const std::string& session, const std::string& path,
             int64_t end);
  // The furthest reach of the session's running backfills; nullopt when none runs.
  std::optional<int64_t> reach_of(const std::string& mem_dir, const std::string& session) const;
  // The running backfills of mem_dir: session, transcript path and furthest reach.
  struct Running {
    std::string session, path;
    int64_t end = 0;
  };
  std::vector<Running> running(const std::string& mem_dir) const;

 private:
  static std::string key_of(const std::string& mem_dir, const std::string& session);
  void drop_claim(const std::string& key, uint64_t id);
  void drop_reach(const std::string& key, uint64_t id);
  bool overlaps_locked(const std::string& key, Span span) const;

  mutable std::mutex mu_;
  std::condition_variable released_;
  uint64_t next_id_ = 1;                                                 // Guarded by mu_
  std::map<std::string, std::map<uint64_t, std::vector<Span>>> claims_;  // Guarded by mu_
  // key -> id -> (path, end)
  std::map<std::string, std::map<uint64_t, std::pair<std::string, int64_t>>>
      reaches_;                         // Guarded by mu_
  std::map<std::string, int> waiting_;  // Guarded by mu_
};

}  // namespace ostrel::engine
