// Backfill end to end against the stand-in model server over HTTP: transcripts of both
// agent hosts become memories and coverage records, runs resume and pause, failed
// batches stay uncovered, and the queue's worker retries, gives up and never strands a
// job.
#include "engine/backfill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/memory_engine.hpp"
#include "models/genclient.hpp"
#include "models/stub_harness.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::engine {
namespace {

using testing::ScopedEnv;

// A clock that moves only when slept on, safe to read from any thread.
// on_sleep (set before the worker starts) runs on the sleeping thread.
struct StepClock {
  std::atomic<double> now{1000.0};
  std::atomic<double> per_read{0.0};  // how far each reading moves the clock
  std::function<void()> on_sleep;
  std::mutex mu;
  std::vector<double> sleeps;  // Guarded by mu
  genclient::Clock clock() {
    return {[this] { return now.fetch_add(per_read.load()); },
            [this](double s) {
              {
                std::lock_guard lk(mu);
                sleeps.push_back(s);
              }
              now.fetch_add(s);
              if (on_sleep) on_sleep();
            }};
  }
  std::vector<double> slept() {
    std::lock_guard lk(mu);
    return sleeps;
  }
};

constexpr const char* kExtractMark = "extract facts worth remembering";

class BackfillTest : public ::testing::Test {
 protected:
  // One stub and one home directory per program: the home's real path is fixed on
  // first use by the path normalisation.
  static void SetUpTestSuite() {
    scratch_ = new testing::TempDir();
    stub_ = new testing::CannedStub();
    home_env_ = new ScopedEnv({{"HOME", scratch_->file("home")}});
    fsx::make_dirs(scratch_->file("home/.claude/projects/-w"));
    fsx::make_dirs(scratch_->file("home/.codex/sessions/2024/06/02"));
  }
  static void TearDownTestSuite() {
    delete home_env_;
    delete stub_;
    delete scratch_;
  }
  static std::string canned_path() { return stub_->canned_path(); }
  static std::string home(std::string_view rel) {
    return scratch_->file("home/" + std::string(rel));
  }

  void SetUp() override {
    ASSERT_TRUE(stub_->running());
    env_.set("OSTREL_DATA_DIR", root_.file("data"));
    fsx::make_dirs(root_.file("data"));
    env_.set("OSTREL_LLM_URL", stub_->url());
    env_.set("OSTREL_EMBED_URL", stub_->url());
    env_.unset("OSTREL_EXTRACT_DOMAIN");
    env_.unset("OSTREL_EXTRACT_PARALLEL");
    entrylog::clear_memo();
    engine_.clock() = clock_.clock();
  }
  void TearDown() override { testing::write_all(canned_path(), ""); }

  // Holds the first extraction request whose prompt holds match until released, so the
  // test acts while it is in flight.
  struct Hold {
    std::atomic<bool> inside{false};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<Hold> hold_request(const std::string& match) {
    auto hold = std::make_shared<Hold>();
    engine_.seams.llm_complete = [hold, match, real = engine_.seams.llm_complete](
                                     std::string_view url, std::string_view prompt, double timeout,
                                     int tokens, const std::atomic<bool>* cancel) {
      if (text::contains(prompt, match) && !hold->inside.exchange(true)) {
        testing::wait_until([&] { return hold->released.load(); }, 60);
      }
      return real(url, prompt, timeout, tokens, cancel);
    };
    return hold;
  }

  // Extraction requests whose body holds `match` get `status` (and no facts).
  static void fail_requests(const std::string& match, int status = 500, int delay_ms = 0) {
    testing::write_all(canned_path(), json::dumps(Json{{"path", "/v1/chat/completions"},
                                                       {"match", match},
                                                       {"status", status},
                                                       {"delay_ms", delay_ms},
                                                       {"body", "{}"}}) +
                                          "\n");
  }

  std::string mem_dir() const { return entrylog::scope_dir("ws1", root_.path(), "channel"); }
  Json sessions() const { return catchup::read_sessions_ledger(mem_dir()); }
  std::vector<Json> ledger_lines() const {
    std::vector<Json> out;
    const std::string data = fsx::read_file(catchup::sessions_ledger_path(mem_dir())).value_or("");
    for (std::string_view line : text::split_records(data)) {
      out.push_back(*json::loads(line));
    }
    return out;
  }
  std::vector<Json> entries() const {
    std::vector<Json> out;
    for (const auto& e : *entrylog::load_entries(entrylog::jsonl_path(mem_dir()))) {
      out.push_back(e->json());
    }
    return out;
  }

