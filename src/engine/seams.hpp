// The engine's replaceable callees and the types of its test seams. One Seams object
// belongs to each engine; tests set its members (and the engine's clock and the model
// servers' embedder and reranker) before the engine is shared between threads, and every
// concern reads them without a lock afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "models/capability.hpp"
#include "models/genclient.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::engine {

// Texts in, one vector per text out; nullopt (or a short list) on failure.
using EmbedFn =
    std::function<std::optional<std::vector<std::vector<double>>>(const std::vector<std::string>&)>;
// (query, passage) pairs in, one score in [0, 1] per pair out; empty on failure.
using RerankFn =
    std::function<std::vector<double>(const std::vector<std::pair<std::string, std::string>>&)>;
// One chat completion: (url, prompt, timeout_sec, max_tokens, cancel) -> its text, or why
// it gave none.
using CompleteFn = std::function<genclient::Completion(
    std::string_view url, std::string_view prompt, double timeout_sec, int max_tokens,
    const std::atomic<bool>* cancel)>;
// spawn_llm_server(binp, gguf, args, failure): failure (never null) receives why a start
// failed, in one line.
using SpawnFn = std::function<std::optional<genclient::Spawned>(
    const std::string& binp, const std::string& gguf, const std::vector<std::string>& args,
    std::string* failure)>;
// (role, model bytes or nullopt when unknown) -> admission.
using AdmissionFn =
    std::function<capability::RoleAdmission(const std::string& role, std::optional<int64_t>)>;
using IdleSpansFn = std::function<capability::IdleSpans()>;

using DateTimeOpt = std::optional<scoring::DateTime>;
// consolidate_dir(mem_dir, now, force) -> consolidation report.
using ConsolidateDirFn =
    std::function<Json(const std::string& mem_dir, const DateTimeOpt& now, bool force)>;
// reflect_core / synthesize_insights(mem_dir, current entries) -> report.
using DirEntriesFn =
    std::function<Json(const std::string& mem_dir, const entrylog::Entries& entries)>;
// retrieve_iter(ws, root, query, budget, now, agent, max_hops, force_deep) -> block.
using RetrieveIterFn = std::function<std::string(
    const std::string& ws, const std::string& root, const std::string& query,
    std::optional<int> budget, const DateTimeOpt& now, const std::optional<std::string>& agent,
    int max_hops, bool force_deep)>;

// Replaceable callees, so that tests can stand in for a model server or a pass.
// Each defaults to the real function (the model members are set by the engine's
// constructor); the consolidation members are bound by the consolidation concern and
// retrieve_iter by the retriever. An unset consolidate_dir, reflect_core or
// synthesize_insights fails its call with std::logic_error, which every caller treats
// as a failed directory.
struct Seams {
  CompleteFn llm_complete;          // genclient::llm_completion
  CompleteFn reader_completion;     // genclient::llm_completion
  SpawnFn spawn_llm_server;         // genclient::spawn_llm_server, real clock
  AdmissionFn memory_role_allowed;  // capability::memory_role_allowed on the host
  IdleSpansFn memory_idle_spans;    // capability::memory_idle_spans on the host
  ConsolidateDirFn consolidate_dir;
  DirEntriesFn reflect_core;
  DirEntriesFn synthesize_insights;
  RetrieveIterFn retrieve_iter;
};

}  // namespace ostrel::engine
