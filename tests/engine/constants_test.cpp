/*
 * Checks how the engine reads its settings: power-level words from files under the data root, the
 * extract-parallel count from the environment, the recency test for live timestamps, the
 * live-capture switch, and the compiled text patterns with their stop-word set. DataRootTest
 * points OSTREL_DATA_DIR at a fresh temporary directory, so every settings file starts absent.
 * load_engine_settings reads the parallel count and keeps it for the whole process. Tests that
 * load it therefore set the environment first, and the last of them reloads with the variable
 * unset. Most checks run a table of cases and print the input on failure.
 */
#include "engine/constants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "core/json.hpp"
#include "core/timeutil.hpp"
#include "models/stub_harness.hpp"
#include "support/regex_twin.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

// root_ is declared before env_, so its directory already exists when env_ reads root_.path() to
// set OSTREL_DATA_DIR.
class DataRootTest : public ::testing::Test {
 protected:
  TempDir root_;
  ScopedEnv env_{{"OSTREL_DATA_DIR", root_.path()}};
};

using PowerLevels = DataRootTest;

// Levels map to workers as quiet 1, balanced 2 and fast 4. A missing, empty, unknown or non-UTF-8
// file falls back to balanced.
TEST_F(PowerLevels, FileWordDecidesLevelAndWorkers) {
  // With the variable unset, the worker count comes only from the file's level.
  env_.unset("OSTREL_EXTRACT_PARALLEL");
  struct Case {
    const char* content;  // nullptr: no file
    const char* level;
    int workers;
  };
  const Case cases[] = {
      {nullptr, "balanced", 2},     // missing file
      {"  FAST \n", "fast", 4},     // trimmed and lower-cased
      {"quiet", "quiet", 1},        //
      {"turbo", "balanced", 2},     // unknown word
      {"", "balanced", 2},          // empty file
      {"\xff\xfe", "balanced", 2},  // not UTF-8
  };
  // Each case removes the file first, so earlier content never leaks into the missing-file case.
  // The unlink failing when no file exists is ignored.
  for (const Case& c : cases) {
    ::unlink(root_.file("memory-power").c_str());
    if (c.content) write_all(root_.file("memory-power"), c.content);
    EXPECT_EQ(power_level(), c.level) << (c.content ? c.content : "(none)");
    EXPECT_EQ(power_parallel(), c.workers) << (c.content ? c.content : "(none)");
  }
}

// The backfill kind never falls back to memory-power: with only that file saying fast, it still
// reads balanced. Any other kind reads memory-power. spawn_slots then takes the larger worker
// count, fast 4 over quiet 1.
TEST_F(PowerLevels, BackfillKindReadsOnlyItsOwnFile) {
  env_.unset("OSTREL_EXTRACT_PARALLEL");
  write_all(root_.file("memory-power"), "fast");
  EXPECT_EQ(power_level("backfill"), "balanced");
  write_all(root_.file("memory-backfill-power"), "quiet");
  EXPECT_EQ(power_level("backfill"), "quiet");
  EXPECT_EQ(power_level("other"), "fast");
  EXPECT_EQ(spawn_slots(), 4);  // the wider of the two pools
}

// The loaded count of 3 overrides the file's quiet level only while the variable is still present.
// Unsetting it returns power_parallel to the file's 1, even though the loaded value was never
// cleared.
TEST_F(PowerLevels, ExtractParallelIsReadAtLoadAndUsedWhileStillSet) {
  write_all(root_.file("memory-power"), "quiet");
  env_.set("OSTREL_EXTRACT_PARALLEL", "3");
  load_engine_settings();
  env_.set("OSTREL_EXTRACT_PARALLEL", "7");  // later changes do not change the value
  EXPECT_EQ(power_parallel(), 3);
  EXPECT_EQ(spawn_slots(), 3);
  env_.unset("OSTREL_EXTRACT_PARALLEL");
  EXPECT_EQ(power_parallel(), 1);
}

