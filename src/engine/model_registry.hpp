// The engine's records of the model servers it manages per role ("embed", "rerank",
// and "extractor" for its admission refusal only).
//
// A record is created empty on the first request for its role and never removed.
// Each single read or write of a record is indivisible (a short private lock, never
// held across I/O); a sequence of them is not, and the last writer wins. The start
// decision and the recording of a start's result additionally take models_lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/genclient.hpp"

namespace ostrel::engine {

// One role's server. Times are readings of the engine's monotonic clock in seconds.
struct ModelServerState {
  genclient::ServerHandle proc;    // the local server this engine started; null: none
  std::optional<std::string> url;  // its base URL
  bool ok = false;                 // verdict of the last probe of an external server
  double next = 0.0;               // external: next probe; local: earliest next start
  double hnext = 0.0;              // next health probe of a running local server
  std::optional<double> last_use;  // last non-observing request
  bool loading = false;            // a background start is running
  std::string gate_reason;         // last RAM refusal; empty once admitted
  std::string failure;  // why its server last failed to start or ended, one line; "" once up

  // proc is set and has no exit status yet.
  bool alive() const;
};

class ModelRegistry {
 public:
  // A copy of the role's record, creating an empty one when absent.
  ModelServerState get(const std::string& role);
  // A copy, or nullopt when the role has no record (creates nothing).
  std::optional<ModelServerState> find(const std::string& role) const;
  // Runs fn on the role's record (created when absent) as one indivisible change.
  // fn must not block or call back into the registry.
  void update(const std::string& role, const std::function<void(ModelServerState&)>& fn);
  // Roles in name order with copies of their records.
  std::vector<std::pair<std::string, ModelServerState>> snapshot() const;

  // The engine's _models_lock: held for the start decision and for recording a
  // start's result, never across a probe, a start, an eviction or a sleep.
  std::mutex models_lock;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ModelServerState> records_;  // Guarded by mu_
};

}  // namespace ostrel::engine