  // A Claude Code transcript of n user messages of about 200 characters each, every
  // one naming its own number.
  static std::string claude_lines(int n, int first = 0) {
    std::string out;
    for (int i = first; i < first + n; ++i) {
      const std::string text =
          "We decided service " + std::to_string(i) + " always listens on port " +
          std::to_string(9000 + i) + " because the shared gateway requires a fixed port for " +
          "every worker in the staging cluster, and the release checklist must name it too.";
      out += json::dumps(Json{{"type", "user"},
                              {"message", {{"role", "user"}, {"content", text}}},
                              {"timestamp", "2024-05-14T09:00:00.000Z"}}) +
             "\n";
    }
    return out;
  }
  static std::string write_transcript(const std::string& name, const std::string& content) {
    const std::string path = home(".claude/projects/-w/" + name + ".jsonl");
    testing::write_all(path, content);
    return path;
  }

  // Waits until the worker has drained its queue.
  Json drained() {
    Json st;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          st = engine_.backfill_status();
          return st["running"].is_null() && st["queue"].empty();
        },
        120));
    return st;
  }

  static inline testing::TempDir* scratch_ = nullptr;
  static inline testing::CannedStub* stub_ = nullptr;
  static inline ScopedEnv* home_env_ = nullptr;
  testing::TempDir root_;
  ScopedEnv env_;
  StepClock clock_;
  MemoryEngine engine_;
};

// ---- One transcript -------------------------------------------------------------------

TEST_F(BackfillTest, FullBackfillOfEachHostStoresMemoriesAndRecordsCoverage) {
  struct Case {
    const char* fixture;
    std::string path;
    const char* session;
    bool ledger_events;
    const char* model;
  };
  const Case cases[] = {
      {"claude.jsonl", home(".claude/projects/-w/1234abcd-0000.jsonl"), "1234abcd-0000", true,
       "claude-sonnet-4-5"},
      {"codex.jsonl", home(".codex/sessions/2024/06/02/rollout-x.jsonl"), "rollout-x", false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    testing::TempDir root;
    const std::string mem = entrylog::scope_dir("ws1", root.path(), "channel");
    const std::string content =
        testing::read_all(testing::fixture_path(std::string("engine/backfill/") + c.fixture));
    testing::write_all(c.path, content);
    const int64_t size = static_cast<int64_t>(content.size());

    std::vector<std::tuple<int64_t, int64_t, std::optional<int64_t>>> reports;
    const Json result =
        engine_.backfiller().session("ws1", root.path(), c.path, c.session,
                                     [&](int64_t done, int64_t total, std::optional<int64_t> text) {
                                       reports.emplace_back(done, total, text);
                                     });
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result.find("paused"), result.end());
    EXPECT_EQ(result["covered_bytes"], size);
    EXPECT_EQ(result["total_bytes"], size);
    EXPECT_GT(result["added"].get<int64_t>(), 0);

    // One batch: its record, then the closing record, both up to the end.
    const std::string data = fsx::read_file(catchup::sessions_ledger_path(mem)).value_or("");
    std::vector<Json> lines;
    for (std::string_view l : text::split_records(data)) lines.push_back(*json::loads(l));
    ASSERT_EQ(lines.size(), 2u);
    const std::string stored_path = "~" + c.path.substr(home("").size() - 1);
    for (const Json& rec : lines) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : rec.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"session", "path", "covered_bytes", "total_bytes",
                                                "text_bytes", "at", "src", "spans", "mark"}));
      EXPECT_EQ(rec["session"], c.session);
      EXPECT_EQ(rec["path"], stored_path);
      EXPECT_EQ(rec["covered_bytes"], size);
      EXPECT_EQ(rec["total_bytes"], size);
      EXPECT_EQ(rec["src"], "backfill");
      EXPECT_EQ(rec["spans"], Json::array());
    }
    const int64_t text_bytes = lines[0]["text_bytes"].get<int64_t>();
    EXPECT_GT(text_bytes, 0);
    EXPECT_EQ(lines[1]["text_bytes"], text_bytes);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_tuple(int64_t{0}, size, std::optional<int64_t>()));
    EXPECT_EQ(reports[1], std::make_tuple(size, size, std::optional<int64_t>(text_bytes)));

    // Memories carry the backfill provenance; the extraction power went back to normal.
    const entrylog::Entries stored = entrylog::load_entries(entrylog::jsonl_path(mem));
    ASSERT_FALSE(stored->empty());
    for (const auto& e : *stored) {
      const Json& prov = (e->json())["provenance"];
      EXPECT_EQ(prov["source"], "backfill");
      EXPECT_EQ(prov["session"], c.session);
      EXPECT_EQ(prov["curator"], "qwen3-4b-local");
      if (c.model) {
        EXPECT_EQ(prov["model"], c.model);
      } else {
        EXPECT_EQ(prov.find("model"), prov.end());
      }
    }
    EXPECT_EQ(engine_.ingestor().extract_power_kind(), "memory");
    EXPECT_EQ(pathx::exists(pathx::join(mem, "ledger.jsonl")), c.ledger_events);

    // A second run finds everything covered: no record, nothing extracted.
    const Json again = engine_.backfiller().session("ws1", root.path(), c.path, c.session);
    EXPECT_EQ(again, (Json{{"ok", true},
                           {"covered_bytes", size},
                           {"total_bytes", size},
                           {"added", 0},
                           {"superseded", 0}}));
    EXPECT_EQ(fsx::read_file(catchup::sessions_ledger_path(mem)), data);
  }
}

