// Prompt texts, capture domain, the dated extraction preamble and the reader prompt.
#include "prompts/wording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"

namespace ostrel::wording {
namespace {

// The typographic characters are kept as UTF-8 strings, so count() matches their exact byte
// sequences inside the prompt texts.
const std::string kEmDash = "\u2014";
const std::string kEllipsis = "\u2026";

// Sets or unsets one variable for the test's lifetime and restores it afterwards.
class EnvVar {
 public:
  // old_ is read in the initializer list before put() runs in the body, so it holds the value from
  // before the test, or nullopt when the variable was unset.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name), old_(env::get(name)) {
    put(value);
  }
  // Restores the earlier state, including removing the variable when it was unset before, so each
  // loop pass or test leaves the environment as it found it.
  ~EnvVar() { put(old_); }

 private:
  void put(const std::optional<std::string>& v) {
    if (v) {
      env::set(name_, *v);
    } else {
      env::unset(name_);
    }
  }
  // Only the pointer is stored, so the name must outlive the guard; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Lines separated by "\n" exactly (a final line feed gives an empty last line).
std::vector<std::string> lines_of(std::string_view s) { return text::split(s, "\n"); }

size_t count(std::string_view s, std::string_view sub) { return text::count(s, sub); }

// The JSON array on the last line of an extraction prompt.
Json example_array(const std::string& prompt) {
  // back() is the text after the last line feed, so this needs a prompt with no final line feed;
  // otherwise the last line is empty and loads fails.
  std::optional<Json> v = json::loads(lines_of(prompt).back());
  EXPECT_TRUE(v && v->is_array()) << "last line is not a JSON array";
  // On failure an empty array is returned, so callers still run and their size checks report the
  // mismatch instead of crashing.
  return v && v->is_array() ? *v : Json::array();
}

// text refers to the prompt constant itself, and the three counts are the expected values checked
// for that prompt.
struct TextCase {
  const char* name;
  const std::string& text;
  size_t lines;
  size_t em_dashes;
  size_t ellipses;
};

// Each text is checked for its exact line count, its count of typographic characters, valid UTF-8,
// and for having no ASCII look-alikes, tabs, carriage returns or blank lines.
TEST(WordingTextsTest, LineCountsSpecialCharactersAndNoFinalLineFeed) {
  const TextCase cases[] = {
      {"EXTRACTION_PROMPT", EXTRACTION_PROMPT, 10, 10, 0},
      {"EXTRACTION_PROMPT_CONVERSATIONAL", EXTRACTION_PROMPT_CONVERSATIONAL, 9, 9, 0},
      {"RECONCILE_PROMPT", RECONCILE_PROMPT, 5, 0, 0},
      {"INSIGHT_PROMPT", INSIGHT_PROMPT, 1, 1, 0},
      {"DEEP_RECALL_PROMPT", DEEP_RECALL_PROMPT, 2, 1, 0},
      {"AUTO_FEEDBACK_PROMPT", AUTO_FEEDBACK_PROMPT, 9, 0, 2},
      {"CORE_REFLECT_PROMPT", CORE_REFLECT_PROMPT, 1, 1, 0},
      {"ANSWER_RULES", ANSWER_RULES, 2, 1, 0},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = lines_of(c.text);
    // A text with no final line feed splits into one more line than it has line feeds, so 10 lines
    // means exactly 9 line feeds.
    EXPECT_EQ(lines.size(), c.lines);
    EXPECT_EQ(count(c.text, kEmDash), c.em_dashes);
    EXPECT_EQ(count(c.text, kEllipsis), c.ellipses);
    EXPECT_TRUE(text::is_valid_utf8(c.text));
    // ASCII stand-ins for the typographic characters would change what the model sees.
    EXPECT_EQ(count(c.text, "..."), 0u);
    EXPECT_EQ(count(c.text, " -- "), 0u);
    EXPECT_EQ(count(c.text, "\r"), 0u);
    EXPECT_EQ(count(c.text, "\t"), 0u);
    for (const std::string& line : lines) {
      // An empty line here would be a blank line, or a final line feed, since that yields an empty
      // last element.
      EXPECT_FALSE(line.empty());
      // strip returning the line unchanged means the line has no leading or trailing whitespace.
      EXPECT_EQ(text::strip(line), line) << "blank at an end of: " << line;
    }
  }
}

TEST(WordingTextsTest, SessionSummaryRuleIsOneLineInsideBothExtractionPrompts) {
  // The rule ends in a line feed so it can be spliced between prompt lines; splitting it therefore
  // gives the rule text plus one empty string.
  ASSERT_TRUE(SESSION_SUMMARY_RULE.ends_with("\n"));
  const std::vector<std::string> rule_lines = lines_of(SESSION_SUMMARY_RULE);
  ASSERT_EQ(rule_lines.size(), 2u);
  EXPECT_EQ(rule_lines[1], "");
  // Index 5 is the sixth line of the dev prompt and index 4 the fifth line of the conversational
  // prompt; both must equal the rule verbatim.
  EXPECT_EQ(lines_of(EXTRACTION_PROMPT)[5], rule_lines[0]);
  EXPECT_EQ(lines_of(EXTRACTION_PROMPT_CONVERSATIONAL)[4], rule_lines[0]);

  // The item it asks for is valid JSON with the fields the server recognises it by.
  const std::string& rule = rule_lines[0];
  // The JSON item spans from the first '{' to the last '}', inclusive; for example, open 10 and
  // close 50 give a 41-character substring.
  size_t open = rule.find('{');
  size_t close = rule.rfind('}');
  ASSERT_NE(open, std::string::npos);
  std::optional<Json> item = json::loads(std::string_view(rule).substr(open, close - open + 1));
  ASSERT_TRUE(item && item->is_object());
  // Comparing against dumps output fixes both the values and the key order and spacing that dumps
  // produces for them.
  EXPECT_EQ(json::dumps(*item),
            "{\"text\": \"Session summary: <one line, what this conversation covered and "
            "produced>\", \"type\": \"episodic\", \"salience\": 0.4, \"subject\": "
            "\"session-gist\", \"tags\": [\"session-summary\"]}");
  EXPECT_TRUE(rule.ends_with(kEmDash + " replace the <placeholder> with the actual one-line "
                                       "summary."));
}

TEST(WordingTextsTest, ExtractionPromptsEndWithTheExampleArraySoTheTranscriptFollowsABlankLine) {
  for (const std::string* p : {&EXTRACTION_PROMPT, &EXTRACTION_PROMPT_CONVERSATIONAL}) {
    EXPECT_TRUE(p->ends_with("}]"));
    EXPECT_TRUE(p->starts_with("You maintain "));
    // With the transcript appended, the last three lines are the blank separator, the header and
    // the transcript text. This layout holds because the prompt ends in "}]" with no line feed.
    const std::vector<std::string> lines = lines_of(*p + "\n\nTRANSCRIPT:\n" + "user: hi");
    const size_t n = lines.size();
    ASSERT_GE(n, 3u);
    EXPECT_EQ(lines[n - 3], "");
    EXPECT_EQ(lines[n - 2], "TRANSCRIPT:");
    // The line before the examples announces them.
    const std::vector<std::string> own = lines_of(*p);
    // The last line is the example array, so the second-to-last line is the one that introduces
    // it.
    EXPECT_TRUE(own[own.size() - 2].ends_with("Examples:"));
  }
}

TEST(WordingTextsTest, ExampleArraysAndSplitIllustrationsAreExactlyTheExampleTexts) {
  std::vector<std::string> shown;
  // The dev prompt shows 3 items and the conversational one 4, which together cover the 7 rows
  // compared below.
  const Json dev = example_array(EXTRACTION_PROMPT);
  const Json conv = example_array(EXTRACTION_PROMPT_CONVERSATIONAL);
  EXPECT_EQ(dev.size(), 3u);
  EXPECT_EQ(conv.size(), 4u);
  for (const Json* arr : {&dev, &conv}) {
    for (const Json& item : *arr) {
      ASSERT_TRUE(item.is_object());
      EXPECT_TRUE(item.contains("type") && item.contains("salience") && item.contains("tags") &&
                  item.contains("relations"));
      shown.push_back(json::get_str(item, "text"));
    }
  }
  // Rows 1 to 7 are the array texts, character for character (dev first).
  std::vector<std::string> rows(EXAMPLE_TEXTS.begin(), EXAMPLE_TEXTS.begin() + 7);
  // Sorting both lists checks that they hold the same texts whatever their order; the loop after
  // it pins the first three, the dev ones, to their positions.
  std::vector<std::string> sorted_shown = shown, sorted_rows = rows;
  std::sort(sorted_shown.begin(), sorted_shown.end());
  std::sort(sorted_rows.begin(), sorted_rows.end());
  EXPECT_EQ(sorted_shown, sorted_rows);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(shown[i], rows[i]);

  // Rows 8 to 11 are the facts of the SPLIT illustrations: each shares all its content
  // words, or all but one inflected form ("practice" / "Practices"), with the SPLIT line.
  struct Split {
    const std::string& prompt;
    size_t line;
    size_t row;
  };
  const Split splits[] = {{EXTRACTION_PROMPT, 2, 7},
                          {EXTRACTION_PROMPT, 2, 8},
                          {EXTRACTION_PROMPT_CONVERSATIONAL, 2, 9},
                          {EXTRACTION_PROMPT_CONVERSATIONAL, 2, 10}};
  for (const Split& s : splits) {
    const std::string line = lines_of(s.prompt)[s.line];
    ASSERT_TRUE(line.starts_with("SPLIT compound statements"));
    const std::set<std::string> in_line = content_tokens(line);
    const std::set<std::string> fact = content_tokens(EXAMPLE_TEXTS[s.row]);
    size_t missing = 0;
    // Counts the fact's tokens that are absent from the SPLIT line; a limit of one allows for the
    // single inflected form.
    for (const std::string& t : fact) missing += in_line.contains(t) ? 0 : 1;
    // The row is printed one-based to match the numbering in the comment above.
    EXPECT_LE(missing, 1u) << "row " << s.row + 1;
  }
}

TEST(WordingTextsTest, VerdictPromptsKeepTheirAlignedColumnsAndEllipses) {
  const std::vector<std::string> reconcile = lines_of(RECONCILE_PROMPT);
  // Each prefix includes the padding after the quoted verdict, so changing that padding, which
  // lines up the '=' signs, fails the test.
  EXPECT_TRUE(reconcile[1].starts_with("- \"update\"   = same subject"));
  EXPECT_TRUE(reconcile[2].starts_with("- \"confirm\"  = NEW restates"));
  EXPECT_TRUE(reconcile[3].starts_with("- \"separate\" = different subjects"));
  EXPECT_TRUE(
      reconcile[4].ends_with("[{\"i\":0,\"op\":\"update\"},{\"i\":1,\"op\":\"separate\"}]."));

  const std::vector<std::string> feedback = lines_of(AUTO_FEEDBACK_PROMPT);
  EXPECT_TRUE(feedback[1].starts_with("- \"confirmed\"    = "));
  EXPECT_TRUE(feedback[2].starts_with("- \"contradicted\" = "));
  EXPECT_TRUE(feedback[3].starts_with("- \"unrelated\"    = "));
  EXPECT_TRUE(feedback[6].starts_with("- \"fix\"      = "));
  EXPECT_TRUE(feedback[7].starts_with("- \"evidence\" = "));
  EXPECT_TRUE(feedback[8].ends_with("{\"i\":1,\"v\":\"contradicted\",\"fix\":\"" + kEllipsis +
                                    "\",\"evidence\":\"" + kEllipsis + "\"}]."));

  EXPECT_EQ(lines_of(DEEP_RECALL_PROMPT)[1], "Reply ONLY the queries, one per line (or NONE).");
  // CORE_REFLECT_PROMPT is a single line, per the table above, so its end is the end of that line.
  EXPECT_TRUE(CORE_REFLECT_PROMPT.ends_with("under ~1200 characters."));
}

// ---- Dated preamble ----------------------------------------------------------------------

TEST(WordingPreambleTest, EnglishNamesAndZeroPaddedDays) {
  struct Case {
    timeutil::Civil day;
    const char* long_date;
    const char* short_date;
  };
  // The cases cover a leap day, single-digit days written with a leading zero, and times at both
  // ends of the day, which must still give the stated date.
  const Case cases[] = {
      {{2025, 5, 14, 9, 30, 0}, "Wednesday, May 14, 2025", "May 14, 2025"},
      {{2026, 1, 5, 0, 0, 0}, "Monday, January 05, 2026", "January 05, 2026"},
      {{2024, 2, 29, 23, 59, 59}, "Thursday, February 29, 2024", "February 29, 2024"},
      {{1999, 12, 31, 12, 0, 0}, "Friday, December 31, 1999", "December 31, 1999"},
      {{2023, 9, 3, 6, 0, 0}, "Sunday, September 03, 2023", "September 03, 2023"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.long_date);
    const std::string p = extraction_preamble(timeutil::from_civil(c.day));
    // The preamble ends in two line feeds, so whatever is appended to it starts after one blank
    // line.
    EXPECT_EQ(p, std::string("The conversation below took place on ") + c.long_date +
                     ". Write every time reference as an ABSOLUTE date computed from that "
                     "day (\"on " +
                     c.short_date +
                     "\" for something that happened that day, \"on May 14\" for \"last "
                     "Sunday\") " +
                     kEmDash +
                     " never keep relative words like yesterday/last week/next "
                     "month.\n\n");
  }
}

TEST(WordingPreambleTest, PrecedesThePromptWithOneBlankLine) {
  const std::string full =
      extraction_preamble(timeutil::from_civil({2025, 5, 14})) + EXTRACTION_PROMPT_CONVERSATIONAL;
  const std::vector<std::string> lines = lines_of(full);
  // The 11 lines are the preamble line, the blank line, and the 9 lines of the conversational
  // prompt.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], lines_of(EXTRACTION_PROMPT_CONVERSATIONAL)[0]);
}

// ---- Capture domain and framing --------------------------------------------------------------

TEST(WordingDomainTest, ConversationalOnlyForThatWordTrimmedInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool conversational;
  };
  // Unset, empty, blank and near-miss values all fall back to dev; only the exact word matches,
  // after trimming and in any letter case.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"dev", false},
      {"conversation", false},         // a near miss is the default
      {"conversational mode", false},  // the whole trimmed value must match
      {"conversational", true},
      {"  ConVersational \n", true},
      {"CONVERSATIONAL", true},
      {"\tconversational\t", true},
  };
  for (const Case& c : cases) {
    // The value is quoted so that leading or trailing whitespace shows in failure messages.
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : std::string("unset"));
    // A fresh guard on each pass resets the variable. Because the expected result changes from
    // pass to pass, both capture_domain and default_framing must read the environment on every
    // call.
    EnvVar guard("OSTREL_EXTRACT_DOMAIN", c.value);
    EXPECT_EQ(capture_domain(), c.conversational ? "conversational" : "dev");
    EXPECT_EQ(default_framing(), c.conversational ? CONVERSATIONAL_FRAMING : PROJECT_FRAMING);
    EXPECT_NE(default_framing(), TRAJECTORY_FRAMING);
  }
}

