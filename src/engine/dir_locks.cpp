/*
 * Maps each memory directory, keyed by its resolved real path, to a slot holding a write mutex and
 * the ids erased there. Slots are created on first request and never removed, so returned
 * references stay valid. A flag lets erased() skip the lookup until some id is marked.
 */
#include "engine/dir_locks.hpp"

#include "core/pathx.hpp"

namespace ostrel::engine {

DirLocks::Slot& DirLocks::slot_of(const std::string& mem_dir) {
  // realpath so that every spelling of one directory shares its mutex.
  const std::string key = pathx::realpath(mem_dir);
  std::lock_guard lk(mu_);
  // A new key gets a null pointer here, filled on the next line.
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

std::mutex& DirLocks::for_dir(const std::string& mem_dir) { return slot_of(mem_dir).mu; }

void DirLocks::mark_erased(const std::string& mem_dir, const std::string& id) {
  slot_of(mem_dir).erased.insert(id);
  // Never reset, so after the first erase every erased() call does the lookup.
  any_erased_ = true;
}

void DirLocks::clear_erased(const std::string& mem_dir, std::string_view id) {
  Slot& slot = slot_of(mem_dir);
  if (auto it = slot.erased.find(id); it != slot.erased.end()) slot.erased.erase(it);
}

bool DirLocks::erased(const std::string& mem_dir, std::string_view id) {
  if (!any_erased_.load()) return false;
  const Slot& slot = slot_of(mem_dir);
  return slot.erased.find(id) != slot.erased.end();
}

}  // namespace ostrel::engine
