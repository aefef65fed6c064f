#include "engine/dir_locks.hpp"

#include "core/pathx.hpp"

namespace ostrel::engine {

std::mutex& DirLocks::for_dir(const std::string& mem_dir) {
  // realpath so that every spelling of one directory shares its mutex.
  const std::string key = pathx::realpath(mem_dir);
  std::lock_guard lk(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace ostrel::engine