// Sessions written by today's hosts (tests/fixtures/hosts): their turn's facts and, for
// Claude Code, its events are stored, and nothing of the host's own records nor of the
// block we injected.
TEST_F(BackfillTest, RealHostSessionsStoreTheirTurnAndNothingOfTheHostsOwnText) {
  struct Case {
    const char* fixture;
    std::string path;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"hosts/claude-2.1.328.jsonl",
       home(".claude/projects/-w/5a1e0000-host.jsonl"),
       {"file_create ./calc.py", "command python3 calc.py"}},
      {"hosts/rollout-codex-0.169.0.jsonl",
       home(".codex/sessions/2024/06/02/rollout-2026-12-15T18-00-14-01a27adc-0000.jsonl"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    testing::TempDir root;
    const std::string mem = entrylog::scope_dir("ws1", root.path(), "channel");
    testing::write_all(c.path, text::replace(testing::read_all(testing::fixture_path(c.fixture)),
                                             "/tmp/ostrel-host-fixture/proj", root.path()));
    const Json result =
        engine_.backfiller().session("ws1", root.path(), c.path, catchup::session_of_path(c.path));
    EXPECT_EQ(result["ok"], true);
    std::vector<std::string> texts;
    for (const auto& e : *entrylog::load_entries(entrylog::jsonl_path(mem))) {
      texts.push_back(json::get_str(e->json(), "text"));
    }
    bool users_words = false;
    for (const std::string& t : texts) {
      users_words = users_words || text::contains(t, "use python3 for scripts");
      for (const char* foreign : {"AVOID", "[m:", "python2", "environment_context", "AGENTS",
                                  "skill", "Prefer", "sandbox"}) {
        EXPECT_FALSE(text::contains(t, foreign)) << t;
      }
    }
    EXPECT_TRUE(users_words) << text::join(texts, "\n");
    EXPECT_LE(texts.size(), 5u) << text::join(texts, "\n");
    std::vector<std::string> events;
    const std::string ledger = fsx::read_file(pathx::join(mem, "ledger.jsonl")).value_or("");
    for (std::string_view line : text::split_records(ledger)) {
      const Json ev = *json::loads(line);
      events.push_back(json::get_str(ev, "ev") + " " + json::get_str(ev, "path") +
                       json::get_str(ev, "cmd"));
    }
    EXPECT_EQ(events, c.events);
  }
}

// A line the host is still writing is not covered: the next run reads it, whole.
TEST_F(BackfillTest, HalfWrittenLastLineIsLeftForTheNextRun) {
  const std::string done = claude_lines(3);
  const std::string last = claude_lines(1, 3);
  const std::string path = write_transcript("half", done + last.substr(0, last.size() / 2));
  EXPECT_EQ(engine_.backfiller().session("ws1", root_.path(), path, "half")["covered_bytes"],
            static_cast<int64_t>(done.size()));
  EXPECT_EQ(ledger_lines().back()["covered_bytes"], static_cast<int64_t>(done.size()));

  testing::write_all(path, done + last);
  EXPECT_EQ(engine_.backfiller().session("ws1", root_.path(), path, "half")["covered_bytes"],
            static_cast<int64_t>(done.size() + last.size()));
  bool found = false;
  for (const Json& e : entries()) found = found || text::contains(json::get_str(e, "text"), "9003");
  EXPECT_TRUE(found);
}

// Resume point and live fence come from the session's latest record.
TEST_F(BackfillTest, RunResumesAtCoverageAndStopsAtARecentLiveFence) {
  const std::string first = claude_lines(3);
  const std::string path = write_transcript("fence", first + claude_lines(60, 3));
  const int64_t size = static_cast<int64_t>(testing::read_all(path).size());
  const int64_t resume = static_cast<int64_t>(first.size());
  const int64_t fence = size / 2;
  const std::string now = scoring::now_iso();
  const std::string old = "2020-01-01T00:00:00+00:00";
  Json live = {{"session", "fence"},  {"path", path},     {"covered_bytes", resume},
               {"live_from", fence},  {"live_end", size}, {"live_at", now},
               {"total_bytes", size}, {"at", now},        {"src", "live"}};
  catchup::ledger_append(mem_dir(), live);

  const size_t log_before = testing::read_all(stub_->log_path()).size();
  const Json fenced = engine_.backfiller().session("ws1", root_.path(), path, "fence");
  EXPECT_EQ(fenced["covered_bytes"], fence);
  std::vector<Json> lines = ledger_lines();
  ASSERT_GE(lines.size(), 3u);
  // Batch records keep the live range as the range that ends the coverage; the closing
  // one joins the prefix to it, so the whole file is one range.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["live_from"], fence);
    EXPECT_EQ(lines[i]["live_at"], now);
    EXPECT_EQ(lines[i]["spans"], (Json::array({Json::array({fence, size})})));
    // Batches end at a message's end; none ends past the fence.
    EXPECT_LE(lines[i]["covered_bytes"].get<int64_t>(), fence);
  }
  EXPECT_EQ(lines.back()["covered_bytes"], size);
  EXPECT_EQ(lines.back()["live_from"], 0);
  EXPECT_EQ(lines.back()["live_end"], size);
  // Only messages after the resume point and before the fence were read.
  const std::string asked = testing::read_all(stub_->log_path()).substr(log_before);
  EXPECT_EQ(asked.find("service 2 always"), std::string::npos);
  EXPECT_NE(asked.find("service 3 always"), std::string::npos);

  // Within the gap the fenced record keeps the fence: the turns written since are live
  // capture's to send.
  const std::string later = claude_lines(3, 63);
  testing::write_all(path, testing::read_all(path) + later);
  const int64_t grown = size + static_cast<int64_t>(later.size());
  const size_t n = ledger_lines().size();
  EXPECT_EQ(engine_.backfiller().session("ws1", root_.path(), path, "fence")["covered_bytes"],
            size);
  EXPECT_EQ(ledger_lines().size(), n);

  // Forced, the run goes to the end, reads only what nobody read, and its records drop
  // the fence.
  const size_t log_forced = testing::read_all(stub_->log_path()).size();
  const Json forced = engine_.backfiller().session("ws1", root_.path(), path, "fence", {}, true);
  EXPECT_EQ(forced["covered_bytes"], grown);
  const Json last = ledger_lines().back();
  EXPECT_EQ(last.find("live_from"), last.end());
  EXPECT_EQ(last["covered_bytes"], grown);
  const std::string forced_asked = testing::read_all(stub_->log_path()).substr(log_forced);
  EXPECT_EQ(forced_asked.find("service 62 always"), std::string::npos);
  EXPECT_NE(forced_asked.find("service 64 always"), std::string::npos);

  // A stale live record, or live capture switched off, does not fence either.
  for (const bool stale : {true, false}) {
    live["session"] = "fence2";
    live["covered_bytes"] = 0;
    live["live_at"] = stale ? old : now;
    live["at"] = stale ? old : now;
    testing::write_all(catchup::sessions_ledger_path(mem_dir()), json::dumps(live) + "\n");
    testing::write_all(root_.file("data/memory-extraction-mode"), stale ? "auto" : " OFF\n");
    EXPECT_EQ(engine_.backfiller().session("ws1", root_.path(), path, "fence2")["covered_bytes"],
              grown)
        << stale;
  }
}

