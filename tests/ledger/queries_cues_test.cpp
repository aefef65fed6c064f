/*
 * Checks three question-reading helpers against tables of input and wanted output: terms,
 * step_nums and wants_aggregates. Each failing case is labelled with its input, and the last test
 * feeds inputs of about 100000 characters to check that the results are still right at that size.
 */
#include <gtest/gtest.h>

#include "ledger/queries.hpp"

namespace ostrel::eventbook {
namespace {

TEST(CuesTest, Terms) {
  // In these cases tokens shorter than three characters vanish ("ab", "at", "12") and duplicates
  // merge after lower-casing. '.', '/' and '_' stay inside a token, while '-', '=', ';' and
  // non-ASCII letters split it, so "café" gives "caf".
  const std::pair<const char*, std::set<std::string>> cases[] = {
      {"Why did tests/test_api.py FAIL at step 12?",
       {"why", "did", "tests/test_api.py", "fail", "step"}},
      {"foo-bar", {"foo", "bar"}},
      {"ab", {}},
      {"", {}},
      {"again again AGAIN", {"again"}},
      {"max_retry_limits=5; v1.2.3 ../x", {"max_retry_limits", "v1.2.3", "../x"}},
      {"...", {"..."}},
      // Lower-casing comes first: the Kelvin sign becomes an ASCII "k".
      {"\u212Aey", {"key"}},
      {"naïve café", {"caf"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(terms(text), want) << text;
}

TEST(CuesTest, StopWords) {
  // The exact size pins the stop list, so any word added or removed fails here.
  EXPECT_EQ(FS_STOP.size(), 74u);
  for (const char* w : {"which", "trajectory", "appeared", "the", "onto"})
    EXPECT_TRUE(FS_STOP.count(w)) << w;
  EXPECT_FALSE(FS_STOP.count("retry"));
}

TEST(CuesTest, StepNums) {
  // A non-string Json gives nothing. A list after "step" or "steps" runs on over ",", "and" and
  // "&", and keeps both order and duplicates. It stops at "-" or "to" and needs white space after
  // the keyword. A number too big for int64 is skipped, but the 5 listed after it is kept.
  const std::pair<Json, std::vector<int64_t>> cases[] = {
      {"what happened at step 4", {4}},
      {"steps 3, 5 and 7", {3, 5, 7}},
      {"Steps 3,5 & 7", {3, 5, 7}},
      {"STEP 9", {9}},
      {"step 4 and step 9", {4, 9}},
      {"steps 2 & 2", {2, 2}},
      {"steps 3 and", {3}},
      {"steps 3-5", {3}},
      {"steps 3 to 5", {3}},
      {"step12", {}},
      {"footsteps 4", {}},
      {"step 4th", {4}},
      {"step 007", {7}},
      {"step\n\t8", {8}},
      {"step 99999999999999999999 and 5", {5}},
      {nullptr, {}},
      {"", {}},
      {42, {}},
  };
  // Labels go through json::dumps because some inputs are null or numbers, not strings.
  for (const auto& [text, want] : cases) EXPECT_EQ(step_nums(text), want) << json::dumps(text);
}

TEST(CuesTest, WantsAggregates) {
  // A cue must stand as a whole word: "count" matches but "the counter" does not. "how many" needs
  // exactly one blank, and "which this" is not enough although "which files" is.
  const std::pair<Json, bool> cases[] = {
      {"How many times did the tests fail?", true},
      {"how often", true},
      {"which files were edited", true},
      {"list all commands", true},
      {"what changed in config.py", true},
      {"what were the changes", true},
      {"between steps 3 and 9", true},
      {"when did it first appear", true},
      {"what isotopes", true},
      {"all of the commands", true},
      {"how did the config change", true},
      {"count", true},
      {"the first step", true},
      {"frequently", true},
      {"what is the bug", false},
      {"which this", false},
      {"what's failing", false},
      {"how  many", false},
      {"the counter", false},
      {"first steps", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(wants_aggregates(q), want) << json::dumps(q);
}

TEST(CuesTest, QuestionNamingAFileAndASpan) {
  const char* q = "What changed in src/app.py between steps 4 and 9?";
  EXPECT_EQ(terms(q),
            (std::set<std::string>{"what", "changed", "src/app.py", "between", "steps", "and"}));
  EXPECT_EQ(step_nums(q), (std::vector<int64_t>{4, 9}));
  EXPECT_TRUE(wants_aggregates(q));
}

TEST(CuesTest, LongQuestionsStayCheap) {
  // Worst shapes for the patterns: one endless term run, endless white space after
  // "step", endless separators and an endless letter run after "which ".
  const std::string run(100000, 'a');
  EXPECT_EQ(terms(run).size(), 1u);
  EXPECT_EQ(step_nums("step" + std::string(100000, ' ') + "x"), std::vector<int64_t>{});
  std::string seps = "steps 1";
  for (int i = 0; i < 20000; ++i) seps += " , 1";
  // 20001 numbers are the first 1 plus the 20000 appended after " , ". The trailing " ,x" ends the
  // list without adding one.
  EXPECT_EQ(step_nums(seps + " ,x").size(), 20001u);
  EXPECT_FALSE(wants_aggregates("which " + run + "x"));
}

}  // namespace
}  // namespace ostrel::eventbook
