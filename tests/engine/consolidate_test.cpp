// The consolidation pass over a real memory directory: decay against an injected clock,
// merging, pruning, compaction beside concurrent writers, the skip test and the report.
#include "engine/consolidate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "engine/memops_world.hpp"
#include "models/stub_harness.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

using testing_world::MemopsTest;

constexpr int64_t kHourUs = 3600LL * 1000000;
constexpr int64_t kDayUs = 24 * kHourUs;

class ConsolidateTest : public MemopsTest {
 protected:
  ConsolidateTest() {
    for (const char* name : {"OSTREL_EMBED_URL", "OSTREL_EMBED_GGUF", "OSTREL_LLM_URL"}) {
      env_.unset(name);
    }
    // Whole seconds, so that written times read back exactly.
    const int64_t us = scoring::now_dt().instant_us();
    t0_ = us - us % 1000000;
    w.engine.clock() = clock_.clock();
  }

  scoring::DateTime at(int64_t offset_us) const {
    return scoring::utc_from_epoch_us(t0_ + offset_us);
  }
  std::string iso(int64_t offset_us) const { return scoring::isoformat(at(offset_us)); }
  std::string days_ago(double days) const {
    return iso(-static_cast<int64_t>(days * static_cast<double>(kDayUs)));
  }

  // An entry created `age` days before t0.
  Json put_aged(const std::string& id, const std::string& text, double age, Json extra = {}) {
    if (!extra.is_object()) extra = Json::object();
    return put(id, text, days_ago(age), std::move(extra));
  }
  Json pass(int64_t offset_us = 0, bool force = true) {
    if (fsx::file_ident(entrylog::jsonl_path(w.mem))) watch_log();
    return w.engine.consolidator().consolidate_dir(w.mem, at(offset_us), force);
  }
  void lexical() { w.engine.models().embedder = nullptr; }

  // The entry with this id as the store folds it now, current or retired.
  Json entry(const std::string& id) const {
    const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(w.mem));
    for (const auto& e : *all) {
      if (json::get_str(e->json(), "id") == id) return e->json();
    }
    return nullptr;
  }
  double salience(const std::string& id) const { return json::get_num(entry(id), "salience"); }
  // Keeps the entry log's current file open: the records the next pass appends stay
  // readable through it after compaction has replaced the log. (A second name would be
  // a hard link, which the store refuses to append to.)
  void watch_log() const {
    watched_ = fsx::UniqueFd(fsx::open_file(entrylog::jsonl_path(w.mem), O_RDONLY));
    ASSERT_TRUE(watched_.valid());
  }
  // The "by" of the invalidation records naming id since watch_log, in log order.
  std::vector<std::string> retired_by(const std::string& id) const {
    std::vector<std::string> out;
    for (const Json& rec : lines_of("/proc/self/fd/" + std::to_string(watched_.get()))) {
      if (json::get_str(rec, "invalidate") == id) out.push_back(json::get_str(rec, "by"));
    }
    return out;
  }
  void use(const std::string& id, int64_t offset_us) const {
    entrylog::append_raw(entrylog::uses_path(w.mem),
                         Json{{"use", Json::array({id})}, {"at", iso(offset_us)}});
  }

  mutable fsx::UniqueFd watched_;  // the entry log as watch_log found it
  testing::ScopedEnv env_;
  testing::FakeClock clock_;
  int64_t t0_ = 0;
};

// ---- Decay and reinforcement ---------------------------------------------------------------