// Every rollout's name starts "rollout-": two sessions of one day keep a summary each,
// under the rollout's own id from its name or else its session_meta record.
TEST_F(BackfillTest, CodexSessionsOfOneDayKeepTheirOwnSummaries) {
  auto rollout = [](const std::string& id, const char* words) {
    std::string out = json::dumps(Json{{"timestamp", "2024-06-02T10:00:00.000Z"},
                                       {"type", "session_meta"},
                                       {"payload", {{"id", id}, {"cwd", "/w"}}}}) +
                      "\n";
    for (int i = 0; i < 3; ++i) {
      const std::string text = std::string("We decided ") + words + " stay because " + words +
                               " matter for release " + std::to_string(i) + ".";
      out += json::dumps(Json{{"timestamp", "2024-06-02T10:00:05.000Z"},
                              {"type", "event_msg"},
                              {"payload", {{"type", "user_message"}, {"message", text}}}}) +
             "\n";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string files[2];  // under the day's folder
    std::string ids[2];    // session_meta ids
    const char* want[2];   // summary subjects
  };
  const Case cases[] = {
      {"uuid names",
       {"rollout-2024-06-02T10-00-00-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl",
        "rollout-2024-06-02T11-00-00-9f8e7d6c-5b4a-4c3d-8e1f-0a9b8c7d6e5f.jsonl"},
       {"meta-one", "meta-two"},
       {"session:s_0a1b2c3d:2024-06-02", "session:s_9f8e7d6c:2024-06-02"}},
      {"session_meta ids",
       {"rollout-morning.jsonl", "rollout-evening.jsonl"},
       {"c0dexaaa-1", "c0dexbbb-2"},
       {"session:s_c0dexaaa:2024-06-02", "session:s_c0dexbbb:2024-06-02"}},
  };
  const char* words[2] = {"alpha bravo charlie", "delta echo foxtrot"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const std::string mem = entrylog::scope_dir("ws1", root.path(), "channel");
    for (int i = 0; i < 2; ++i) {
      const std::string path = home(".codex/sessions/2024/06/02/" + c.files[i]);
      testing::write_all(path, rollout(c.ids[i], words[i]));
      engine_.backfiller().session("ws1", root.path(), path, catchup::session_of_path(path));
    }
    std::vector<std::string> subjects;
    const entrylog::Entries current =
        entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(mem)));
    for (const auto& e : *current) {
      const std::string subject = json::get_str(e->json(), "subject");
      if (subject.starts_with("session:")) subjects.push_back(subject);
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{c.want[0], c.want[1]}));
  }
}

