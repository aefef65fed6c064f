/*
 * Drives the extractor and reader model servers through EngineModelsTest: use of an outside
 * server, the limits sent with a completion, server arguments derived from settings and power
 * files, on-demand starts and the drop of a dead server, admission refusals and their stderr
 * reports, and starts shared or bypassed by concurrent callers. Completions, spawns and admission
 * go through engine seams, which tests replace to capture arguments or force outcomes. Started
 * servers write start records to the log, so started_pids counts real starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "engine/engine_harness.hpp"

namespace ostrel::engine {
namespace {

using ::testing::HasSubstr;

using ExtractorTest = EngineModelsTest;

// With OSTREL_LLM_URL set, the extractor is that URL and is reported warm without any start. A
// completion holds one inflight slot while it runs and stamps extractor_last_use from the fake
// clock. The one start record is the server this test started itself.
TEST_F(ExtractorTest, OutsideExtractorIsUsedAsIsAndHeldDuringACompletion) {
  auto stub = testing::start_stub();
  ASSERT_TRUE(stub);
  env_.set("OSTREL_LLM_URL", stub->url);
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  EXPECT_EQ(engine_.models().extractor_url(/*spawn=*/false), stub->url);
  EXPECT_TRUE(engine_.models().extractor_warm());
  int inflight_during = -1;
  // The wrapper forwards to the real completion, so the call still reaches the server.
  const CompleteFn real = engine_.seams.llm_complete;
  engine_.seams.llm_complete = [&](std::string_view url, std::string_view prompt, double t, int n,
                                   const std::atomic<bool>* c) {
    inflight_during = engine_.models().servers().inflight();
    return real(url, prompt, t, n, c);
  };
  fake_.now = 1500;
  EXPECT_TRUE(engine_.models().extractor_complete("Say hello.", /*spawn=*/false));
  EXPECT_EQ(inflight_during, 1);
  EXPECT_EQ(engine_.models().servers().inflight(), 0);
  EXPECT_EQ(engine_.models().servers().extractor_last_use, 1500);
  EXPECT_EQ(started_pids().size(), 1u) << "the engine started no server of its own";
}

// The port-9 URL is never contacted because the seam answers every completion. Missing limits
// become 90 seconds and 800 tokens. An explicit timeout of 0 is kept, while 0 tokens becomes 800.
TEST_F(ExtractorTest, CompletionLimits) {
  env_.set("OSTREL_LLM_URL", "http://127.0.0.1:9");
  double timeout = -1;
  int tokens = -1;
  engine_.seams.llm_complete = [&](std::string_view, std::string_view, double t, int n,
                                   const std::atomic<bool>*) {
    timeout = t;
    tokens = n;
    return testing::completion("ok");
  };
  struct Case {
    std::optional<double> timeout;
    std::optional<int> max_tokens;
    double sent_timeout;
    int sent_tokens;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, 90.0, 800},
                        {0.0, 0, 0.0, 800},  // an explicit 0 s stays 0; 0 tokens means 800
                        {5.0, 100, 5.0, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(engine_.models().extractor_complete("p", false, c.timeout, c.max_tokens), "ok");
    EXPECT_EQ(timeout, c.sent_timeout);
    EXPECT_EQ(tokens, c.sent_tokens);
  }
}

// The inflight hold is released and the last use is stamped even when the completion throws.
TEST_F(ExtractorTest, FailingCompletionReleasesItsHold) {
  env_.set("OSTREL_LLM_URL", "http://127.0.0.1:9");
  engine_.seams.llm_complete = [](std::string_view, std::string_view, double, int,
                                  const std::atomic<bool>*) -> genclient::Completion {
    throw std::runtime_error("boom");
  };
  fake_.now = 2000;
  EXPECT_THROW(engine_.models().extractor_complete("p", false), std::runtime_error);
  EXPECT_EQ(engine_.models().servers().inflight(), 0);
  EXPECT_EQ(engine_.models().servers().extractor_last_use, 2000);
}

