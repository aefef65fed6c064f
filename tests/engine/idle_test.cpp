/*
 * Tests idle unloading and eviction of the extractor, reader and rerank model servers against the
 * fixture's fake clock (fake_.now) and fake sleep counter. Each test sets the clock, starts
 * servers through the start_*_at helpers, moves the clock and then calls unload_models_if_idle,
 * unload_extractor_if_idle or evict_idle_lru. It then checks the handles, the exact stderr lines
 * and whether the started processes are gone. Seams on engine_ stand in for the idle spans, memory
 * admission and the flush work, and they must be replaced before the call that reads them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "engine/engine_harness.hpp"
#include "engine/ingest.hpp"

namespace ostrel::engine {
namespace {

using ::testing::HasSubstr;

class IdleTest : public EngineModelsTest {
 protected:
  // Every role points at the same tiny model, so each server can really start. The 120-second span
  // seam is what the first test's boundary at 1000 + 120 = 1120 depends on.
  IdleTest() {
    env_.set("OSTREL_EXTRACTOR_GGUF", testing::tiny_model());
    env_.set("OSTREL_READER_GGUF", testing::tiny_model());
    env_.set("OSTREL_RERANK_GGUF", testing::tiny_model());
    engine_.seams.memory_idle_spans = [] { return capability::IdleSpans{120.0}; };
  }
  // The clock is set before the start, so the server's last use is stamped at t. An ASSERT failure
  // here returns only from this helper, not from the calling test.
  void start_extractor_at(double t) {
    fake_.now = t;
    ASSERT_TRUE(engine_.models().extractor_url(/*spawn=*/true));
  }
  void start_reader_at(double t) {
    fake_.now = t;
    ASSERT_TRUE(engine_.models().reader_url());
  }
  void start_rerank_at(double t) {
    fake_.now = t;
    // Rerank is started by polling wait_for_url rather than by a url getter.
    ASSERT_TRUE(wait_for_url("rerank"));
  }
  bool reader_loaded() { return engine_.models().servers().reader_handle() != nullptr; }
  bool extractor_loaded() { return engine_.models().servers().extractor_handle() != nullptr; }
  // Rerank is tracked in the registry rather than by a server handle, so "loaded" here means its
  // registry state is alive.
  bool rerank_loaded() { return engine_.models().registry().get("rerank").alive(); }
  // Runs fn with stderr captured and returns what it wrote.
  template <class F>
  std::string stderr_of(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

// Started at 1000 with a 120 s span, the reader survives at 1119 (119 s idle) and unloads at
// exactly 1120. An elapsed time equal to the span is therefore enough. The reader is the only
// process started, so its pid is the first one.
TEST_F(IdleTest, ReaderIsUnloadedOnceItsSpanHasPassed) {
  start_reader_at(1000);
  const int64_t pid = started_pids().at(0);
  fake_.now = 1119;
  engine_.models().unload_models_if_idle();
  EXPECT_TRUE(reader_loaded());
  fake_.now = 1120;
  EXPECT_EQ(stderr_of([&] { engine_.models().unload_models_if_idle(); }),
            "ostrel-memory: reader idle-unloaded (respawns on demand)\n");
  EXPECT_FALSE(reader_loaded());
  EXPECT_TRUE(pid_gone(pid));
}

// When the spans seam throws, a fallback span is used. The reader is kept at 1299 and unloaded at
// 1300, which is 300 s after its start at 1000.
TEST_F(IdleTest, ReaderSpanFallsBackWhenTheGateFails) {
  engine_.seams.memory_idle_spans = []() -> capability::IdleSpans {
    throw std::runtime_error("no gate");
  };
  start_reader_at(1000);
  fake_.now = 1299;
  engine_.models().unload_models_if_idle();
  EXPECT_TRUE(reader_loaded());
  fake_.now = 1300;
  engine_.models().unload_models_if_idle();
  EXPECT_FALSE(reader_loaded());
}

// ReaderUse marks the reader busy for as long as the object lives. With one of two uses still open
// at 20'000, long past the span, neither the idle check nor an eviction for embed may stop it.
TEST_F(IdleTest, BusyReaderIsNeitherUnloadedNorEvictedWhileAnyQuestionWaits) {
  start_reader_at(0);
  fake_.now = 10'000;
  {
    ModelServers::ReaderUse first(engine_.models());
    { ModelServers::ReaderUse second(engine_.models()); }
    // One question ended; the other still waits on the reader.
    fake_.now = 20'000;
    engine_.models().unload_models_if_idle();
    EXPECT_FALSE(engine_.models().evict_idle_lru("embed"));
    EXPECT_TRUE(reader_loaded());
  }
  // The last use is stamped when the final ReaderUse ends (clock 20'000), not when it began
  // (10'000). So the idle check that follows at the same time finds 0 s idle.
  EXPECT_EQ(engine_.models().servers().reader_last_use, 20'000);
  engine_.models().unload_models_if_idle();
  EXPECT_TRUE(reader_loaded()) << "just used";
}

// The unload runs a flush over the dirty dirs before stopping the extractor. Reflection of a
// throws, so a is skipped for synthesis, but the flush still goes on to b and clears every dirty
// dir.
TEST_F(IdleTest, IdleExtractorIsUnloadedAfterTheWarmFlush) {
  const std::string a = tmp_.file("a"), b = tmp_.file("b");
  ::mkdir(a.c_str(), 0700);
  ::mkdir(b.c_str(), 0700);
  engine_.dirty_dirs().add(a);
  engine_.dirty_dirs().add(b);
  std::vector<std::string> reflected, synthesised;
  engine_.seams.reflect_core = [&](const std::string& dir, const entrylog::Entries& entries) {
    // The dirs were just created and hold no entry log, so each reflection gets a non-null, empty
    // entry list.
    EXPECT_TRUE(entries && entries->empty());
    reflected.push_back(dir);
    if (dir == a) throw std::runtime_error("reflection failed");
    // The flush's own completions stamp the last use without keeping the extractor.
    EXPECT_TRUE(engine_.models().extractor_complete("Say hello.", /*spawn=*/false));
    return Json();
  };
  engine_.seams.synthesize_insights = [&](const std::string& dir, const entrylog::Entries&) {
    synthesised.push_back(dir);
    return Json();
  };
  start_extractor_at(1000);
  fake_.now = 1119;
  engine_.models().unload_extractor_if_idle(120);
  EXPECT_TRUE(extractor_loaded());
  // At 1119 the extractor is not yet idle, so no flush runs at all.
  EXPECT_TRUE(reflected.empty());
  fake_.now = 1120;
  EXPECT_EQ(stderr_of([&] { engine_.models().unload_extractor_if_idle(120); }),
            "ostrel-memory: extractor unloaded (idle)\n");
  EXPECT_FALSE(extractor_loaded());
  EXPECT_EQ(reflected, (std::vector<std::string>{a, b}));
  EXPECT_EQ(synthesised, std::vector<std::string>{b}) << "a failed reflection skips synthesis";
  EXPECT_TRUE(engine_.dirty_dirs().empty());
}

TEST_F(IdleTest, ExtractorWithARequestInFlightStaysUnlessForced) {
  start_extractor_at(1000);
  // hold=true registers an in-flight request. At 9000, far past the 120 s span, both the idle
  // unload and an eviction for embed must leave the extractor running.
  ASSERT_TRUE(engine_.models().extractor_url(/*spawn=*/false, /*hold=*/true));
  fake_.now = 9000;
  engine_.models().unload_extractor_if_idle(120);
  EXPECT_FALSE(engine_.models().evict_idle_lru("embed"));
  EXPECT_TRUE(extractor_loaded());

  // A request that arrives during the flush keeps the extractor too.
  {
    std::lock_guard lk(engine_.models().servers().mu);
    // The in-flight count is cleared under the servers' mutex rather than by ending the held
    // request, so the next check sees no request.
    engine_.models().servers().llm_inflight = 0;  // the held request has ended
  }
  engine_.dirty_dirs().add(tmp_.path());
  engine_.seams.reflect_core = [&](const std::string&, const entrylog::Entries&) {
    // This held request starts inside the flush, after the idle test has passed. The extractor
    // must still stay up because the request is now in flight.
    engine_.models().extractor_url(/*spawn=*/false, /*hold=*/true);
    return Json();
  };
  engine_.seams.synthesize_insights = [](const std::string&, const entrylog::Entries&) {
    return Json();
  };
  fake_.now = 20'000;
  engine_.models().unload_extractor_if_idle(120);
  EXPECT_TRUE(extractor_loaded());

  const int64_t pid = started_pids().at(0);
  // A forced unload stops the extractor despite the request in flight, and it writes no "(idle)"
  // line.
  EXPECT_EQ(stderr_of([&] { engine_.models().unload_extractor_if_idle(120, /*force=*/true); }), "");
  EXPECT_FALSE(extractor_loaded());
  EXPECT_TRUE(pid_gone(pid));
}

// Last uses are 50, 100 and 120, so evictions for embed take extractor, then reader, then rerank.
// The fourth call finds nothing left and returns false. The extractor's eviction also prints its
// own unload line.
TEST_F(IdleTest, EvictionStopsTheLeastRecentlyUsedLaterRoleFirst) {
  start_extractor_at(50);
  start_reader_at(100);
  start_rerank_at(120);
  fake_.now = 500;
  std::string err = stderr_of([&] { EXPECT_TRUE(engine_.models().evict_idle_lru("embed")); });
  EXPECT_EQ(err,
            "ostrel-memory: evicting idle extractor to make room for embed\n"
            "ostrel-memory: extractor unloaded (idle)\n");
  EXPECT_FALSE(extractor_loaded());
  err = stderr_of([&] { EXPECT_TRUE(engine_.models().evict_idle_lru("embed")); });
  EXPECT_EQ(err, "ostrel-memory: evicting idle reader to make room for embed\n");
  EXPECT_FALSE(reader_loaded());
  EXPECT_TRUE(engine_.models().evict_idle_lru("embed"));
  // Evicting rerank resets its registry state to no process, no url and zeroed next and hnext.
  const ModelServerState rerank = engine_.models().registry().get("rerank");
  EXPECT_FALSE(rerank.proc);
  EXPECT_FALSE(rerank.url);
  EXPECT_EQ(rerank.next, 0.0);
  EXPECT_EQ(rerank.hnext, 0.0);
  EXPECT_FALSE(engine_.models().evict_idle_lru("embed"));
  for (int64_t pid : started_pids()) EXPECT_TRUE(pid_gone(pid)) << pid;
}

// All three last uses are equal at 100. Requests from extractor, reader and voice evict nothing
// and print nothing. With the tie, embed's request takes rerank first, and two requests from
// rerank then take reader and extractor in that order.
TEST_F(IdleTest, EqualTimesKeepRoleOrderAndOnlyLaterRolesAreVictims) {
  start_extractor_at(100);
  start_reader_at(100);
  start_rerank_at(100);
  for (const char* requester : {"extractor", "reader", "voice"}) {
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(engine_.models().evict_idle_lru(requester)); }), "")
        << requester;
  }
  EXPECT_TRUE(extractor_loaded() && reader_loaded() && rerank_loaded());
  EXPECT_THAT(stderr_of([&] { engine_.models().evict_idle_lru("embed"); }),
              HasSubstr("idle rerank"));
  EXPECT_THAT(stderr_of([&] { engine_.models().evict_idle_lru("rerank"); }),
              HasSubstr("idle reader"));
  EXPECT_THAT(stderr_of([&] { engine_.models().evict_idle_lru("rerank"); }),
              HasSubstr("idle extractor"));
}