// Unset or empty gives 2, surrounding whitespace and a plus sign are accepted, and zero or
// negative values clamp to 1. Text that is not a whole integer throws std::invalid_argument.
TEST(EngineSettings, ExtractParallelValues) {
  ScopedEnv env;
  struct Case {
    const char* raw;  // nullptr: unset
    int value;
  };
  const Case cases[] = {{nullptr, 2}, {"", 2}, {"4", 4}, {" +5\n", 5}, {"0", 1}, {"-3", 1}};
  for (const Case& c : cases) {
    if (c.raw) {
      env.set("OSTREL_EXTRACT_PARALLEL", c.raw);
    } else {
      env.unset("OSTREL_EXTRACT_PARALLEL");
    }
    load_engine_settings();
    EXPECT_EQ(EXTRACT_PARALLEL(), c.value) << (c.raw ? c.raw : "(unset)");
  }
  for (const char* bad : {"four", "2.5", "1_0", "+", "3 4"}) {
    env.set("OSTREL_EXTRACT_PARALLEL", bad);
    EXPECT_THROW(load_engine_settings(), std::invalid_argument) << bad;
    // The kept value is 1, from the "-3" case that last loaded successfully.
    EXPECT_EQ(EXTRACT_PARALLEL(), 1) << "a failed load keeps the last value";
  }
  // Reloads with the variable unset so later tests in this process see the default of 2.
  env.unset("OSTREL_EXTRACT_PARALLEL");
  load_engine_settings();
}