// The spawn seam records the arguments and reports failure, so no server starts and the URL stays
// empty. Context size and --parallel follow the memory-power level (quiet 5120 and 1, balanced
// 10240 and 2, fast 20480 and 4). --spec-type ngram-simple appears by default, and
// OSTREL_EXTRACT_SPEC_TYPE replaces its value. --seed appears only for a non-empty seed.
TEST_F(ExtractorTest, ServerArgumentsFollowSettingsAndPowerLevels) {
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  std::vector<std::string> args;
  engine_.seams.spawn_llm_server = [&](const std::string&, const std::string&,
                                       const std::vector<std::string>& a, std::string*) {
    args = a;
    return std::optional<genclient::Spawned>();
  };
  using V = std::vector<std::string>;
  struct Case {
    std::initializer_list<std::pair<const char*, std::string>> vars;
    const char* memory_power;
    const char* backfill_power;
    V args;
  };
  const Case cases[] = {
      {{}, "", "", V{"-c", "10240", "--parallel", "2", "--spec-type", "ngram-simple"}},
      {{{"OSTREL_EXTRACT_SPEC", "0"}, {"OSTREL_EXTRACT_SEED", "7"}},
       "fast",
       "quiet",
       V{"-c", "20480", "--parallel", "4", "--seed", "7"}},
      {{{"OSTREL_EXTRACT_SPEC", "1 "}, {"OSTREL_EXTRACT_SEED", ""}},
       "quiet",
       "quiet",
       V{"-c", "5120", "--parallel", "1"}},
      {{{"OSTREL_EXTRACT_SPEC_TYPE", "draft"}},
       "",
       "",
       V{"-c", "10240", "--parallel", "2", "--spec-type", "draft"}},
  };
  for (const Case& c : cases) {
    // Scoped per case, so each case's variables are restored before the next case runs.
    testing::ScopedEnv vars(c.vars);
    // Both power files are rewritten each case, and an empty file reads as balanced.
    testing::write_all(tmp_.file("memory-power"), c.memory_power);
    testing::write_all(tmp_.file("memory-backfill-power"), c.backfill_power);
    args.clear();
    EXPECT_FALSE(engine_.models().extractor_url(/*spawn=*/true));
    EXPECT_EQ(args, c.args);
  }
}

// Without spawn nothing starts. With spawn, one server starts and announces itself on stderr. Once
// it is killed, lookups report it gone and drop its handle, and the next spawning lookup starts a
// second server.
TEST_F(ExtractorTest, StartsOnDemandAndDropsADeadServer) {
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  EXPECT_FALSE(engine_.models().extractor_url(/*spawn=*/false));
  EXPECT_FALSE(engine_.models().extractor_warm());
  ::testing::internal::CaptureStderr();
  const auto url = engine_.models().extractor_url(/*spawn=*/true);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("ostrel-memory: extractor loaded on demand\n"));
  ASSERT_TRUE(url);
  EXPECT_TRUE(engine_.models().extractor_warm());
  EXPECT_EQ(engine_.models().extractor_url(/*spawn=*/false), url);
  EXPECT_TRUE(engine_.models().extractor_complete("Say hello.", /*spawn=*/false));

  engine_.models().servers().extractor_handle()->kill();
  EXPECT_FALSE(engine_.models().extractor_warm());
  EXPECT_FALSE(engine_.models().extractor_url(/*spawn=*/false));
  EXPECT_FALSE(engine_.models().servers().extractor_handle()) << "the dead server is dropped";
  EXPECT_TRUE(engine_.models().extractor_url(/*spawn=*/true));
  EXPECT_EQ(started_pids().size(), 2u);
}

