// Every view of a ledger read as it grew equals the same view of a fresh parse of the
// same bytes: the derived data carried from one parse to the next never goes stale.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/fsx.hpp"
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

// Events in time order (so steps never move), with outcomes arriving on later lines,
// edits that undo earlier ones, flipping test runs and scaffold edits.
TEST(ViewsIncremental, GrownLedgerViewsEqualFreshParses) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* texts[] = {"a = 1", "a = 2", "print(x)", "return total", "b"};
  const char* paths[] = {"./a.py", "./src/b.py", "./tests/test_a.py", "./tmp/repro.py"};
  for (int round = 0; round < 6; ++round) {
    LedgerWorkspace grown;
    int clock = 0;
    std::vector<Json> pending;  // events written without outcome
    for (int step = 0; step < 12; ++step) {
      std::string chunk;
      const int lines = 1 + pick(5);
      for (int i = 0; i < lines; ++i) {
        if (!pending.empty() && pick(3) == 0) {
          const size_t k = static_cast<size_t>(pick(static_cast<int>(pending.size())));
          Json done = pending[k];
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
          done["ok"] = pick(3) != 0;
          chunk += json::dumps(done) + "\n";
          continue;
        }
        char at[32];
        std::snprintf(at, sizeof at, "2025-05-01T10:%02d:%02d", clock / 60, clock % 60);
        ++clock;
        Json rec = {{"ev", "command"},
                    {"at", at},
                    {"tool", "Bash"},
                    {"ok", nullptr},
                    {"tid", "t" + std::to_string(clock)}};
        switch (pick(4)) {
          case 0:
            rec["ev"] = "test_run";
            rec["cmd"] = "pytest -q tests/test_a.py";
            break;
          case 1:
            rec["cmd"] = pick(2) ? "make build" : "cd ./src && ls";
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
        if (pick(2)) {
          rec["ok"] = pick(3) != 0;
        } else {
          pending.push_back(rec);
        }
        chunk += json::dumps(rec) + "\n";
      }
      fsx::append_lines(grown.ledger(), chunk);
      const std::string incremental = all_views(grown.mem());
      LedgerWorkspace fresh;
      testing::write_all(fresh.ledger(), testing::read_all(grown.ledger()));
      ASSERT_EQ(incremental, all_views(fresh.mem())) << "round " << round << ", append " << step;
    }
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

}  // namespace
}  // namespace ostrel::eventbook