TEST_F(BackfillTest, FailedBatchIsNeverRecordedAndTheNextRunReadsItAgain) {
  const std::string path = write_transcript("failing", claude_lines(60) + claude_lines(60, 500));
  fail_requests("service 501 ");  // a window of the second batch

  std::vector<int64_t> done;
  try {
    engine_.backfiller().session(
        "ws1", root_.path(), path, "failing",
        [&](int64_t d, int64_t, std::optional<int64_t>) { done.push_back(d); });
    FAIL() << "the run should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "extraction failed for 1 window(s) — will resume");
  }
  EXPECT_EQ(engine_.ingestor().extract_power_kind(), "memory");
  // The first batch stands; the failed one left no record.
  std::vector<Json> lines = ledger_lines();
  ASSERT_EQ(lines.size(), 1u);
  const int64_t first_end = lines[0]["covered_bytes"].get<int64_t>();
  EXPECT_EQ(done, (std::vector<int64_t>{0, first_end}));
  EXPECT_FALSE(entries().empty());

  // The next run resumes after the first batch and counts the failed batch once: its
  // text count ends where an unbroken run of the same transcript ends.
  testing::write_all(canned_path(), "");
  const Json result = engine_.backfiller().session("ws1", root_.path(), path, "failing");
  lines = ledger_lines();
  EXPECT_EQ(result["covered_bytes"], lines.back()["total_bytes"]);
  EXPECT_GT(lines[1]["covered_bytes"].get<int64_t>(), first_end);

  testing::TempDir other;
  engine_.backfiller().session("ws1", other.path(), path, "unbroken");
  const Json unbroken = catchup::read_sessions_ledger(
      entrylog::scope_dir("ws1", other.path(), "channel"))["unbroken"];
  EXPECT_EQ(lines.back()["text_bytes"], unbroken["text_bytes"]);
}

// A batch whose extractor output cannot be read, even halved, fails like one without a
// reply: no record, and the next run reads it. Only "[]" says there is nothing.
TEST_F(BackfillTest, UnreadableBatchIsNeverRecordedAndTheNextRunReadsItAgain) {
  struct Case {
    const char* session;
    const char* content;
    const char* error;  // nullptr: the batch is read
  };
  const Case cases[] = {
      {"prose", "I found nothing worth keeping.",
       "extractor output unparseable for 1 window(s) — will resume"},
      {"numbers", "[1, 2, 3]", "extractor output unparseable for 1 window(s) — will resume"},
      {"strings", R"(["service 700 listens on port 9700"])",
       "extractor output unparseable for 1 window(s) — will resume"},
      {"empty", "", "extraction failed for 1 window(s) — will resume"},
      {"nothing", "[]", nullptr},
  };
  int first = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const std::string path = write_transcript(c.session, claude_lines(2, first));
    first += 2;
    testing::write_all(canned_path(), json::dumps(Json{{"path", "/v1/chat/completions"},
                                                       {"match", kExtractMark},
                                                       {"content", c.content}}) +
                                          "\n");
    if (c.error == nullptr) {
      const Json r = engine_.backfiller().session("ws1", root_.path(), path, c.session);
      EXPECT_EQ(r["added"], 0);
      EXPECT_EQ(sessions()[c.session]["covered_bytes"], r["total_bytes"]);
      continue;
    }
    try {
      engine_.backfiller().session("ws1", root_.path(), path, c.session);
      ADD_FAILURE() << "the run should fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(json::find(sessions(), c.session), nullptr);

    testing::write_all(canned_path(), "");
    const size_t asked = testing::requests_to(stub_->log_path(), "/v1/chat/completions").size();
    const Json r = engine_.backfiller().session("ws1", root_.path(), path, c.session);
    EXPECT_EQ(sessions()[c.session]["covered_bytes"], r["total_bytes"]);
    EXPECT_GT(testing::requests_to(stub_->log_path(), "/v1/chat/completions").size(), asked);
  }
}