// ---- Reader prompt ---------------------------------------------------------------------------

TEST(WordingReaderPromptTest, AssemblyOrderAndNothingTrimmed) {
  EnvVar guard("OSTREL_EXTRACT_DOMAIN", "conversational");
  // Two arguments always mean the project framing, whatever the environment says.
  EXPECT_EQ(build_prompt("", ""),
            PROJECT_FRAMING + "\n\n" + "\n\nQUESTION: " + "\n\n" + ANSWER_RULES + "\nANSWER:");
  // Leading and trailing spaces, and line feeds inside the context, must reach the prompt
  // unchanged.
  EXPECT_EQ(build_prompt(" ctx line 1\nctx line 2 ", "  which step? ", TRAJECTORY_FRAMING),
            TRAJECTORY_FRAMING + "\n\n ctx line 1\nctx line 2 \n\nQUESTION:   which step? \n\n" +
                ANSWER_RULES + "\nANSWER:");
  // An explicit empty framing replaces the default.
  const std::string bare = build_prompt("c", "q", "");
  // An empty framing still leaves its two-line-feed separator, so the prompt opens with two line
  // feeds.
  EXPECT_TRUE(bare.starts_with("\n\nc\n\nQUESTION: q\n\n"));
  EXPECT_TRUE(bare.ends_with("\nANSWER:"));

  const std::vector<std::string> lines = lines_of(build_prompt("ctx", "q?", default_framing()));
  // The 9 lines are framing, blank, context, blank, question, blank, the two ANSWER_RULES lines,
  // and "ANSWER:". This count requires CONVERSATIONAL_FRAMING to be one line.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], CONVERSATIONAL_FRAMING);
  EXPECT_EQ(lines[4], "QUESTION: q?");
  EXPECT_TRUE(lines[6].starts_with("Answer concisely and specifically"));
  EXPECT_TRUE(lines[7].starts_with("Record-truth rules: "));
  EXPECT_EQ(lines[8], "ANSWER:");
}

}  // namespace
}  // namespace ostrel::wording
