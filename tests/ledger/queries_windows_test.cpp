/*
 * Checks the step-window query, its renderer and the parsers for step ranges and request counts.
 * step_window takes anchor steps, a radius and an optional cap, and the test compares the selected
 * events through steps_of. A Json overload reads the anchors from a JSON value. render_step_window
 * turns events into a headed trajectory text with an optional body limit. parse_step_range and
 * request_count are checked on their own against texts and JSON values, including overflow.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;
using testutil::range_of;
using testutil::steps_of;

TEST(StepWindowTest, SelectsStepsAroundAnchors) {
  LedgerWorkspace ws("windows.jsonl");  // steps 0 to 9, step 8 scaffold
  struct Case {
    const char* name;
    std::vector<int64_t> anchors;
    int64_t radius;
    std::optional<int64_t> cap;
    std::vector<int64_t> steps;
  };
  // Each case gives anchors, radius and cap, plus the expected steps in ascending order. Anchors 5
  // and 3 at radius 2 give 3..7 and 1..5, which merge into 1..7. Cap 4 over {1,2,3,7,8,9} keeps
  // the lowest four, 1, 2, 3 and 7. Cap −2 drops the last two of 0..9. INT64_MAX plus a huge
  // radius saturates instead of overflowing.
  const Case cases[] = {
      {"no anchors", {}, 2, 16, {}},
      {"overlapping windows merge", {5, 3}, 2, 16, range_of(1, 7)},
      {"window clipped at step 0", {0}, 2, 16, {0, 1, 2}},
      {"radius 0 is the anchors", {4, 9}, 0, 16, {4, 9}},
      {"negative radius selects nothing", {4}, -1, 16, {}},
      {"cap keeps the lowest steps", {2, 8}, 1, 4, {1, 2, 3, 7}},
      {"a requested range", range_of(4, 9), 0, 6, range_of(4, 9)},
      {"scaffold events are included", {8}, 0, 16, {8}},
      {"no cap", {5}, 100, std::nullopt, range_of(0, 9)},
      {"cap 0", {5}, 100, 0, {}},
      {"negative cap drops from the end", {5}, 100, -2, range_of(0, 7)},
      {"radius saturates", {INT64_MAX}, INT64_MAX, std::nullopt, range_of(0, 9)},
      {"anchor saturates", {INT64_MIN}, INT64_MAX, std::nullopt, {}},
  };
  // The selected events are reduced to their step numbers for comparison.
  for (const Case& c : cases) {
    QueryResult r = step_window(ws.mem(), c.anchors, c.radius, c.cap);
    EXPECT_EQ(steps_of(r.events), c.steps) << c.name;
  }
}

// Only integer JSON entries are taken as anchors. Numeric strings, null and true are ignored, so
// [3, "x", 5] selects the same 1..7 as anchors {5, 3} at radius 2 above.
TEST(StepWindowTest, AnchorsFromJson) {
  LedgerWorkspace ws("windows.jsonl");
  const std::pair<Json, std::vector<int64_t>> cases[] = {
      {Json::array({"3", "5"}), {}},
      {Json::array({nullptr}), {}},
      {Json::array({3, "x", 5}), range_of(1, 7)},
      {Json::array({true}), {}},
      {nullptr, {}},
  };
  for (const auto& [anchors, steps] : cases)
    EXPECT_EQ(steps_of(step_window(ws.mem(), anchors).events), steps) << json::dumps(anchors);
}

// Anchors 10 and 100 at radius 10 give 0..20 and 90..110. Cap 16 keeps the lowest sixteen steps,
// 0..15, so the later anchor's window is lost entirely.
TEST(StepWindowTest, LaterAnchorsLoseToTheCap) {
  LedgerWorkspace ws;
  std::vector<Json> recs;
  for (int i = 0; i < 200; ++i)
    recs.push_back({{"ev", "command"}, {"cmd", "echo " + std::to_string(i)}});
  ws.write(recs);
  EXPECT_EQ(steps_of(step_window(ws.mem(), std::vector<int64_t>{10, 100}, 10, 16).events),
            range_of(0, 15));
}

// Steps 0..9 at radius 0 with no cap select all ten fixture events, scaffold step 8 included. They
// are rendered with a body limit of 30.
TEST(StepWindowTest, RendersTheFixtureWindow) {
  LedgerWorkspace ws("windows.jsonl");
  QueryResult r = step_window(ws.mem(), range_of(0, 9), 0, std::nullopt);
  EXPECT_EQ(render_step_window(r.events, 30),
            "## Trajectory window (exact turns, in order, around the relevant steps)\n"
            "[step 0] file_view: ./src/app.py [ok]\n"
            "[step 1] file_edit: ./src/app.py [ok]\n"
            "    → limit = 2\n"
            "      retries = 3\n"
            "[step 2] test_run: pytest -q tests/test_app.py [FAILED]\n"
            "    ✗ AssertionError: expected 2, got 3\n"
            "[step 3] file_edit: ./src/app.py [ok]\n"
            "    → old text\n"
            "[step 4] test_run: pytest [FAILED]\n"
            "    → E   AssertionError: boom\n"
            "      more\n"
            "[step 5] command: ls\n"
            "[step 6] tool: WebSearch [ok]\n"
            "[step 7] file_create: ./docs/ä.md [ok]\n"
            "    → äöüäöüäöüäöüäöüäöüäöüäöüäöüäöü\n"
            "[step 8] command: echo hi [ok]\n"
            "[step 9] command: git status [FAILED]\n"
            "    ✗ fatal: line1 line2");
  // An empty event list renders as "", with no heading.
  EXPECT_EQ(render_step_window({}), "");
}

// The inline events cover a missing step (shown as [event]), a null ok (no outcome marker),
// failure output that must be cut, and the body limit.
TEST(StepWindowTest, RenderEdgeCases) {
  const Json no_step = {{"ev", "command"}, {"cmd", "x"}, {"ok", nullptr}, {"obs", "seen"}};
  const Json long_obs = {{"ev", "command"},
                         {"step", 3},
                         {"ok", false},
                         {"obs", std::string(300, 'a') + "\n" + std::string(300, 'b')}};
  // The observation is shown when its head is not in the body.
  const Json obs_not_in_body = {{"ev", "file_edit"}, {"step", 4},         {"path", "./a.py"},
                                {"ok", false},       {"new", "abc\ndef"}, {"obs", "boom"}};
  const std::string title =
      "## Trajectory window (exact turns, in order, around the relevant steps)\n";
  EXPECT_EQ(render_step_window({&no_step}), title + "[event] command: x");
  // A missing cmd leaves an empty subject. The output is cut to 400 characters with its line break
  // shown as a space: 300 a's, one space, then 99 b's.
  EXPECT_EQ(render_step_window({&long_obs}), title + "[step 3] command:  [FAILED]\n    ✗ " +
                                                 std::string(300, 'a') + " " +
                                                 std::string(99, 'b'));
  // The limit counts characters including line breaks. Limit 5 on "abc\ndef" keeps "abc", the
  // break and "d". No limit keeps all seven characters. A negative limit drops that many
  // characters from the end, so 7 − 4 leaves "abc".
  EXPECT_EQ(render_step_window({&obs_not_in_body}, 5),
            title + "[step 4] file_edit: ./a.py [FAILED]\n    → abc\n      d\n    ✗ boom");
  EXPECT_EQ(render_step_window({&obs_not_in_body}, std::nullopt),
            title + "[step 4] file_edit: ./a.py [FAILED]\n    → abc\n      def\n    ✗ boom");
  EXPECT_EQ(render_step_window({&obs_not_in_body}, -4),
            title + "[step 4] file_edit: ./a.py [FAILED]\n    → abc\n    ✗ boom");
}

// Bounds may be reversed or padded with spaces, and leading zeros are allowed. A range is cut to
// 25 steps from its low end, so 0-100 gives 0..24. Values past int64 saturate to INT64_MAX. A
// trailing dash, letters, a leading minus, empty text and commas all give nullopt.
TEST(StepRangeTest, ParsesRequestRanges) {
  const std::pair<const char*, std::optional<std::vector<int64_t>>> cases[] = {
      {"4-9", range_of(4, 9)},
      {" 9 - 4 ", range_of(4, 9)},
      {"7", std::vector<int64_t>{7}},
      {"007", std::vector<int64_t>{7}},
      {"0-100", range_of(0, 24)},
      {"99999999999999999999999", std::vector<int64_t>{INT64_MAX}},
      {"9223372036854775806-99999999999999999999", range_of(INT64_MAX - 1, INT64_MAX)},
      {"4-", std::nullopt},
      {"a-b", std::nullopt},
      {"-3", std::nullopt},
      {"", std::nullopt},
      {"3,4", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_step_range(text), want) << text;
}

// With default 100, null, non-numeric text, booleans and arrays give the default. Negatives clamp
// to 0, strings are trimmed before reading, and huge integers or doubles saturate. Doubles are
// truncated, so 3.9 gives 3.
TEST(StepRangeTest, RequestCounts) {
  const std::pair<Json, int64_t> cases[] = {
      {nullptr, 100},
      {20, 20},
      {-5, 0},
      {"42", 42},
      {" -7 ", 0},
      {"99999999999999999999", INT64_MAX},
      {18446744073709551615u, INT64_MAX},
      {3.9, 3},
      {1e300, INT64_MAX},
      {-1e300, 0},
      {"ten", 100},
      {true, 100},
      {Json::array({1}), 100},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(request_count(v, 100), want) << json::dumps(v);
}

// A single underscore between digits is read as a separator, so "1_000" is 1000 and "-1_000"
// clamps to 0. A doubled underscore makes the text unreadable, so the default is returned.
TEST(StepRangeTest, RequestCountTextReadsAsIntDoes) {
  EXPECT_EQ(request_count("1_000", 100), 1000);
  EXPECT_EQ(request_count("-1_000", 100), 0);
  EXPECT_EQ(request_count("1__0", 100), 100);
}

}  // namespace
}  // namespace ostrel::eventbook
