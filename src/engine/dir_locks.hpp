// One write mutex per memory directory. Every writer of a memory directory inside the
// server (entries, use and association records, embedding-cache appends and
// removals, graph rewrites, erase, consolidation, revise) holds its directory's mutex,
// so writers of one directory never interleave.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::engine {

class DirLocks {
 public:
  // The mutex of mem_dir. Paths that name the same directory (relative, with "..",
  // through symbolic links) share one mutex. The mutex lives as long as the registry.
  // Safe for concurrent use. The mutex is not reentrant: a holder must not ask again.
  std::mutex& for_dir(const std::string& mem_dir);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;  // Guarded by mu_
};

}  // namespace ostrel::engine
