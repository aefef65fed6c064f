/*
 * Tests the registry that supplies model servers for the embed, rerank, extractor and reader
 * roles. A role either uses a URL from its environment variable or starts a local server from a
 * GGUF file through OSTREL_LLM_BIN. The registry probes servers, caches verdicts and backs off
 * after failures, checks free memory, and replaces servers that are wedged or dead. A call that
 * asks for a URL or callable returns nothing while a start is under way, and a later call answers
 * once wait_for_url has seen the server. Tests move time through fake_.now so that each back-off
 * window is crossed to the second, and they check per-role record fields such as next, loading,
 * gate_reason and failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <thread>

#include "core/env.hpp"
#include "core/text.hpp"
#include "engine/engine_harness.hpp"
#include "engine/model_servers.hpp"
#include "models/weightpull.hpp"

namespace ostrel::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ModelRegistryTest = EngineModelsTest;

TEST_F(ModelRegistryTest, LocalEmbedderStartsLazilyAndIsReused) {
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  // observe=true only looks; it never starts a server.
  EXPECT_FALSE(engine_.models().has_embedder(/*observe=*/true));
  EXPECT_TRUE(started_pids().empty()) << "observing never starts a server";

  EXPECT_FALSE(engine_.models().ensure_embedder()) << "the first request only starts the server";
  EXPECT_TRUE(started_or_up("embed"));
  const auto url = wait_for_url("embed");
  ASSERT_TRUE(url);
  EXPECT_THAT(*url, HasSubstr("http://127.0.0.1:"));

  // wait_for_url already saw the server up, so this request returns a callable.
  EmbedFn embed = engine_.models().ensure_embedder();
  ASSERT_TRUE(embed);
  const auto vecs = embed({"alpha", "beta"});
  ASSERT_TRUE(vecs);
  EXPECT_EQ(vecs->size(), 2u);
  EXPECT_TRUE(engine_.models().has_embedder(/*observe=*/true));
  EXPECT_EQ(embed_url(), url);
  EXPECT_EQ(started_pids().size(), 1u);
  const auto argv = testing::logged_argv(log_path());
  // The last five arguments of the logged server command line carry the embedding flags.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 5, argv.end()),
            (std::vector<std::string>{"--embeddings", "--pooling", "last", "-c", "2048"}));

  engine_.models().kill_owned_models();
  EXPECT_FALSE(embed({"alpha"})) << "a callable keeps its server's address, gone or not";
}

TEST_F(ModelRegistryTest, ObservingCallCreatesAnEmptyRecordOnly) {
  // Observing leaves a record with no last use and no load in progress.
  EXPECT_FALSE(rerank_url(/*observe=*/true));
  const auto rec = engine_.models().registry().find("rerank");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->last_use);
  EXPECT_FALSE(rec->loading);
}

TEST_F(ModelRegistryTest, NothingConfiguredMeansNoServerAndNoBackOff) {
  EXPECT_FALSE(engine_.models().ensure_embedder());
  EXPECT_FALSE(engine_.models().ensure_reranker());
  // A GGUF path that does not exist counts as not configured, so next stays 0 and no back-off is
  // recorded.
  env_.set("OSTREL_EMBED_GGUF", tmp_.file("missing.gguf"));
  EXPECT_FALSE(engine_.models().has_embedder());
  EXPECT_EQ(engine_.models().registry().get("embed").next, 0.0);
  EXPECT_TRUE(started_pids().empty());
}

TEST_F(ModelRegistryTest, OverridesWinWithoutAnyServer) {
  // An override function makes the role available with no server; the reranker has no override.
  engine_.models().embedder = [](const std::vector<std::string>& t) {
    return std::optional(std::vector<std::vector<double>>(t.size(), {1.0}));
  };
  EXPECT_TRUE(engine_.models().has_embedder(/*observe=*/true));
  EXPECT_FALSE(engine_.models().has_reranker(/*observe=*/true));
}