TEST_F(ConsolidateTest, AYearOfHourlyPassesDecaysByTheHalfLifeAndKeepsWhatIsUsed) {
  lexical();
  put("idle", "The parser reads tabs as eight columns", iso(0), {{"salience", 0.8}});
  put("proc", "Deploy by tagging the release branch first", iso(0),
      {{"salience", 0.8}, {"type", "procedural"}});
  put("used", "Cache keys include the schema version", iso(0), {{"salience", 0.5}});
  put("pin", "Never commit the vendor directory", iso(0), {{"salience", 0.3}, {"pinned", true}});

  // The value decay alone leaves at `hours`: what the stored salience may lag behind by
  // less than the write threshold, never run ahead of.
  auto expected = [](double start, double hours, double half_life_days) {
    return start * std::pow(0.5, hours / 24.0 / half_life_days);
  };
  std::map<std::string, double> gone_on_day;
  for (int64_t h = 1; h <= 365 * 24; ++h) {
    if (h % 24 == 0) use("used", h * kHourUs);
    if (json::get_int(pass(h * kHourUs), "pruned") > 0) {
      const std::vector<std::string> now_current = current_ids(w.mem);
      for (const char* id : {"idle", "proc"}) {
        if (std::find(now_current.begin(), now_current.end(), id) == now_current.end())
          gone_on_day.emplace(id, static_cast<double>(h) / 24.0);
      }
    }
    if (h == 45 * 24 || h == 90 * 24) {
      SCOPED_TRACE(h);
      const double idle = expected(0.8, static_cast<double>(h), 45.0);
      EXPECT_GE(salience("idle"), idle - 1e-9);
      EXPECT_LT(salience("idle"), idle + 0.02);
      const double proc = expected(0.8, static_cast<double>(h), 60.0);
      EXPECT_GE(salience("proc"), proc - 1e-9);
      EXPECT_LT(salience("proc"), proc + 0.02);
    }
  }
  // Pruned once the stored salience is under the floor: not before the decayed value
  // reaches 0.05, not after it reaches 0.03 (the stored value lags by less than 0.02).
  auto day_of = [](double value, double half_life) { return half_life * std::log2(0.8 / value); };
  ASSERT_EQ(gone_on_day.size(), 2u);
  EXPECT_GE(gone_on_day["idle"], day_of(0.05, 45));
  EXPECT_LE(gone_on_day["idle"], day_of(0.03, 45));
  EXPECT_GE(gone_on_day["proc"], day_of(0.05, 60));
  EXPECT_LE(gone_on_day["proc"], day_of(0.03, 60));
  EXPECT_EQ(current_ids(w.mem), (std::vector<std::string>{"used", "pin"}));
  EXPECT_GT(salience("used"), 0.95);
  EXPECT_DOUBLE_EQ(salience("pin"), 0.3);
}

TEST_F(ConsolidateTest, OnlyAChangeOfTheThresholdIsWrittenAndCounted) {
  lexical();
  // 0.5 decays to 0.5 * 0.5^(days / 45): choose the days for a drop of 0.0201 and 0.019.
  auto days_for = [](double drop) { return 45.0 * std::log2(0.5 / (0.5 - drop)); };
  put_aged("big", "Auth tokens expire after one hour", days_for(0.0201), {{"salience", 0.5}});
  put_aged("small", "Parser errors carry the line number", days_for(0.019), {{"salience", 0.5}});
  put_aged("full", "Cache warmup runs before the deploy", 1, {{"salience", 0.9}});
  for (int i = 0; i < 10; ++i) use("full", 0);

  const Json report = pass();
  EXPECT_EQ(report["decayed"], 1);
  EXPECT_EQ(report["reinforced"], 1);
  EXPECT_NEAR(salience("big"), 0.4799, 1e-6);
  EXPECT_DOUBLE_EQ(salience("small"), 0.5);
  EXPECT_DOUBLE_EQ(salience("full"), 1.0);  // 0.9 + 0.35 is held to 1.0

  // The small change keeps counting from the entry's own time, so a pass a day later
  // writes what both days took together.
  pass(kDayUs);
  EXPECT_NEAR(salience("small"), 0.5 * std::pow(0.5, (days_for(0.019) + 1) / 45), 1e-6);
}

// ---- Merging ---------------------------------------------------------------------------------

TEST_F(ConsolidateTest, LexicalDuplicatesMergeFromSixTenthsOverlap) {
  lexical();
  put_aged("a1", "alpha bravo charlie", 1);
  put_aged("a2", "alpha bravo charlie delta echo", 2);  // 3 of 5 words: 0.6
  put_aged("b1", "kilo lima mike", 1);
  put_aged("b2", "kilo lima mike november oscar papa", 2);  // 3 of 6 words: 0.5
  const Json report = pass();
  EXPECT_EQ(report["merged"], 1);
  // Equal salience: the later time wins.
  EXPECT_EQ(retired_by("a2"), std::vector<std::string>{"merge:a1"});
  EXPECT_EQ(current_ids(w.mem), (std::vector<std::string>{"a1", "b1", "b2"}));
}

