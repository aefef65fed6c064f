// Every view of a ledger read as it grew equals the same view of a fresh parse of the
// same bytes: the derived data carried from one parse to the next never goes stale.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/fsx.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"
#include "ledger/recall.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

const char* const kIncrementalQuestion =
    "why did the pytest run of tests/test_a.py fail after step 3 in a.py?";

std::string all_views(const std::string& mem) {
  std::string out;
  auto add = [&out](std::string_view name, const std::string& text) {
    out += "== ";
    out += name;
    out += "\n" + text + "\n";
  };
  QueryResult whole = query(mem, {.limit = 0});
  add("record", render_block(whole.events, whole.coverage));
  QueryResult failed = query(mem, {.kind = Json::array({"test_run"}), .ok = false, .limit = 50});
  add("failed runs", render_block(failed.events, failed.coverage));
  add("relevant", render_events_block(relevant_events(mem, kIncrementalQuestion, 6).events));
  FlipsResult f = flips(mem, nullptr, 20);
  add("flips", render_flips(f.flips, f.coverage));
  add("durable", durable_changes(mem));
  add("attempts", attempts_digest(mem));
  add("aggregates", activity_aggregates(mem));
  add("story", story_digest(mem));
  add("first seen", render_first_seen(first_seen(mem, kIncrementalQuestion)));
  add("window", render_step_window(step_window(mem, std::vector<int64_t>{3, 20}, 2, 16).events));
  add("resonance", resonant_record(mem, kIncrementalQuestion));
  add("connected", connected_record(mem, kIncrementalQuestion));
  return out;
}

// Random ledger lines, in time order unless late lines are asked for: edits that undo earlier ones
// (durability changes), flipping test runs, scaffold edits, reasoning turns, and outcomes
// arriving on later lines (records replaced in place) unless every_outcome_at_once.
class LineMaker {
 public:
  explicit LineMaker(unsigned seed, bool every_outcome_at_once = false)
      : rng_(seed), at_once_(every_outcome_at_once) {}

  std::string chunk(int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += json::dumps(next()) + "\n";
    return out;
  }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  void write_late_lines() { late_ = true; }

 private:
  Json next() {
    if (!pending_.empty() && pick(3) == 0) {
      const size_t k = static_cast<size_t>(pick(static_cast<int>(pending_.size())));
      Json done = pending_[k];
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
      done["ok"] = pick(3) != 0;
      return done;
    }
    // A late line (another session's, written after later ones) sorts before them.
    const int t = late_ && clock_ > 5 && pick(4) == 0 ? clock_ - 1 - pick(5) : clock_;
    char at[32];
    std::snprintf(at, sizeof at, "2025-05-01T%02d:%02d:%02d", t / 3600, t / 60 % 60, t % 60);
    ++clock_;
    Json rec = {{"ev", "command"},
                {"at", at},
                {"tool", "Bash"},
                {"ok", nullptr},
                {"tid", "t" + std::to_string(clock_)}};
    const char* texts[] = {"a = 1", "a = 2", "print(x)", "return total", "b"};
    const char* paths[] = {"./a.py", "./src/b.py", "./tests/test_a.py", "./tmp/repro.py"};
    switch (pick(9)) {
      case 0:
      case 1:
        rec["ev"] = "test_run";
        rec["cmd"] = "pytest -q tests/test_a.py";
        rec["result"] = pick(4) ? "1 passed" : "no tests ran";
        break;
      case 2:
      case 3:
        rec["cmd"] = pick(2) ? "make build" : "cd ./src && ls";
        break;
      case 4:
        rec["ev"] = "tool";
        rec["tool"] = "think";
        rec["result"] = pick(2) ? "the retry fails in a.py" : "print(x) shows the total";
        break;
      default: {
        rec["ev"] = pick(5) ? "file_edit" : "file_create";
        rec["tool"] = "Edit";
        const char* p = paths[pick(4)];
        rec["path"] = p;
        rec["old"] = texts[pick(5)];
        rec["new"] = texts[pick(5)];
        if (std::string_view(p).find("tmp") != std::string_view::npos) rec["scaffold"] = 1;
      }
    }
    if (at_once_ || pick(2)) {
      rec["ok"] = pick(3) != 0;
    } else {
      pending_.push_back(rec);
    }
    return rec;
  }