TEST_F(ModelRegistryTest, ExternalServerIsProbedAndItsVerdictCached) {
  auto stub = testing::start_stub();
  ASSERT_TRUE(stub);
  env_.set("OSTREL_RERANK_URL", stub->url);
  // The URL takes precedence, so this file is never started.
  env_.set("OSTREL_RERANK_GGUF", testing::tiny_model());  // never started locally
  EXPECT_EQ(rerank_url(), stub->url);
  RerankFn rerank = engine_.models().ensure_reranker();
  ASSERT_TRUE(rerank);
  EXPECT_EQ(rerank({{"q", "a b"}, {"q", "q q"}}).size(), 2u);

  // After 31 s the next call probes the dead address and fails. That failure is then kept for 60 s
  // even after the URL points back at the stub, and it is probed again only at the 60th second.
  env_.set("OSTREL_RERANK_URL", "http://127.0.0.1:9");  // nothing listens there
  fake_.now += 31;
  EXPECT_FALSE(rerank_url());
  fake_.now += 59;
  env_.set("OSTREL_RERANK_URL", stub->url);
  EXPECT_FALSE(rerank_url()) << "a failed probe is trusted for 60 s";
  fake_.now += 1;
  EXPECT_EQ(rerank_url(), stub->url);
  EXPECT_EQ(rerank_url(/*observe=*/true), stub->url);
  EXPECT_EQ(started_pids().size(), 1u) << "only the test's own stub ran";
}

TEST_F(ModelRegistryTest, RerankWaitsForAConfiguredEmbedder) {
  env_.set("OSTREL_RERANK_GGUF", testing::tiny_model());
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  EXPECT_FALSE(rerank_url());
  // With an embedder configured, rerank defers 10 s without loading.
  EXPECT_EQ(engine_.models().registry().get("rerank").next, fake_.now + 10);
  EXPECT_FALSE(engine_.models().registry().get("rerank").loading);
  env_.unset("OSTREL_EMBED_GGUF");
  fake_.now += 10;
  EXPECT_FALSE(rerank_url());
  EXPECT_TRUE(started_or_up("rerank")) << "no embedder: loads at once";
  EXPECT_TRUE(wait_for_url("rerank"));
}

TEST_F(ModelRegistryTest, RamGateRefusalIsReportedOncePerReasonAndBacksOff) {
  env_.set("OSTREL_RERANK_GGUF", testing::tiny_model());
  std::string verdict = "rerank skipped: needs ~9.9 GB free (model + headroom)";
  // Replaces the real free-memory check. It asserts the role and a positive size estimate, and it
  // refuses while verdict holds a reason.
  engine_.seams.memory_role_allowed = [&](const std::string& role, std::optional<int64_t> bytes) {
    EXPECT_EQ(role, "rerank");
    EXPECT_GT(bytes.value_or(0), 0);
    capability::RoleAdmission a;
    a.allowed = verdict.empty();
    a.reason = verdict;
    return a;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rerank_url());
  EXPECT_EQ(engine_.models().registry().get("rerank").gate_reason, verdict);
  EXPECT_FALSE(rerank_url()) << "backing off";
  fake_.now += 15;
  EXPECT_FALSE(rerank_url());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text::count(err, verdict), 1u) << err;
  EXPECT_TRUE(started_pids().empty());

  // An empty reason allows the start, and the stored gate_reason is cleared.
  verdict.clear();
  fake_.now += 15;
  EXPECT_FALSE(rerank_url());
  EXPECT_EQ(engine_.models().registry().get("rerank").gate_reason, "");
  EXPECT_TRUE(started_or_up("rerank"));
  EXPECT_TRUE(wait_for_url("rerank"));
}

TEST_F(ModelRegistryTest, FailedStartBacksOffTwoMinutes) {
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  // The stub exits with status 3, so the start fails.
  env_.set("OSTREL_STUB_EXIT", "3");
  EXPECT_FALSE(embed_url());
  ASSERT_TRUE(
      testing::wait_until([&] { return !engine_.models().registry().get("embed").loading; }, 30));
  // A failed start sets next 120 s ahead; at 119 s nothing starts, and at 120 s a start begins.
  EXPECT_EQ(engine_.models().registry().get("embed").next, fake_.now + 120);
  env_.unset("OSTREL_STUB_EXIT");
  fake_.now += 119;
  EXPECT_FALSE(embed_url());
  EXPECT_FALSE(engine_.models().registry().get("embed").loading);
  fake_.now += 1;
  EXPECT_FALSE(embed_url());
  EXPECT_TRUE(started_or_up("embed"));
  EXPECT_TRUE(wait_for_url("embed"));
}