TEST_F(ConsolidateTest, MergeKeepsThePinnedTheSalientAndOnATieTheFirstCandidate) {
  lexical();
  put_aged("pinned", "release notes live in docs changes", 3,
           {{"pinned", true}, {"salience", 0.1}});
  put_aged("copy", "release notes live in docs changes folder", 0, {{"salience", 0.9}});
  put_aged("strong", "staging database resets every night", 5, {{"salience", 0.9}});
  put_aged("weak", "staging database resets every night", 0, {{"salience", 0.6}});
  const std::string same = days_ago(1);
  put("first", "flaky integration suite retries twice", same);
  put("second", "flaky integration suite retries twice", same);
  const Json report = pass();
  EXPECT_EQ(report["merged"], 3);
  EXPECT_EQ(retired_by("copy"), std::vector<std::string>{"merge:pinned"});
  EXPECT_EQ(retired_by("weak"), std::vector<std::string>{"merge:strong"});
  EXPECT_EQ(retired_by("second"), std::vector<std::string>{"merge:first"});
  EXPECT_EQ(current_ids(w.mem), (std::vector<std::string>{"pinned", "strong", "first"}));
}

TEST_F(ConsolidateTest, EmbeddingsDecideWhileAnEmbedderIsUp) {
  // The keyword embedder: same keywords, cosine near 1; one keyword apart, about 0.7.
  put_aged("x1", "auth middleware checks the bearer header", 1);
  put_aged("x2", "auth is enforced in one place only", 2);
  put_aged("y1", "cache and deploy scripts share a lock", 1);
  put_aged("y2", "cache sizes are tuned per host", 2);
  EXPECT_EQ(pass()["merged"], 1);
  EXPECT_EQ(retired_by("x2"), std::vector<std::string>{"merge:x1"});
  EXPECT_EQ(current_ids(w.mem), (std::vector<std::string>{"x1", "y1", "y2"}));
}

// Other writers have the directory while the pass embeds: a memory forgotten then takes
// no merge partner with it, and an entry stated anew then is judged on its new state.
TEST_F(ConsolidateTest, EntriesRetiredOrStatedAnewMidPassAreNeitherMergedNorPruned) {
  put_aged("keep", "auth cache notes", 2, {{"salience", 0.9}});
  put_aged("dup", "auth cache notes again", 1, {{"salience", 0.5}});
  put_aged("winner", "deploy parser steps", 2, {{"salience", 0.9}});
  put_aged("loser", "deploy parser steps again", 1, {{"salience", 0.5}});
  const Json faded = put_aged("faded", "plain words only", 200, {{"salience", 0.01}});
  const std::string jp = entrylog::jsonl_path(w.mem);
  std::atomic<bool> interfered{false};
  const EmbedFn keywords = w.engine.models().embedder;
  w.engine.models().embedder = [&, keywords](const std::vector<std::string>& texts) {
    if (!interfered.exchange(true)) {
      entrylog::append_invalidation(jp, "keep");
      Json restated = faded;
      restated["salience"] = 0.9;
      entrylog::append_entry(jp, restated);
    }
    return keywords(texts);
  };
  const Json report = pass();
  ASSERT_TRUE(interfered);
  EXPECT_EQ(report["merged"], 1);
  EXPECT_EQ(report["pruned"], 0);
  EXPECT_EQ(retired_by("loser"), std::vector<std::string>{"merge:winner"});
  EXPECT_EQ(retired_by("dup"), std::vector<std::string>{});
  EXPECT_EQ(current_ids(w.mem), (std::vector<std::string>{"dup", "winner", "faded"}));
  EXPECT_DOUBLE_EQ(salience("faded"), 0.9);
  // The next pass sees them as they are now.
  EXPECT_EQ(pass(kHourUs)["merged"], 0);
}