// Only a run that walked more than 200,000 bytes measures the text ratio; in quiet mode
// the run idles after each full batch for as long as it took, at most 10 s.
TEST_F(BackfillTest, LongRunStoresTheTextRatioAndQuietModeIdlesAfterBatches) {
  const std::string ratio_file = catchup::text_ratio_file();  // root fixed at first use
  fsx::make_dirs(pathx::dirname(ratio_file));
  fsx::remove_file(ratio_file);
  const std::string small = write_transcript("small", claude_lines(60));
  engine_.backfiller().session("ws1", root_.path(), small, "small");
  EXPECT_FALSE(pathx::exists(ratio_file));

  testing::write_all(root_.file("data/memory-backfill-power"), "quiet\n");
  clock_.per_read = 4.0;
  const std::string big = write_transcript("big", claude_lines(1100, 1000));
  const Json result = engine_.backfiller().session("ws1", root_.path(), big, "big");
  clock_.per_read = 0.0;
  const int64_t size = result["covered_bytes"].get<int64_t>();
  ASSERT_GT(size, 200000);
  const Json rec = sessions()["big"];
  char want[32];
  std::snprintf(want, sizeof want, "%.4f",
                static_cast<double>(rec["text_bytes"].get<int64_t>()) / static_cast<double>(size));
  EXPECT_EQ(testing::read_all(ratio_file), want);
  fsx::remove_file(ratio_file);

  const std::vector<double> slept = clock_.slept();
  EXPECT_GE(slept.size(), 15u);
  for (double s : slept) {
    EXPECT_GT(s, 0.0);
    EXPECT_LE(s, 10.0);
  }
}

TEST_F(BackfillTest, TranscriptThatIsNoRegularFileFailsBeforeAnythingIsWritten) {
  const std::string fifo = home(".claude/projects/-w/fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool reported = false;
  const auto cb = [&](int64_t, int64_t, std::optional<int64_t>) { reported = true; };
  EXPECT_THROW(engine_.backfiller().session("ws1", root_.path(), fifo, "fifo", cb),
               std::runtime_error);
  EXPECT_THROW(engine_.backfiller().session("ws1", root_.path(), home("gone.jsonl"), "gone", cb),
               std::system_error);
  EXPECT_FALSE(reported);
  EXPECT_FALSE(pathx::exists(catchup::sessions_ledger_path(mem_dir())));
  ::unlink(fifo.c_str());
}

// ---- Queue and worker --------------------------------------------------------------------

TEST_F(BackfillTest, EnqueueRefusesWhatCouldLeaveTheTranscriptFolders) {
  const std::string good = write_transcript("good", claude_lines(1));
  for (const char* sid : {"", ".", "..", "a/b", "../x", "a b", "s\n", "caf\xC3\xA9"}) {
    EXPECT_THROW(engine_.backfiller().enqueue("ws1", root_.path(), good, sid),
                 std::invalid_argument)
        << sid;
  }
  EXPECT_THROW(engine_.backfiller().enqueue("a/b", root_.path(), good, "s"), std::invalid_argument);
  EXPECT_THROW(engine_.backfiller().enqueue("ws1", "", good, "s"), std::invalid_argument);

  testing::write_all(root_.file("elsewhere.jsonl"), claude_lines(1));
  const std::string inward = home(".claude/projects/-w/link-out.jsonl");
  ASSERT_EQ(::symlink(root_.file("elsewhere.jsonl").c_str(), inward.c_str()), 0);
  testing::write_all(home(".claude/projects/-w/notes.txt"), "x");
  const std::string fifo = home(".codex/sessions/fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {root_.file("elsewhere.jsonl"), inward, home(".claude/projects/-w/notes.txt"), fifo,
        home(".claude/projects/-w/missing.jsonl"), std::string(".claude/projects/-w/good.jsonl")}) {
    try {
      engine_.backfiller().enqueue("ws1", root_.path(), path, "s");
      ADD_FAILURE() << path;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid transcript path");
    }
  }
  // A link from elsewhere into the folders is followed; the real path is queued.
  const std::string outward = root_.file("link-in.jsonl");
  ASSERT_EQ(::symlink(good.c_str(), outward.c_str()), 0);
  EXPECT_EQ(backfill::resolve_transcript_path(outward), pathx::realpath(good));
  engine_.backfiller().enqueue("ws1", root_.path(), outward, "good");
  drained();
  EXPECT_EQ(sessions()["good"]["path"], "~/.claude/projects/-w/good.jsonl");
  EXPECT_EQ(engine_.backfill_status()["error"], nullptr);
  ::unlink(inward.c_str());
  ::unlink(fifo.c_str());
}