TEST_F(ModelRegistryTest, WedgedServerIsKilledAndReplaced) {
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  embed_url();
  const auto first = wait_for_url("embed");
  ASSERT_TRUE(first);
  const int64_t pid = started_pids().at(0);
  // SIGSTOP keeps the process alive but unresponsive.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);  // alive but silent
  EXPECT_EQ(embed_url(), first) << "no probe before the next health time";

  // At the health time the probe gets no answer, so the server is reported as wedged, not dead,
  // then killed, reaped and replaced. The new server has a different URL and a second pid.
  fake_.now += 30;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(embed_url());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("embed server wedged — respawning"));
  EXPECT_THAT(err, Not(HasSubstr("died")));
  EXPECT_TRUE(pid_gone(pid)) << "the wedged server is killed and reaped";
  const auto second = wait_for_url("embed");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(started_pids().size(), 2u);
}

TEST_F(ModelRegistryTest, DeadServerIsReplacedWithItsOwnLine) {
  env_.set("OSTREL_RERANK_GGUF", testing::tiny_model());
  rerank_url();
  ASSERT_TRUE(wait_for_url("rerank"));
  const auto rec = engine_.models().registry().get("rerank");
  // SIGKILL, so the exit is reported as killed by signal 9.
  rec.proc->kill();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rerank_url());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rerank model server exited (killed by signal 9)"));
  EXPECT_THAT(err, HasSubstr("rerank server died — respawning"));
  EXPECT_TRUE(wait_for_url("rerank"));
  // A start that ran clears the failure text.
  EXPECT_EQ(engine_.models().registry().get("rerank").failure, "") << "a start that ran clears it";
}

TEST_F(ModelRegistryTest, EachRoleSaysWhatKeepsItsServerFromStarting) {
  const std::string gone = tmp_.file("gone.gguf");
  const std::string on_path = "\"no-such-llm-server\" (OSTREL_LLM_BIN) not found on PATH";
  struct Case {
    const char* name;
    // Variables set and unset for one case. ScopedEnv undoes them at the end of each iteration, so
    // the cases do not leak into one another.
    std::vector<std::pair<const char*, std::string>> set;
    std::vector<const char*> unset;
    // Per role (embed, rerank, extractor, reader): part of why it cannot start; ""
    // where it can (or needs no start).
    std::array<std::string, 4> why;
  } cases[] = {
      {"no model files",
       {},
       {},
       {"no embed model file at " + weightpull::model_path("embed") + " (set OSTREL_EMBED_GGUF",
        "no rerank model file at " + weightpull::model_path("reranker") +
            " (set OSTREL_RERANK_GGUF or run ostrel-memory setup)",
        "no extractor model file at " + weightpull::model_path("extractor"),
        "no reader model: put a GGUF model file at "}},
      {"a bare program name not on PATH",
       {{"OSTREL_LLM_BIN", "no-such-llm-server"},
        {"OSTREL_EMBED_GGUF", testing::tiny_model()},
        {"OSTREL_RERANK_GGUF", testing::tiny_model()},
        {"OSTREL_EXTRACTOR_GGUF", testing::tiny_model()},
        {"OSTREL_READER_GGUF", gone}},
       {},
       {on_path, on_path, on_path, on_path + "; no reader model file at " + gone}},
      {"no setting; URL variables need none",
       {{"OSTREL_EMBED_URL", "http://127.0.0.1:9"}, {"OSTREL_LLM_URL", "http://127.0.0.1:9"}},
       {"OSTREL_LLM_BIN"},
       {"", "no model-server program: OSTREL_LLM_BIN is not set", "", "OSTREL_LLM_BIN is not set"}},
      {"everything in place",
       {{"OSTREL_EMBED_GGUF", testing::tiny_model()},
        {"OSTREL_RERANK_GGUF", testing::tiny_model()},
        {"OSTREL_EXTRACTOR_GGUF", testing::tiny_model()},
        {"OSTREL_READER_GGUF", testing::tiny_model()}},
       {},
       {"", "", "", ""}},
  };
  // Same order as the why array.
  const char* roles[] = {"embed", "rerank", "extractor", "reader"};
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.set) env.set(k, v);
    for (const char* k : c.unset) env.unset(k);
    std::map<std::string, std::string> missing;
    // missing_roles is static and reads only the environment; a role that can start has no entry
    // at all.
    for (const auto& [role, why] : ModelServers::missing_roles()) missing[role] = why;
    for (size_t i = 0; i < 4; ++i) {
      if (c.why[i].empty()) {
        EXPECT_EQ(missing.count(roles[i]), 0u) << c.name << ": " << roles[i];
      } else {
        EXPECT_THAT(missing[roles[i]], HasSubstr(c.why[i])) << c.name << ": " << roles[i];
      }
    }
  }
}