TEST_F(IdleTest, RefusedRoleLoadsAfterEvictingAnIdleReader) {
  start_reader_at(100);
  // Free memory admits the reranker only once the reader is gone.
  engine_.seams.memory_role_allowed = [&](const std::string& role, std::optional<int64_t>) {
    capability::RoleAdmission a;
    a.allowed = role != "rerank" || !reader_loaded();
    if (!a.allowed) a.reason = "rerank skipped: needs ~9.9 GB free (model + headroom)";
    return a;
  };
  fake_.now = 200;
  // The sleep count is taken before the call so that only the sleeps of this one load attempt are
  // counted.
  const int sleeps = fake_.sleeps;
  // This call returns no url, and no refusal reason is printed. The reranker becomes reachable
  // only later, which wait_for_url polls for.
  const std::string err = stderr_of([&] { EXPECT_FALSE(rerank_url()); });
  EXPECT_THAT(err, HasSubstr("evicting idle reader to make room for rerank"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("skipped")));
  EXPECT_EQ(fake_.sleeps - sleeps, 1) << "one 0.5 s pause after the eviction";
  EXPECT_FALSE(reader_loaded());
  EXPECT_TRUE(wait_for_url("rerank"));
}

// An extraction keeps its extractor loaded from its first request to its last: an idle
// check that comes between two of them, even one that finds it idle at once, does not
// stop it, so no window is left without a server to ask.
TEST_F(IdleTest, AnExtractionKeepsItsExtractorFromItsFirstWindowToItsLast) {
  start_extractor_at(1000);
  fake_.now = 100'000;
  std::string transcript;
  // The transcript is grown to at least 8 × 3500 = 28000 characters so that extraction needs more
  // than one window. The test checks this with windows > 1.
  for (int i = 0; transcript.size() < 8 * 3500; ++i) {
    transcript += "user: note " + std::to_string(i) + " says the build runs under ninja\n";
  }
  std::atomic<bool> done{false};
  // With span 0 and the clock at 100'000, any check that finds no request in flight would unload
  // the extractor. The loop runs until extraction returns, then done stops it and join completes
  // before the assertions.
  std::thread idle_check([&] {
    while (!done) {
      engine_.models().unload_extractor_if_idle(0);
      std::this_thread::yield();
    }
  });
  const TranscriptCandidates out = engine_.ingestor().extract_transcript(transcript);
  done = true;
  idle_check.join();
  EXPECT_GT(out.windows, 1u);
  // failed is 0 only if every window reached a running extractor. value_or(-1) makes a missing
  // count fail the check.
  EXPECT_EQ(out.failed.value_or(-1), 0);
}

}  // namespace
}  // namespace ostrel::engine