TEST_F(BackfillTest, FailingExtractorIsRetriedWithGrowingWaitsThenGivenUp) {
  const std::string path = write_transcript("0badc0de-77", claude_lines(2));
  fail_requests("");  // every extraction request fails
  const size_t asked_before =
      testing::requests_to(stub_->log_path(), "/v1/chat/completions").size();
  std::vector<Json> errors_while_waiting;
  clock_.on_sleep = [&] { errors_while_waiting.push_back(engine_.backfill_status()["error"]); };

  engine_.backfiller().enqueue("ws1", root_.path(), path, "0badc0de-77");
  const Json st = drained();
  EXPECT_EQ(clock_.slept(), (std::vector<double>{10, 20, 30, 40}));
  const std::string msg = "0badc0de: extraction failed for 1 window(s) — will resume";
  EXPECT_EQ(st["error"], msg);
  ASSERT_EQ(errors_while_waiting.size(), 4u);
  for (const Json& e : errors_while_waiting) EXPECT_EQ(e, msg + " — retrying");
  EXPECT_EQ(testing::requests_to(stub_->log_path(), "/v1/chat/completions").size(),
            asked_before + 5);
  EXPECT_FALSE(pathx::exists(catchup::sessions_ledger_path(mem_dir())));

  // A pause asked while the worker waits lets the next attempt start, which stops at
  // its first message: the job ends without error and without a record.
  clock_.on_sleep = [&] { engine_.backfill_pause("0badc0de-77"); };
  engine_.backfiller().enqueue("ws1", root_.path(), path, "0badc0de-77");
  EXPECT_EQ(drained()["error"], nullptr);
  EXPECT_EQ(clock_.slept().size(), 5u);
  EXPECT_FALSE(pathx::exists(catchup::sessions_ledger_path(mem_dir())));
}

TEST_F(BackfillTest, PauseDuringAFailingAttemptGivesTheJobUp) {
  const std::string path = write_transcript("slowfail", claude_lines(120, 200));
  fail_requests("service 201 always");
  const auto hold = hold_request("service 201 always");
  engine_.backfiller().enqueue("ws1", root_.path(), path, "slowfail");
  ASSERT_TRUE(testing::wait_until([&] { return hold->inside.load(); }, 60));
  EXPECT_EQ(engine_.backfill_pause("slowfail")["stop_sid"], "slowfail");
  hold->released = true;
  const Json st = drained();
  EXPECT_EQ(st["error"], "slowfail: extraction failed for 1 window(s) — will resume");
  EXPECT_TRUE(clock_.slept().empty());
}