TEST_F(ModelRegistryTest, BareProgramNameIsFoundOnPath) {
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  const std::string stub = testing::stub_program();
  // The stub's directory goes first on PATH, and only its file name is set as the program.
  env_.set("PATH", stub.substr(0, stub.rfind('/')) + ":" + env::get_or("PATH", ""));
  env_.set("OSTREL_LLM_BIN", stub.substr(stub.rfind('/') + 1));
  EXPECT_FALSE(embed_url());
  EXPECT_TRUE(wait_for_url("embed"));
}

TEST_F(ModelRegistryTest, FailedStartIsWhatTheRoleAnswersUntilOneRuns) {
  const std::string script = tmp_.file("ostrel-llm-failing");
  // The script writes a model error to stderr and exits 1.
  testing::write_all(script, "#!/bin/sh\necho 'error: unknown model architecture' >&2\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  env_.set("OSTREL_LLM_BIN", script);
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(embed_url());
  ASSERT_TRUE(
      testing::wait_until([&] { return !engine_.models().registry().get("embed").loading; }, 30));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("error: unknown model architecture"));
  // The failed start's stderr text becomes the role's unavailability reason.
  EXPECT_EQ(engine_.models().unavailable_reason("embed"),
            "the embed model server failed to start: error: unknown model architecture");
}

TEST_F(ModelRegistryTest, KillOwnedModelsStopsRegistryServersOnly) {
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  embed_url();
  ASSERT_TRUE(wait_for_url("embed"));
  // The extractor server started here is not a registry server, so kill_owned_models leaves it
  // warm.
  ASSERT_TRUE(engine_.models().extractor_url(/*spawn=*/true));
  engine_.models().kill_owned_models();
  EXPECT_FALSE(engine_.models().registry().get("embed").alive());
  EXPECT_TRUE(engine_.models().extractor_warm());
}

TEST_F(ModelRegistryTest, ConcurrentRequestsWhileStartingStartOneServer) {
  env_.set("OSTREL_EMBED_GGUF", testing::tiny_model());
  // The stub stays unready for 0.5 s, so all eight threads ask while the start is still under way.
  env_.set("OSTREL_STUB_UNREADY_SEC", "0.5");  // a start that takes a while
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread retries until ensure_embedder returns a callable, then counts one successful
      // embed.
      testing::wait_until(
          [&] {
            EmbedFn embed = engine_.models().ensure_embedder();
            if (!embed) return false;
            const auto v = embed({"x"});
            if (v && v->size() == 1) ++served;
            return true;
          },
          60);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(
      testing::wait_until([&] { return !engine_.models().registry().get("embed").loading; }, 60));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(served, 8);
  // A probe slower than its time-out on a loaded machine replaces the server; a start
  // is never doubled.
  const size_t respawns = text::count(err, "respawning");
  // Every pid beyond the first must match a respawn logged on stderr.
  EXPECT_EQ(started_pids().size(), 1 + respawns) << err;
  EXPECT_EQ(text::count(err, "server ready"), 1 + respawns) << err;
}

}  // namespace
}  // namespace ostrel::engine
