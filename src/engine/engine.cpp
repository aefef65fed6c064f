#include <stdexcept>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "engine/lookups.hpp"
#include "engine/memory_engine.hpp"

namespace ostrel::engine {

namespace {

std::string resolve_models_dir(const std::string& arg) {
  if (!arg.empty()) return arg;
  return env::get_or("OSTREL_MEMORY_MODELS", "");
}

}  // namespace

MemoryEngine::MemoryEngine(const std::string& models_dir_arg)
    : models_(clock_, seams_, threads_, [this] { consolidator_.flush_warm_reflection(); }),
      models_dir(resolve_models_dir(models_dir_arg)) {
  seams.llm_complete = [](std::string_view url, std::string_view prompt, double timeout,
                          int max_tokens, const std::atomic<bool>* cancel) {
    return genclient::llm_completion(url, prompt, timeout, max_tokens, cancel);
  };
  // The same real completion; a test replaces either seam on its own.
  seams.reader_completion = seams.llm_complete;
  seams.spawn_llm_server = [](const std::string& binp, const std::string& gguf,
                              const std::vector<std::string>& args, std::string* failure) {
    return genclient::spawn_llm_server(binp, gguf, args, genclient::real_clock(), failure);
  };
  seams.memory_role_allowed = [](const std::string& role, std::optional<int64_t> bytes) {
    return capability::memory_role_allowed(role, bytes);
  };
  seams.memory_idle_spans = [] { return capability::memory_idle_spans(); };
  // The consolidation seams are bound by their own section's member (consolidate.cpp).
}

RetrievalHooks MemoryEngine::retrieval_hooks() {
  RetrievalHooks hooks;
  hooks.find_dir = [this](const std::string& ws, const std::string& root, const std::string& id) {
    return ops_.find_dir(ws, root, id).value_or("");
  };
  // Automatic outcome feedback corrects a contradicted memory through revise.
  hooks.revise = [this](const std::string& ws, const std::string& root, const std::string& id,
                        const std::string& text, const std::string& why) {
    Json reply = lookups::revise(*this, ws, root, id, text, nullptr, nullptr, Json(why));
    if (const Json* err = json::find(reply, "error")) throw std::runtime_error(json::py_str(*err));
    return reply;
  };
  return hooks;
}

MemoryEngine::~MemoryEngine() {
  // A background start or the backfill worker holds `this`; let it end first.
  threads_.wait_all();
}

}  // namespace ostrel::engine
