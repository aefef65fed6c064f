// Query and entry predicates over the cases their users rely on.
#include "engine/predicates.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "engine/constants.hpp"

namespace ostrel::engine {
namespace {

// One input text and whether the predicate under test should hold for it, shared by the
// table-driven tests below.
struct TextCase {
  const char* text;
  bool expected;
};

TEST(ScaffoldNote, RecognisesThrowAwayNotesButKeepsCausesAndSummaries) {
  // Each row is a note and whether it is throw-away scaffolding. A matching phrase is overruled
  // when the note also states a cause or a fix, or opens as a session summary in any case and
  // after leading spaces. Empty text is never scaffold.
  const TextCase cases[] = {
      {"Wrote a repro script to trigger the crash", true},
      {"Wrote a repro script; the root cause was a stale cache", false},  // keep pattern
      {"Session summary: added a debug script", false},                   // summaries never
      {"  SESSION SUMMARY of the debugging script work", false},
      {"Output went to /tmp/out.txt", true},
      {"ran minimal_repro.PY to check", true},  // the pattern ignores case
      {"see debug_helper.pyc", false},          // no word boundary after the extension
      {"Added a debug print statement in the loop", true},
      {"Created the temporary file for the check", true},
      {"the debug print was removed; the fix is to retry", false},
      {"Auth tokens expire after one hour", false},
      {"", false},
  };
  // Streaming the text into the failure message names the failing row, which the loop alone would
  // not show.
  for (const auto& c : cases) EXPECT_EQ(is_scaffold_note(c.text), c.expected) << c.text;
}

TEST(QueryPredicates, CurrentStateAndCausalQuestions) {
  // Only single spaces between the words match, and empty text is no current-state question.
  const TextCase current[] = {
      {"what is the current  state", false},  // two spaces do not match
      {"What is the current state of the cache?", true},
      {"What is the build status now?", true},
      {"Is the test still failing?", true},
      {"how did the parser evolve", false},
      {"", false},
  };
  for (const auto& c : current) EXPECT_EQ(is_current_state_query(c.text), c.expected) << c.text;

  const TextCase causal[] = {
      {"Which commit fixed the login test?", true},
      {"what caused this", true},
      {"root   cause?", true},
      {"Which tests fail?", false},
      {"what step led to the regression", true},
  };
  // The causal pattern is tested directly. Unlike the current-state check above, a run of spaces
  // inside "root cause" still matches.
  for (const auto& c : causal) EXPECT_EQ(CAUSAL_Q_RE().test(c.text), c.expected) << c.text;
}

// Only lower-case known extensions count, and a name must end at a word boundary, so ".pyi" and
// ".PY" give no match.
TEST(QueryPredicates, FileReferencesAreWholeNamesWithKnownExtensions) {
  struct Case {
    const char* query;
    const char* first;  // "" for no match
  } cases[] = {
      {"fix src/app.py:12", "src/app.py"},
      {"see stub.pyi", ""},
      {"edit config.json please", "config.json"},  // not config.js
      {"APP.PY broke", ""},                        // upper-case extensions are not known
      {"the ./scripts/run-all.sh script", "./scripts/run-all.sh"},
  };
  for (const auto& c : cases) {
    // search reports only the earliest match, so each row names the first path in the query. An
    // empty expectation means no match at all.
    auto m = QUERY_FILE_RE().search(c.query);
    EXPECT_EQ(m ? std::string(m->group()) : std::string(), c.first) << c.query;
  }
}

TEST(SessionSummaryEntry, ReadsSubjectPrefixAndTag) {
  const struct {
    const char* entry;
    bool expected;
  } cases[] = {
      {R"({"subject": "session:2026-12-01"})", true},
      {R"({"subject": "Session: capital S"})", false},
      {R"({"subject": "auth", "tags": ["x", "session-summary"]})", true},
      {R"({"subject": "Session: x", "tags": ["session-summary"]})", true},
      {R"({"subject": null, "tags": null})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // value() assumes each literal parses. A lower-case "session:" subject prefix or a
    // "session-summary" tag is enough on its own, while null or absent fields count as neither.
    EXPECT_EQ(is_session_summary_entry(json::loads(c.entry).value()), c.expected) << c.entry;
  }
}

TEST(ClassifyQueryIntent, SumsUpThePredicatesInKeyOrder) {
  // A fixed "now" keeps the window that "yesterday" produces stable in the expected text.
  auto now = scoring::parse_ts_text("2026-03-10T12:00:00+00:00");
  Json got = classify_query_intent("what caused src/app.py to fail yesterday", now);
  // The keys come out as temporal window, state, causal flag, files. "yesterday" becomes a span
  // from two days before now up to now, and the file is the path found in the query.
  EXPECT_EQ(json::dumps(got),
            R"({"temporal": ["2026-03-08T12:00:00+00:00", "2026-03-10T12:00:00+00:00"], )"
            R"("state": "historical", "causal": true, "files": ["src/app.py"]})");
  // An empty query still yields every key, each with its empty default.
  EXPECT_EQ(json::dumps(classify_query_intent("", now)),
            R"({"temporal": null, "state": "historical", "causal": false, "files": []})");
}

}  // namespace
}  // namespace ostrel::engine