TEST_F(ConsolidateTest, OnlyEntriesCreatedSinceTheLastMergeAreCandidates) {
  lexical();
  put_aged("old", "logs rotate at midnight daily", 2);
  pass();
  const std::string marker = pathx::join(w.mem, MERGE_MARKER);
  const std::string mark = testing::read_all(marker);
  EXPECT_TRUE(scoring::parse_ts_text(mark).has_value()) << mark;
  EXPECT_EQ(mark.back(), '0');  // "+00:00", no newline

  // Created before the marker: never a candidate, so it survives beside its twin.
  put("late", "logs rotate at midnight daily", days_ago(1));
  EXPECT_EQ(pass()["merged"], 0);
  // Created after it: compared with everything.
  testing::write_all(marker, days_ago(2));
  EXPECT_EQ(pass()["merged"], 1);
  EXPECT_EQ(retired_by("old"), std::vector<std::string>{"merge:late"});
}

TEST_F(ConsolidateTest, TheMergeWindowHoldsTheFourHundredNewestCandidates) {
  lexical();
  // Two old twins, then `fresh` entries of words of their own created after them.
  auto run = [this](int fresh) {
    put("twin1", "quartz lantern harbor", days_ago(3));
    put("twin2", "quartz lantern harbor", days_ago(2));
    for (int i = 0; i < fresh; ++i) {
      const std::string n = std::to_string(i);
      put("f" + n, "alpha" + n + " bravo" + n, days_ago(1));
    }
    return pass();
  };
  // 400 newer entries leave both twins out of the window; nothing merges.
  EXPECT_EQ(run(400)["merged"], 0);
  std::filesystem::remove_all(w.mem);
  fsx::make_dirs(w.mem);
  // 399 leave room for the newer twin, which meets the older one among all entries.
  EXPECT_EQ(run(399)["merged"], 1);
}

// ---- Pruning and compaction --------------------------------------------------------------------

TEST_F(ConsolidateTest, PruningRetiresOnlyOldUnusedFadedEntriesOfPrunableTypes) {
  lexical();
  struct Case {
    const char* id;
    double age;
    Json extra;
    bool pruned;
  } cases[] = {
      {"faded", 121, {{"salience", 0.04}}, true},
      {"untyped", 121, {{"salience", 0.04}, {"type", nullptr}}, true},
      {"used", 121, {{"salience", 0.04}, {"use_count", 1}}, false},
      {"young", 119, {{"salience", 0.04}}, false},
      {"note", 121, {{"salience", 0.04}, {"type", "note"}}, false},
      {"pinned", 121, {{"salience", 0.04}, {"pinned", true}}, false},
      {"bright", 121, {{"salience", 0.9}}, false},
  };
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
  size_t i = 0;
  for (const Case& c : cases)
    put_aged(c.id, std::string(words[i++]) + " stands alone", c.age, c.extra);

  const Json report = pass();
  int want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    want += c.pruned;
    EXPECT_EQ(retired_by(c.id),
              c.pruned ? std::vector<std::string>{"prune"} : std::vector<std::string>{});
  }
  EXPECT_EQ(report["pruned"], want);
}

TEST_F(ConsolidateTest, CompactionKeepsEntryRecordsAndRetiredOnesForThirtyDays) {
  lexical();
  put_aged("live", "alpha stays current", 40);
  put_aged("recent", "bravo retired lately", 40, {{"valid_to", days_ago(29)}});
  put_aged("gone", "charlie retired long ago", 40, {{"valid_to", days_ago(31)}});
  entrylog::append_pin(entrylog::jsonl_path(w.mem), "live", true);
  entrylog::append_raw(entrylog::jsonl_path(w.mem),
                       Json{{"feedback", "live"}, {"verdict", "helpful"}});

  const Json report = pass();
  EXPECT_EQ(report["current"], 1);
  const std::vector<Json> lines = lines_of(entrylog::jsonl_path(w.mem));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::get_str(lines[0], "id"), "live");
  EXPECT_EQ(lines[0]["pinned"], true);
  EXPECT_EQ(lines[0]["helpful_count"], 1);
  EXPECT_EQ(json::get_str(lines[1], "id"), "recent");
  // Folded again, the compacted log gives the very entries it held before.
  EXPECT_EQ(pass()["current"], 1);
  EXPECT_EQ(lines_of(entrylog::jsonl_path(w.mem)), lines);
}

