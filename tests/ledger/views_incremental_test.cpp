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

const char* const kQuestion =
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
  add("relevant", render_events_block(relevant_events(mem, kQuestion, 6).events));
  FlipsResult f = flips(mem, nullptr, 20);
  add("flips", render_flips(f.flips, f.coverage));
  add("durable", durable_changes(mem));
  add("attempts", attempts_digest(mem));
  add("aggregates", activity_aggregates(mem));
  add("story", story_digest(mem));
  add("first seen", render_first_seen(first_seen(mem, kQuestion)));
  add("window", render_step_window(step_window(mem, std::vector<int64_t>{3, 20}, 2, 16).events));
  add("resonance", resonant_record(mem, kQuestion));
  add("connected", connected_record(mem, kQuestion));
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
void expect_views_of_fresh_parse(const LedgerWorkspace& grown, const std::string& where) {
  const std::string incremental = all_views(grown.mem());
  LedgerWorkspace fresh;
  testing::write_all(fresh.ledger(), testing::read_all(grown.ledger()));
  const std::string expected = all_views(fresh.mem());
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
        relevant_events(grown.mem(), kQuestion, 6);
        first_seen(grown.mem(), kQuestion);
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

}  // namespace
}  // namespace ostrel::eventbook