// Jobs run in the order queued; a pause stops the running one after its batch in hand
// and withdraws queued ones; queuing the session again resumes where it stopped.
TEST_F(BackfillTest, PausedJobResumesWhereItStoppedAndQueuedJobsKeepTheirOrder) {
  const std::string a = write_transcript("a-long", claude_lines(160, 300));
  const std::string b = write_transcript("b-short", claude_lines(1, 900));
  const std::string c = write_transcript("c-short", claude_lines(1, 901));
  const std::string d = write_transcript("d-short", claude_lines(1, 902));
  // The first batch's first window is held, so the pause lands while it runs.
  const auto hold = hold_request("service 301 always");
  engine_.backfiller().enqueue("ws1", root_.path(), a, "a-long");
  engine_.backfiller().enqueue("ws1", root_.path(), b, "b-short");
  engine_.backfiller().enqueue("ws1", root_.path(), c, "c-short");
  engine_.backfiller().enqueue("ws1", root_.path(), d, "d-short");
  // A running or waiting session is not queued twice, forced or not.
  engine_.backfill_enqueue("ws1", root_.path(), c, "c-short", true);
  ASSERT_TRUE(testing::wait_until([&] { return hold->inside.load(); }, 60));
  Json st = engine_.backfiller().enqueue("ws1", root_.path(), a, "a-long");
  EXPECT_EQ(st["running"], "a-long");
  EXPECT_EQ(st["queue"], (Json{"b-short", "c-short", "d-short"}));

  st = engine_.backfill_pause("d-short");  // queued, not running
  EXPECT_EQ(st["queue"], (Json{"b-short", "c-short"}));
  EXPECT_EQ(st["stop_sid"], nullptr);
  st = engine_.backfill_pause("a-long");
  EXPECT_EQ(st["stop_sid"], "a-long");
  hold->released = true;
  st = drained();
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["pct"], 0);

  const std::vector<Json> lines = ledger_lines();
  std::vector<std::string> order;
  for (const Json& l : lines) order.push_back(l["session"].get<std::string>());
  ASSERT_FALSE(order.empty());
  // a-long: the batch in hand when the pause came, and no closing record.
  EXPECT_EQ(order,
            (std::vector<std::string>{"a-long", "b-short", "b-short", "c-short", "c-short"}));
  const int64_t paused_at = lines[0]["covered_bytes"].get<int64_t>();
  const int64_t a_size = static_cast<int64_t>(testing::read_all(a).size());
  EXPECT_GT(paused_at, 0);
  EXPECT_LT(paused_at, a_size);
  EXPECT_FALSE(sessions().contains("d-short"));

  engine_.backfiller().enqueue("ws1", root_.path(), a, "a-long");
  st = drained();
  EXPECT_EQ(st["error"], nullptr);
  const Json done = sessions()["a-long"];
  EXPECT_EQ(done["covered_bytes"], a_size);
  // The resumed job walked only what the paused one left.
  EXPECT_EQ(st["covered_bytes"], a_size);
  EXPECT_EQ(st["walked_bytes"], a_size - paused_at);
}

TEST_F(BackfillTest, StatusCarriesStoredPaceAndKeepsProgressAfterTheQueueEmpties) {
  // The data root of these files is fixed at its first use in the process.
  const std::string rate_file = catchup::rate_file();
  fsx::make_dirs(pathx::dirname(rate_file));
  testing::write_all(rate_file, "123.5");
  testing::write_all(catchup::text_ratio_file(), "0.2500");
  EXPECT_EQ(json::dumps(engine_.backfill_status()),
            R"({"running": null, "queue": [], "pct": 0, "error": null, "stop_sid": null, )"
            R"("rate_bps": 123.5, "text_ratio": 0.25})");

  // A job that takes no time measures no rate: the stored one stays.
  const std::string quick = write_transcript("quick", claude_lines(60));
  engine_.backfiller().enqueue("ws1", root_.path(), quick, "quick");
  Json st = drained();
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"running", "queue", "pct", "error", "stop_sid",
                                      "covered_bytes", "total_bytes", "elapsed_s", "walked_bytes",
                                      "text_walked", "rate_bps", "text_ratio"}));
  const int64_t size = static_cast<int64_t>(testing::read_all(quick).size());
  EXPECT_EQ(st["covered_bytes"], size);
  EXPECT_EQ(st["total_bytes"], size);
  EXPECT_EQ(st["walked_bytes"], size);
  EXPECT_EQ(st["rate_bps"], 123.5);
  EXPECT_EQ(testing::read_all(rate_file), "123.5");

  // A long job (the clock moves with every reading) measures both rates and folds its
  // byte rate into the stored one.
  clock_.per_read = 7.0;
  const std::string slow = write_transcript("slow", claude_lines(160));
  engine_.backfiller().enqueue("ws1", root_.path(), slow, "slow");
  st = drained();
  clock_.per_read = 0.0;
  ASSERT_TRUE(st.contains("text_rate_bps"));
  EXPECT_GT(st["text_rate_bps"].get<double>(), 0.0);
  const double measured = st["rate_bps"].get<double>();
  EXPECT_GT(measured, 0.0);
  EXPECT_NE(measured, 123.5);
  char want[64];
  std::snprintf(want, sizeof want, "%.1f", 0.6 * 123.5 + 0.4 * measured);
  EXPECT_EQ(testing::read_all(rate_file), want);
  fsx::remove_file(rate_file);
  fsx::remove_file(catchup::text_ratio_file());
}

// Enqueues from many threads while the worker keeps running out of work and leaving:
// every job must still run.
TEST_F(BackfillTest, ConcurrentEnqueueWhileTheWorkerExitsNeverStrandsAJob) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      write_transcript("j" + std::to_string(t) + "-" + std::to_string(i),
                       "{\"type\": \"summary\"}\n");
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string sid = "j" + std::to_string(t) + "-" + std::to_string(i);
        try {
          engine_.backfiller().enqueue("ws1", root_.path(),
                                       home(".claude/projects/-w/" + sid + ".jsonl"), sid);
        } catch (const std::exception&) {
          refused++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  const Json st = drained();
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(sessions().size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace ostrel::engine