// The extractor's reason is printed on the first refusal but not on the identical second one. An
// admission clears gate_reason, so the refusal after it prints again, two lines in all. The reader
// prints on every refusal and leaves no registry entry.
TEST_F(ExtractorTest, RefusalsAreReportedOncePerReasonForTheExtractorAndAlwaysForTheReader) {
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  env_.set("OSTREL_READER_GGUF", testing::tiny_model());
  bool allowed = false;
  engine_.seams.memory_role_allowed = [&](const std::string& role, std::optional<int64_t>) {
    capability::RoleAdmission a;
    a.allowed = allowed;
    if (!allowed) a.reason = role + " skipped: needs ~9.9 GB free (model + headroom)";
    return a;
  };
  engine_.seams.spawn_llm_server = [](const std::string&, const std::string&,
                                      const std::vector<std::string>&,
                                      std::string*) { return std::optional<genclient::Spawned>(); };
  const std::string line = "extractor skipped: needs ~9.9 GB free (model + headroom)";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(engine_.models().extractor_url(true));
  EXPECT_FALSE(engine_.models().extractor_url(true));
  EXPECT_EQ(engine_.models().registry().get("extractor").gate_reason, line);
  allowed = true;
  EXPECT_FALSE(engine_.models().extractor_url(true));  // admitted, but the start fails silently
  EXPECT_EQ(engine_.models().registry().get("extractor").gate_reason, "");
  allowed = false;
  EXPECT_FALSE(engine_.models().extractor_url(true));
  EXPECT_FALSE(engine_.models().reader_url());
  EXPECT_FALSE(engine_.models().reader_url());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text::count(err, line), 2u) << err;
  EXPECT_EQ(text::count(err, "reader skipped"), 2u) << err;
  EXPECT_FALSE(engine_.models().registry().find("reader"));
}

// Every reader_url call stamps reader_last_use, even when no reader model is configured. The
// reader's arguments end with -c 32768, and a second call reuses the server without another start.
TEST_F(ExtractorTest, ReaderStartsOnDemandAndEveryRequestStampsItsUse) {
  fake_.now = 1234;
  EXPECT_FALSE(engine_.models().reader_url());
  EXPECT_EQ(engine_.models().servers().reader_last_use, 1234) << "stamped even without a reader";
  env_.set("OSTREL_READER_GGUF", testing::tiny_model());
  const auto url = engine_.models().reader_url();
  ASSERT_TRUE(url);
  EXPECT_EQ(engine_.models().reader_url(), url);
  const auto argv = testing::logged_argv(log_path());
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"-c", "32768"}));
  EXPECT_EQ(started_pids().size(), 1u);
}

// OSTREL_STUB_UNREADY_SEC keeps the new server unready for half a second, so all six threads
// overlap one start. The result is a single announcement, a single start record, every completion
// answered, and no hold left behind.
TEST_F(ExtractorTest, ConcurrentCompletionsShareOneStart) {
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  env_.set("OSTREL_STUB_UNREADY_SEC", "0.5");
  std::atomic<int> answered{0};
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (engine_.models().extractor_complete("Say hello.", /*spawn=*/true)) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(text::count(err, "extractor loaded on demand"), 1u) << err;
  EXPECT_EQ(started_pids().size(), 1u);
  EXPECT_EQ(engine_.models().servers().inflight(), 0);
}

// The spawn seam blocks the reader's start until release is set. If the extractor lookups below
// waited on that start, release would only come after the 60-second wait ran out, and
// released_in_time would be false.
TEST_F(ExtractorTest, ConcurrentLookupOfARunningServerDoesNotWaitForAStart) {
  env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
  env_.set("OSTREL_READER_GGUF", testing::tiny_model());
  const auto url = engine_.models().extractor_url(/*spawn=*/true);
  ASSERT_TRUE(url);
  std::atomic<bool> starting{false}, release{false}, released_in_time{false};
  engine_.seams.spawn_llm_server = [&](const std::string&, const std::string&,
                                       const std::vector<std::string>&, std::string*) {
    starting = true;
    released_in_time = testing::wait_until([&] { return release.load(); }, 60);
    return std::optional<genclient::Spawned>();
  };
  // The reader gets no URL because the blocked spawn returns none.
  std::thread reader([&] { EXPECT_FALSE(engine_.models().reader_url()); });
  ASSERT_TRUE(testing::wait_until([&] { return starting.load(); }, 30));
  // The reader's start holds the start lock; the running extractor still answers.
  EXPECT_EQ(engine_.models().extractor_url(/*spawn=*/false, /*hold=*/true), url);
  EXPECT_TRUE(engine_.models().extractor_warm());
  EXPECT_TRUE(engine_.models().extractor_complete("Say hello.", /*spawn=*/false));
  release = true;
  reader.join();
  EXPECT_TRUE(released_in_time) << "a lookup waited for the start";
}

}  // namespace
}  // namespace ostrel::engine