  std::mt19937 rng_;
  bool at_once_;
  bool late_ = false;
  int clock_ = 0;
  std::vector<Json> pending_;  // events written without outcome
};

// The views of a grown ledger equal a fresh parse's; a failure names the first line that
// differs and the view it belongs to (the texts run to megabytes).
void expect_same_views(const std::string& incremental, const std::string& expected,
                       const std::string& where) {
  if (incremental == expected) return;
  const std::vector<std::string> got = text::split(incremental, "\n");
  const std::vector<std::string> want = text::split(expected, "\n");
  std::string view;
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "<end>";
    const std::string w = i < want.size() ? want[i] : "<end>";
    if (w.starts_with("== ")) view = w;
    ASSERT_EQ(g, w) << where << ", view " << view << ", line " << i;
  }
}

void expect_views_of_fresh_parse(const LedgerWorkspace& grown, const std::string& where) {
  const std::string incremental = all_views(grown.mem());
  LedgerWorkspace fresh;
  testing::write_all(fresh.ledger(), testing::read_all(grown.ledger()));
  expect_same_views(incremental, all_views(fresh.mem()), where);
}

TEST(ViewsIncremental, GrownLedgerViewsEqualFreshParses) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 6; ++round) {
    LineMaker lines(seed + static_cast<unsigned>(round));
    LedgerWorkspace grown;
    for (int step = 0; step < 12; ++step) {
      fsx::append_lines(grown.ledger(), lines.chunk(1 + lines.pick(5)));
      expect_views_of_fresh_parse(
          grown, "round " + std::to_string(round) + ", append " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
}

// Lines that sort before earlier ones renumber every later record's step, as a fresh
// parse does.
TEST(ViewsIncremental, LateLinesRenumberLaterSteps) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 4; ++round) {
    LineMaker lines(seed + static_cast<unsigned>(round));
    lines.write_late_lines();
    LedgerWorkspace grown;
    for (int step = 0; step < 10; ++step) {
      fsx::append_lines(grown.ledger(), lines.chunk(1 + lines.pick(3)));
      expect_views_of_fresh_parse(
          grown, "round " + std::to_string(round) + ", append " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
}

// The views over the newest 4,000 events keep indexes that slide with the ledger (no
// record is replaced, so every append extends them) and are rebuilt once they hold
// three windows: each stage still equals a fresh parse.
TEST(ViewsIncremental, WindowsSlideWithTheLedger) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  LineMaker lines(seed, true);
  LedgerWorkspace grown;
  fsx::append_lines(grown.ledger(), lines.chunk(3990));
  expect_views_of_fresh_parse(grown, "start");
  for (int step = 0; step < 11 && !HasFatalFailure(); ++step) {
    fsx::append_lines(grown.ledger(), lines.chunk(step % 2 ? 1 : 1600));
    expect_views_of_fresh_parse(grown, "append " + std::to_string(step));
  }
}

// Readers build and share the derived data while an appender grows the ledger: the last
// views still equal a fresh parse's (and a sanitizer build sees no race).
TEST(ViewsIncremental, ReadersBesideAnAppender) {
  LedgerWorkspace grown;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) all_views(grown.mem());
    });
  }
  for (int i = 0; i < 40; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-05-01T10:%02d:%02d", i / 60, i % 60);
    Json run = {{"ev", "test_run"},
                {"at", at},
                {"tool", "Bash"},
                {"ok", nullptr},
                {"tid", "r" + std::to_string(i)},
                {"cmd", "pytest -q tests/test_a.py"}};
    Json edit = {{"ev", "file_edit"},
                 {"at", at},
                 {"tool", "Edit"},
                 {"ok", true},
                 {"tid", "e" + std::to_string(i)},
                 {"path", "./a.py"},
                 {"old", i % 2 ? "a = 1" : "a = 2"},
                 {"new", i % 2 ? "a = 2" : "a = 1"}};
    std::string chunk = json::dumps(edit) + "\n" + json::dumps(run) + "\n";
    run["ok"] = i % 3 != 0;
    chunk += json::dumps(run) + "\n";
    fsx::append_lines(grown.ledger(), chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  for (auto& t : readers) t.join();
  LedgerWorkspace fresh;
  testing::write_all(fresh.ledger(), testing::read_all(grown.ledger()));
  EXPECT_EQ(all_views(grown.mem()), all_views(fresh.mem()));
}

// Readers share the derived data while an appender writes lines that replace records and
// undo edits, so states are extended and rebuilt under the readers.
TEST(ViewsIncremental, ConcurrentReadersWhileStatesGrowAndRebuild) {
  LedgerWorkspace grown;
  LineMaker lines(7);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        story_digest(grown.mem());
        attempts_digest(grown.mem());
        relevant_events(grown.mem(), kIncrementalQuestion, 6);
        first_seen(grown.mem(), kIncrementalQuestion);
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    fsx::append_lines(grown.ledger(), lines.chunk(1 + i % 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (auto& t : readers) t.join();
  expect_views_of_fresh_parse(grown, "after the appender stopped");
}

// Lines for the resonance profile: long outputs and edits whose lines hold the questions'
// terms in varying numbers (some not ASCII, with every kind of line break), outcomes that
// arrive later and change the output, and optionally late lines.
class LongOutputMaker {
 public:
  explicit LongOutputMaker(unsigned seed, bool late = false) : rng_(seed), late_(late) {}

  std::string chunk(int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += json::dumps(next()) + "\n";
    return out;
  }
  // Precedence and causal edges between tool-use ids, most of them not written yet.
  std::string graph() {
    std::string out;
    for (int i = 0; i < 120; ++i) {
      const int a = pick(60);
      out += json::dumps(Json{{"src", "R" + std::to_string(a)},
                              {"rel", pick(3) ? "precedes" : "caused_fix"},
                              {"dst", "r" + std::to_string(a + 1 + pick(4))}}) +
             "\n";
    }
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // Lines of terms; a word given is on every line.
  std::string body(size_t min_chars, std::string_view every_line = "") {
    const char* words[] = {"gizmo",
                           "widget",
                           "retry_limit",
                           "timeout",
                           "src/a.py",
                           "Über",
                           "ÉCHEC",
                           "passed",
                           "failed",
                           "value",
                           "connection",
                           "x",
                           "tests/test_a.py::test_gizmo"};
    const char* breaks[] = {"\n", "\r\n", "\v", "\u2028", "\x1c"};
    std::string out;
    const char* brk = breaks[pick(5)];
    while (out.size() < min_chars) {
      if (!out.empty()) out += brk;
      for (int w = 1 + pick(6); w > 0; --w) out += std::string(words[pick(13)]) + " ";
      out += every_line;
    }
    return out;
  }
  Json next() {
    if (!pending_.empty() && pick(3) == 0) {
      Json done = pending_.back();
      pending_.pop_back();
      done["ok"] = pick(2) == 0;
      // The outcome replaces the output with one whose lines all hold a term of their own.
      done["result"] = body(pick(2) ? 40 : 900, "arrived_late");
      return done;
    }
    const int t = late_ && clock_ > 5 && pick(5) == 0 ? clock_ - 1 - pick(5) : clock_;
    char at[32];
    std::snprintf(at, sizeof at, "2025-05-01T%02d:%02d:%02d", t / 3600, t / 60 % 60, t % 60);
    ++clock_;
    Json rec = {{"at", at}, {"tid", (pick(2) ? "r" : "R") + std::to_string(clock_)}};
    switch (pick(4)) {
      case 0:
        rec.update({{"ev", "file_edit"},
                    {"tool", "Edit"},
                    {"ok", true},
                    {"path", "./src/a.py"},
                    {"old", "a"},
                    {"new", body(pick(2) ? 100 : 1600)}});
        break;
      case 1:
        rec.update({{"ev", "tool"}, {"tool", "think"}, {"ok", nullptr}, {"result", body(60)}});
        break;
      default:
        rec.update({{"ev", "test_run"},
                    {"tool", "Bash"},
                    {"ok", nullptr},
                    {"cmd", "pytest -q tests/test_a.py"},
                    {"result", body(pick(3) ? 40 : 2500)}});
        if (pick(2)) {
          pending_.push_back(rec);
        } else {
          rec["ok"] = pick(3) != 0;
        }
    }
    return rec;
  }

  std::mt19937 rng_;
  bool late_;
  int clock_ = 0;
  std::vector<Json> pending_;
};

std::string resonance_views(const std::string& mem) {
  const char* const questions[] = {"gizmo widget",
                                   "arrived_late gizmo widget",
                                   "why did retry_limit fail at step 3?",
                                   "über échec timeout in src/a.py",
                                   "connection value passed",
                                   "xyz"};
  std::string out;
  for (const char* q : questions) {
    for (int64_t budget : {110000, 20000, 2500}) {
      ResonanceOptions opts;
      opts.budget_chars = budget;
      opts.entropy_dedup = budget == 20000;
      out += "== " + std::string(q) + " " + std::to_string(budget) + "\n" +
             resonant_record(mem, q, opts) + "\n";
    }
  }
  return out;
}

// The resonance profile keeps per-table words of long outputs and graph links that grow
// with the ledger; outcomes that rewrite an output and late lines make them start again
// from the first changed row. Every stage equals a fresh parse for several questions.
TEST(ViewsIncremental, ResonanceOfGrownLedgersEqualsFreshParses) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 4; ++round) {
    LongOutputMaker lines(seed + static_cast<unsigned>(round), round % 2 == 1);
    LedgerWorkspace grown;
    testing::write_all(grown.mem() + "/graph.jsonl", lines.graph());
    for (int step = 0; step < 10; ++step) {
      fsx::append_lines(grown.ledger(), lines.chunk(1 + step % 3 * 4));
      LedgerWorkspace fresh;
      testing::write_all(fresh.ledger(), testing::read_all(grown.ledger()));
      testing::write_all(fresh.mem() + "/graph.jsonl",
                         testing::read_all(grown.mem() + "/graph.jsonl"));
      expect_same_views(resonance_views(grown.mem()), resonance_views(fresh.mem()),
                        "round " + std::to_string(round) + ", append " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
}

// Readers render the profile while an appender grows the ledger: the shared words and
// links are extended under them, and the last profile equals a fresh parse's.
TEST(ViewsIncremental, ConcurrentResonanceReadersBesideAnAppender) {
  LedgerWorkspace grown;
  LongOutputMaker lines(11);
  testing::write_all(grown.mem() + "/graph.jsonl", lines.graph());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done) resonant_record(grown.mem(), r ? "gizmo widget" : "retry_limit at step 4");
    });
  }
  for (int i = 0; i < 40; ++i) {
    fsx::append_lines(grown.ledger(), lines.chunk(1 + i % 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (auto& t : readers) t.join();
  LedgerWorkspace fresh;
  testing::write_all(fresh.ledger(), testing::read_all(grown.ledger()));
  testing::write_all(fresh.mem() + "/graph.jsonl", testing::read_all(grown.mem() + "/graph.jsonl"));
  expect_same_views(resonance_views(grown.mem()), resonance_views(fresh.mem()), "at the end");
}

}  // namespace
}  // namespace ostrel::eventbook
