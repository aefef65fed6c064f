// A fixture for engine tests that run stand-in model servers through the engine: a
// fresh data root, every model setting cleared, an engine on a fake clock, and every
// spawned server stopped at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "engine/memory_engine.hpp"
#include "models/genclient.hpp"
#include "models/stub_harness.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {

class EngineModelsTest : public ::testing::Test {
 protected:
  EngineModelsTest() {
    for (const char* name :
         {"OSTREL_EMBED_URL", "OSTREL_EMBED_GGUF", "OSTREL_RERANK_URL", "OSTREL_RERANK_GGUF",
          "OSTREL_LLM_URL", "OSTREL_EXTRACTOR_GGUF", "OSTREL_READER_GGUF", "OSTREL_EXTRACT_SPEC",
          "OSTREL_EXTRACT_SPEC_TYPE", "OSTREL_EXTRACT_SEED", "OSTREL_EXTRACT_PARALLEL",
          "OSTREL_LLM_NGL", "OSTREL_MODELS_ROOT", "OSTREL_STUB_EXIT"}) {
      env_.unset(name);
    }
    env_.set("OSTREL_DATA_DIR", tmp_.path());
    env_.set("OSTREL_LLM_BIN", testing::stub_program());
    env_.set("OSTREL_STUB_LOG", log_path());
    engine_.clock() = fake_.clock();
    // Every role is admitted unless a test says otherwise, whatever this machine has free.
    engine_.seams.memory_role_allowed = [](const std::string&, std::optional<int64_t>) {
      return capability::RoleAdmission{};
    };
  }

  std::string log_path() const { return tmp_.file("stub.log"); }
  // Process ids of the stubs started so far, from their start records.
  std::vector<int64_t> started_pids() const {
    std::vector<int64_t> out;
    for (const Json& rec : testing::read_log(log_path())) {
      if (json::get_str(rec, "event") == "start") out.push_back(json::get_int(rec, "pid"));
    }
    return out;
  }
  static bool pid_gone(int64_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  // Asks for role's URL until the background start has finished (bounded).
  std::optional<std::string> wait_for_url(const std::string& role) {
    std::optional<std::string> url;
    testing::wait_until(
        [&] {
          url = role == "embed" ? embed_url() : rerank_url();
          return url.has_value();
        },
        60);
    return url;
  }
  // A background start of role is running or has already brought it up.
  bool started_or_up(const std::string& role) {
    const ModelServerState rec = engine_.models().registry().get(role);
    return rec.loading || rec.alive();
  }
  std::optional<std::string> embed_url(bool observe = false) {
    return engine_.models().model_url("embed", "OSTREL_EMBED_URL",
                                      {"--embeddings", "--pooling", "last", "-c", "2048"}, observe);
  }
  std::optional<std::string> rerank_url(bool observe = false) {
    return engine_.models().model_url("rerank", "OSTREL_RERANK_URL", {"--reranking", "-c", "512"},
                                      observe);
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  testing::FakeClock fake_;
  // Destroyed after the engine, which first waits for its background starts.
  struct StopServers {
    ~StopServers() { genclient::kill_spawned_llms(); }
  } stop_servers_;
  MemoryEngine engine_;
};

}  // namespace ostrel::engine
