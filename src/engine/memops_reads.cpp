// The read operations of the engine: each is the read tool of the same name.
#include "engine/lookups.hpp"
#include "engine/memory_engine.hpp"

namespace ostrel::engine {

// Forwards to lookups::briefing with this engine as the first argument and returns its reply
// unchanged, as each method below does with the lookups function of the same name.
Json MemoryEngine::briefing(const std::string& ws, const std::string& root,
                            const std::string& agent) {
  return lookups::briefing(*this, ws, root, agent);
}

Json MemoryEngine::get_entry(const std::string& ws, const std::string& root,
                             const std::string& entry_id) {
  return lookups::get_entry(*this, ws, root, entry_id);
}

// Unlike its neighbours, revise takes new text plus detail, command and why, all passed through
// untouched; lookups::revise alone decides what is rewritten.
Json MemoryEngine::revise(const std::string& ws, const std::string& root,
                          const std::string& entry_id, const std::string& text, const Json& detail,
                          const Json& command, const Json& why) {
  return lookups::revise(*this, ws, root, entry_id, text, detail, command, why);
}

Json MemoryEngine::recap(const std::string& ws, const std::string& root, const std::string& since,
                         const std::string& agent) {
  return lookups::recap(*this, ws, root, since, agent);
}

// The timeline's options arrive already gathered in one TimelineArgs and are handed on as is.
Json MemoryEngine::timeline(const std::string& ws, const std::string& root,
                            const lookups::TimelineArgs& args) {
  return lookups::timeline(*this, ws, root, args);
}

Json MemoryEngine::file_brief(const std::string& ws, const std::string& root,
                              const std::string& path, const std::string& agent) {
  return lookups::file_brief(*this, ws, root, path, agent);
}

Json MemoryEngine::subject_history(const std::string& ws, const std::string& root,
                                   const std::string& subject, const std::string& agent) {
  return lookups::subject_history(*this, ws, root, subject, agent);
}

// limit goes to lookups::related unchecked, so any range rule on it is enforced there.
Json MemoryEngine::related(const std::string& ws, const std::string& root, const std::string& query,
                           int64_t limit, const std::string& agent) {
  return lookups::related(*this, ws, root, query, limit, agent);
}

}  // namespace ostrel::engine
