// One write mutex per memory directory. Every writer of a memory directory inside the
// server (entries, use and association records, embedding-cache appends and
// removals, graph rewrites, erase, consolidation, revise) holds its directory's mutex,
// so writers of one directory never interleave.
// Beside each mutex: the ids erased from that directory, so that a writer which read
// the entries before an erase can tell, under the same mutex, not to write them back.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ostrel::engine {

class DirLocks {
 public:
  // The mutex of mem_dir. Paths that name the same directory (relative, with "..",
  // through symbolic links) share one mutex. The mutex lives as long as the registry.
  // Safe for concurrent use. The mutex is not reentrant: a holder must not ask again.
  std::mutex& for_dir(const std::string& mem_dir);

  // Records id as erased from mem_dir, or as present again (clear_erased).
  // REQUIRES: mem_dir's mutex held.
  void mark_erased(const std::string& mem_dir, const std::string& id);
  void clear_erased(const std::string& mem_dir, std::string_view id);
  // Whether id is recorded as erased from mem_dir. Cheap while nothing was ever erased.
  // REQUIRES: mem_dir's mutex held.
  bool erased(const std::string& mem_dir, std::string_view id);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Slot {
    std::mutex mu;
    std::unordered_set<std::string, Hash, std::equal_to<>> erased;  // Guarded by mu
  };
  Slot& slot_of(const std::string& mem_dir);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Slot>> locks_;  // Guarded by mu_
  std::atomic<bool> any_erased_{false};
};

}  // namespace ostrel::engine