// Timestamps up to 2700 seconds old count as recent, the boundary included (2700 in, 2701 out),
// and a future time does too. Null, empty, numeric and unparseable values do not.
TEST(LiveRecent, TimesAroundTheGap) {
  const double now = 1'700'000'000.0;
  // Keeps the first 19 characters, the date and time to the second, and appends the chosen zone
  // suffix.
  auto iso = [](double t, const char* suffix) {
    return timeutil::iso_utc(t).substr(0, 19) + suffix;
  };
  struct Case {
    Json ts;
    bool recent;
  };
  const Case cases[] = {
      {Json(), false},
      {Json(""), false},
      {Json(0), false},
      {Json(iso(now - 600, "Z")), true},
      {Json(iso(now - 2700, "+00:00")), true},
      {Json(iso(now - 2701, "+00:00")), false},
      {Json(iso(now + 3600, "Z")), true},  // the future counts as recent
      {Json(iso(now - 600, "")), true},    // naive time read as UTC
      {Json(iso(now - 3000, "")), false},  //
      // Two hours ahead on the clock at +02:00 is the same instant.
      {Json(iso(now + 7200 - 600, "+02:00")), true},
      {Json(iso(now + 7200 - 3000, "+02:00")), false},
      {Json("yesterday"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live_recent(c.ts, now), c.recent) << json::dumps(c.ts);
  }
}

using LiveCapture = DataRootTest;

// Capture is on by default. A mode file reading off, in any case and with surrounding whitespace,
// turns it off, while other words and an empty file leave it on. A memory-disabled entry turns it
// off whatever the mode file says.
TEST_F(LiveCapture, DisabledMarkerAndModeFile) {
  EXPECT_TRUE(live_capture_on());
  struct Case {
    const char* mode;
    bool on;
  };
  const Case cases[] = {
      {"OFF\n", false}, {"  off  ", false}, {"local", true}, {"agent", true}, {"", true}};
  for (const Case& c : cases) {
    write_all(root_.file("memory-extraction-mode"), c.mode);
    EXPECT_EQ(live_capture_on(), c.on) << c.mode;
  }
  ::mkdir(root_.file("memory-disabled").c_str(), 0700);  // a directory counts too
  // Writing local takes the mode file out as a reason, so only the marker can turn capture off.
  write_all(root_.file("memory-extraction-mode"), "local");
  EXPECT_FALSE(live_capture_on());
}

// A directory in the mode file's place cannot be read as a file, and an unreadable mode file
// leaves capture on.
TEST_F(LiveCapture, UnreadableModeFileCountsAsOn) {
  ::mkdir(root_.file("memory-extraction-mode").c_str(), 0700);
  EXPECT_TRUE(live_capture_on());
}

// A match needs one of the listed extensions in lower case, and any path prefix stays part of the
// match. Bare names and upper-case extensions yield nothing.
TEST(EnginePatterns, QueryFileNames) {
  EXPECT_EQ(QUERY_FILE_RE().findall("why did src/app/main.py fail"),
            std::vector<std::string>{"src/app/main.py"});
  EXPECT_EQ(QUERY_FILE_RE().findall("edit pyproject.toml now"),
            std::vector<std::string>{"pyproject.toml"});
  EXPECT_TRUE(QUERY_FILE_RE().findall("a README without extension").empty());
  EXPECT_TRUE(QUERY_FILE_RE().findall("SETUP.PY in capitals").empty());
}

// The compiled pattern must find exactly what this plain regex finds in strings built from these
// pieces, one run per seed. The pieces include a non-ASCII letter, the unlisted extension pyi, and
// separators that end or split a name.
TEST(EnginePatterns, QueryFileNamesAreThoseOfThePlainPattern) {
  const Regex plain(
      R"([\w./-]*[\w-]+\.(?:py|ts|tsx|js|jsx|json|sql|cfg|toml|yaml|yml|sh|rb|go|rs)\b)");
  const std::vector<std::string> pieces = {"a",  "é",  "_",   "1",    "-",  ".",  "/",   " ",   ":",
                                           "py", "ts", "tsx", "json", "js", "sh", "pyi", "x.py"};
  for (unsigned seed : {1u, 2u, 3u})
    testing::expect_same_matches(plain, QUERY_FILE_RE(), pieces, seed);
}

// One million word characters with no extension must yield nothing. With .py appended they form a
// single match, while ./x after the second run adds none. The dotted string repeats a.b/ 250000
// times, also one million characters, and only the trailing c.sh turns it into one match that ends
// before the exclamation mark.
TEST(EnginePatterns, QueryFileNamesInLongRunsAreFoundInOneScan) {
  const std::string run(1000000, 'a');
  EXPECT_TRUE(QUERY_FILE_RE().findall(run).empty());
  EXPECT_EQ(QUERY_FILE_RE().findall(run + ".py and " + run + "./x"),
            std::vector<std::string>{run + ".py"});
  std::string dotted;
  for (int i = 0; i < 250000; ++i) dotted += "a.b/";
  EXPECT_TRUE(QUERY_FILE_RE().findall(dotted).empty());
  EXPECT_EQ(QUERY_FILE_RE().findall(dotted + "c.sh!"), std::vector<std::string>{dotted + "c.sh"});
}

// The scaffold pattern ignores case and also catches script names and /tmp paths. The stop-word
// set has 99 entries, among them the contraction what's.
TEST(EnginePatterns, ScaffoldStateAndCausalQuestions) {
  EXPECT_TRUE(SCAFFOLD_NOTE_RE().test("Wrote a Debug Script to print the state"));
  EXPECT_TRUE(SCAFFOLD_NOTE_RE().test("ran reproduce_issue.py"));
  EXPECT_TRUE(SCAFFOLD_NOTE_RE().test("saved under /tmp/x"));
  EXPECT_FALSE(SCAFFOLD_NOTE_RE().test("the parser keeps blank lines"));
  EXPECT_TRUE(SCAFFOLD_KEEP_RE().test("The root cause was a stale cache"));
  EXPECT_TRUE(CURRENT_STATE_RE().test("What is the value of x now?"));
  EXPECT_FALSE(CURRENT_STATE_RE().test("how do I build it"));
  EXPECT_TRUE(CAUSAL_Q_RE().test("Which edit fixed the failing test?"));
  EXPECT_FALSE(CAUSAL_Q_RE().test("which file holds the config"));
  EXPECT_EQ(LEX_STOP().size(), 99u);
  EXPECT_TRUE(LEX_STOP().count("what's"));
}

}  // namespace
}  // namespace ostrel::engine
