#include <stdexcept>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "engine/memory_engine.hpp"

namespace ostrel::engine {

namespace {

std::string resolve_models_dir(const std::string& arg) {
  if (!arg.empty()) return arg;
  return env::get_or("OSTREL_MEMORY_MODELS", "");
}

}  // namespace

MemoryEngine::MemoryEngine(const std::string& models_dir_arg)
    : models_dir(resolve_models_dir(models_dir_arg)),
      models_(clock_, seams_, threads_, [this] { flush_warm_reflection(); }) {
  seams.llm_complete = [](std::string_view url, std::string_view prompt, double timeout,
                          int max_tokens, const std::atomic<bool>* cancel) {
    return genclient::llm_complete(url, prompt, timeout, max_tokens, cancel);
  };
  seams.spawn_llm_server = [](const std::string& binp, const std::string& gguf,
                              const std::vector<std::string>& args) {
    return genclient::spawn_llm_server(binp, gguf, args);
  };
  seams.memory_role_allowed = [](const std::string& role, std::optional<int64_t> bytes) {
    return capability::memory_role_allowed(role, bytes);
  };
  seams.memory_idle_spans = [] { return capability::memory_idle_spans(); };
  // The consolidation seams are bound by their own section's member (consolidate.cpp).
}

MemoryEngine::~MemoryEngine() {
  // A background start or the backfill worker holds `this`; let it end first.
  threads_.wait_all();
}

Json MemoryEngine::consolidate_all(const DateTimeOpt& now) {
  static constexpr const char* kCounters[] = {"merged", "pruned", "reinforced", "decayed",
                                              "insights"};
  Json totals = Json::object();
  totals["scopes"] = 0;
  for (const char* k : kCounters) totals[k] = 0;
  for (const std::string& root : seen_roots.copy()) {
    for (const char* ref : {"project", "user"}) {
      const std::string dir = entrylog::dir_for_ref(root, ref);
      if (dir.empty() || !pathx::isdir(dir)) continue;
      Json report;
      try {
        if (!seams.consolidate_dir) throw std::logic_error("consolidation is not available");
        report = seams.consolidate_dir(dir, now, false);
      } catch (const std::exception&) {
        continue;  // one directory's failure must not end the pass
      }
      totals["scopes"] = totals["scopes"].get<int64_t>() + 1;
      for (const char* k : kCounters) {
        totals[k] = totals[k].get<int64_t>() + json::get_int(report, k, 0);
      }
    }
  }
  return totals;
}

void MemoryEngine::flush_warm_reflection() {
  for (const std::string& dir : dirty_dirs.take()) {
    try {
      const entrylog::Entries entries =
          entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(dir)));
      if (!seams.reflect_core || !seams.synthesize_insights) {
        throw std::logic_error("reflection is not available");
      }
      seams.reflect_core(dir, entries);
      seams.synthesize_insights(dir, entries);
    } catch (const std::exception&) {
      // One directory's failure ends only that directory's work.
    }
  }
}

}  // namespace ostrel::engine