TEST_F(ConsolidateTest, ConcurrentAppendsSurviveCompaction) {
  lexical();
  constexpr int kWriters = 4, kPerWriter = 60;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
        // Distinct words, so that merging retires none of them.
        put(id, "unique marker " + std::to_string(100000 + t * 1000 + i), days_ago(1));
      }
      --running;
    });
  }
  int passes = 0;
  while (running > 0) {
    pass();
    ++passes;
  }
  for (auto& t : writers) t.join();
  pass();
  EXPECT_GT(passes, 0);
  EXPECT_EQ(current_ids(w.mem).size(), static_cast<size_t>(kWriters * kPerWriter));
  for (const Json& rec : lines_of(entrylog::jsonl_path(w.mem))) {
    EXPECT_TRUE(rec.is_object() && !json::get_str(rec, "id").empty()) << rec;
  }
}

// ---- Skip test, concurrency and the report
// -------------------------------------------------------

TEST_F(ConsolidateTest, AnUnchangedDirectoryIsSkippedUntilItChangesOrSixHoursPass) {
  lexical();
  put_aged("a", "alpha", 1);
  const std::string skip =
      R"({"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0, "skipped": 1})";
  EXPECT_NE(json::dumps(pass(0, false)), skip);  // first sight in this process
  const std::string marker = pathx::join(w.mem, MERGE_MARKER);
  testing::write_all(marker, "sentinel");
  EXPECT_EQ(json::dumps(pass(0, false)), skip);
  EXPECT_EQ(testing::read_all(marker), "sentinel");  // nothing written
  EXPECT_NE(json::dumps(pass(0, true)), skip);

  clock_.now += CONSOLIDATE_FORCE_SEC - 1;
  EXPECT_EQ(json::dumps(pass(0, false)), skip);
  clock_.now += 1;
  EXPECT_NE(json::dumps(pass(0, false)), skip);

  put_aged("b", "bravo", 1);
  EXPECT_NE(json::dumps(pass(0, false)), skip);
}

TEST_F(ConsolidateTest, ConcurrentPassesOnOneDirectoryRunOneAtATime) {
  lexical();
  put_aged("a", "alpha", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  w.engine.seams.reflect_core = [&](const std::string&, const entrylog::Entries&) {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Json();
  };
  std::thread first([&] { pass(); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return inside; }));
  }
  // The periodic pass leaves a busy directory to the pass that holds it.
  EXPECT_EQ(pass(0, false)["skipped"], 1);
  std::atomic<bool> forced_done{false};
  std::thread forced([&] {
    pass();
    forced_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(forced_done);  // a forced pass waits its turn
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  forced.join();
  EXPECT_TRUE(forced_done);
}

TEST_F(ConsolidateTest, AnEmptyDirectoryReportsZerosAndStillMarksTheMerge) {
  lexical();
  EXPECT_EQ(json::dumps(w.engine.consolidate("ws", w.root)),
            R"({"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0, "code_stale": 0, )"
            R"("cmd_missing": 0, "insights": 0, "current": 0})");
  EXPECT_TRUE(fsx::file_ident(pathx::join(w.mem, MERGE_MARKER)).has_value());
  EXPECT_FALSE(fsx::file_ident(entrylog::jsonl_path(w.mem)).has_value());
  EXPECT_THROW(w.engine.consolidate("../x", w.root), std::invalid_argument);
}

TEST_F(ConsolidateTest, ChangedAnchorsAndMissingScriptsAreCountedAndTheViewIsRendered) {
  lexical();
  testing::write_all(pathx::join(w.root, "app.py"), "print('new')\n");
  put_aged("anchored", "app.py prints a greeting", 1,
           {{"files", Json::array({"app.py"})}, {"file_state", {{"app.py", "0000"}}}});
  put_aged("script", "run the cleanup script nightly", 1, {{"command", "bash ./gone.sh"}});
  const Json report = pass();
  EXPECT_EQ(report["code_stale"], 1);
  EXPECT_EQ(report["cmd_missing"], 1);
  EXPECT_EQ(entry("anchored")["code_changed"], true);
  const std::string view = testing::read_all(entrylog::view_path(w.mem));
  EXPECT_NE(view.find("[m:script]"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::engine
