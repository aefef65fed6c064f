/*
 * Tests the pure ingest rules on in-memory Json with no files involved. The rules covered are the
 * goal line put before a transcript, coercion of raw candidates by origin, cleaning with
 * provenance and session-summary dating, the steps span read from provenance, and when an episode
 * counts as recurring. at() dereferences the parse result, so every timestamp given to it must
 * parse.
 */
#include "engine/ingest_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ostrel::ingest {
namespace {

// Dereferencing the optional means a malformed timestamp here is undefined rather than a test
// failure.
scoring::DateTime at(const char* iso) { return *scoring::parse_ts_text(iso); }

// The goal's whitespace runs collapse to single spaces. A blank goal or an empty transcript leaves
// the transcript as it was, and so does one that already starts with [task] after leading spaces.
// A 1000-character goal is cut to 900.
TEST(GoalLine, MarksTheTranscriptOnce) {
  const std::string head = "[task] The agent in this session is working on: ";
  EXPECT_EQ(mark_goal("user: hi", "  fix\n the   parser "), head + "fix the parser\nuser: hi");
  EXPECT_EQ(mark_goal("user: hi", " \n"), "user: hi");
  EXPECT_EQ(mark_goal("", "goal"), "");
  EXPECT_EQ(mark_goal("  [task] other\nx", "goal"), "  [task] other\nx");
  std::string long_goal(1000, 'g');
  EXPECT_EQ(mark_goal("x", long_goal), head + std::string(900, 'g') + "\nx");
}

// Model output loses supersedes and provenance, so it can neither retire an entry nor claim a
// source. The same candidate from a caller keeps both fields.
TEST(Candidates, ModelOutputCannotRetireOrForge) {
  Json c = {{"text", "T"}, {"supersedes", "abc"}, {"provenance", {{"source", "user"}}}};
  Json from_caller = c;
  ASSERT_TRUE(coerce_candidate(c, Origin::kModel));
  EXPECT_EQ(c, (Json{{"text", "T"}}));
  ASSERT_TRUE(coerce_candidate(from_caller, Origin::kCaller));
  EXPECT_EQ(from_caller["supersedes"], "abc");
  EXPECT_EQ(from_caller["provenance"]["source"], "user");
}

// Each case is coerced in place and must still return true, even when every field is dropped and
// {} is left. Only a value that is not an object is refused.
TEST(Candidates, MalformedFieldsAreCoerced) {
  struct Case {
    const char* name;
    Json in;
    Json want;
  } cases[] = {
      {"tags not a list",
       {{"text", "t"}, {"tags", "auth"}},
       {{"text", "t"}, {"tags", Json::array()}}},
      {"non-text tags dropped",
       {{"text", "t"}, {"tags", {"a", 3, nullptr, "b"}}},
       {{"text", "t"}, {"tags", {"a", "b"}}}},
      {"relations with non-text ends dropped",
       {{"text", "t"},
        {"relations",
         {{{"src", "A"}, {"dst", "B"}},
          {{"src", 1}, {"dst", "B"}},
          "x",
          {{"src", "A"}, {"rel", {1}}}}}},
       {{"text", "t"}, {"relations", {{{"src", "A"}, {"dst", "B"}}}}}},
      {"relations not a list",
       {{"text", "t"}, {"relations", {{"src", "A"}}}},
       {{"text", "t"}, {"relations", Json::array()}}},
      {"non-text scalars dropped",
       {{"text", 5}, {"subject", {1}}, {"type", true}, {"supersedes", 7}, {"provenance", "x"}},
       Json::object()},
      {"files keep their texts", {{"files", {"a.py", 2}}}, {{"files", {"a.py"}}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(coerce_candidate(c.in, Origin::kCaller));
    EXPECT_EQ(c.in, c.want);
  }
  Json not_object = "just text";
  EXPECT_FALSE(coerce_candidate(not_object, Origin::kCaller));
}

// The blank text and the non-object are dropped, and so are the "<x>" and "19" summaries. That
// leaves two entries, and the existing provenance keys come first, followed by steps as text,
// channel, model and, because extracted_here is set, curator.
TEST(Candidates, CleaningFillsProvenanceAndDatesTheSummary) {
  CleanContext ctx;
  ctx.ws = "ws1";
  ctx.source_ref = 12;
  ctx.domain = "dev";
  ctx.model = "qwen3";
  ctx.extracted_here = true;
  ctx.now = at("2024-05-01T23:30:00-05:00");
  Json in = Json::array({
      Json{{"text", "  "}},
      Json{{"text", "Keeps provenance"}, {"provenance", {{"source", "s"}, {"domain", "x"}}}},
      Json{{"text", "Session summary: fixed it"}, {"subject", " Session-Gist "}, {"tags", {"a"}}},
      Json{{"text", "Session summary: <x>"}, {"subject", "session-gist"}},
      Json{{"text", "Session summary: 19"}, {"subject", "session-gist"}},
      "not a candidate",
  });
  Json out = clean_candidates(in, ctx);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(
      json::dumps(out[0]["provenance"]),
      R"({"source": "s", "domain": "x", "steps": "12", "channel": "ws1", "model": "qwen3", "curator": "qwen3-4b-local"})");
  // The summary's day is the time's own day, not the UTC one.
  EXPECT_EQ(out[1]["subject"], "session:ws1:2024-05-01");
  EXPECT_EQ(out[1]["type"], "episodic");
  EXPECT_EQ(out[1]["tags"], (Json{"a", "session-summary"}));

  // Given candidates without a workspace: no curator, no channel, "na" in the subject.
  CleanContext given;
  given.domain = "dev";
  given.now = at("2024-05-01T10:00:00+00:00");
  // Without ws or extracted_here, provenance gets only the default source and the domain, and the
  // subject uses "na" for the workspace.
  out = clean_candidates(
      Json::array({Json{{"text", "Session summary: twenty chars"}, {"subject", "session-gist"}}}),
      given);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::dumps(out[0]["provenance"]), R"({"source": "auto-local", "domain": "dev"})");
  EXPECT_EQ(out[0]["subject"], "session:na:2024-05-01");
}

// Of three summaries, the last holds a placeholder and is dropped, so the second is kept. It stays
// at its own position between A and B.
TEST(Candidates, OneCallKeepsOnlyItsLastSessionSummary) {
  CleanContext ctx;
  ctx.ws = "ws1";
  ctx.now = at("2024-05-01T10:00:00+00:00");
  auto summary = [](const char* text) { return Json{{"text", text}, {"subject", "session-gist"}}; };
  const Json out = clean_candidates(
      Json::array({summary("Session summary: the first window's stretch"), Json{{"text", "A"}},
                   summary("Session summary: the second window's stretch"), Json{{"text", "B"}},
                   summary("Session summary: <placeholder left in>")}),
      ctx);
  std::vector<std::string> texts;
  for (const Json& c : out) texts.push_back(c["text"]);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"A", "Session summary: the second window's stretch", "B"}));
}

// A range gives low and high even when written in reverse, and a single number gives (7, 7). A
// list gives its minimum and maximum, here 3 and 9. Text with no number, missing steps, or
// provenance that is not an object gives nullopt.
TEST(Spans, StepsTextGivesLowAndHigh) {
  using Span = std::optional<std::pair<int64_t, int64_t>>;
  auto rec = [](const Json& steps) { return Json{{"provenance", {{"steps", steps}}}}; };
  EXPECT_EQ(step_span(rec("12-18")), (Span{{12, 18}}));
  EXPECT_EQ(step_span(rec(7)), (Span{{7, 7}}));
  EXPECT_EQ(step_span(rec("30-9")), (Span{{9, 30}}));
  EXPECT_EQ(step_span(rec("3, 9, 1")), (Span{{3, 9}}));
  EXPECT_EQ(step_span(rec("none")), std::nullopt);
  EXPECT_EQ(step_span(Json{{"text", "x"}}), std::nullopt);
  EXPECT_EQ(step_span(Json{{"provenance", "odd"}}), std::nullopt);
}

// The entry's date is compared with now in whole days. 2024-05-01T09 against 2024-05-03T10 is 49
// hours and still counts as two days, while 05-04 makes three and recurs. A date after now counts
// the same way.
TEST(Recurrence, EpisodesMoreThanTwoDaysApartRecur) {
  auto ep = [](const char* valid_from, const char* created = nullptr) {
    Json e = {{"type", "episodic"}};
    // The date fields are set only when given, so the "no date" case has neither key.
    if (valid_from != nullptr) e["valid_from"] = valid_from;
    if (created != nullptr) e["created_at"] = created;
    return e;
  };
  const Json cand = {{"type", "episodic"}};
  struct Case {
    const char* name;
    Json cand, entry;
    const char* now;
    bool want;
  } cases[] = {
      {"two days apart is the same episode", cand, ep("2024-05-01T09:00:00+00:00"),
       "2024-05-03T10:00:00+00:00", false},
      {"three days apart recurs", cand, ep("2024-05-01T09:00:00+00:00"),
       "2024-05-04T10:00:00+00:00", true},
      {"either direction", cand, ep("2024-05-09"), "2024-05-04T10:00:00+00:00", true},
      {"created_at when valid_from is empty", cand, ep("", "2024-04-01T00:00:00+00:00"),
       "2024-05-04T10:00:00+00:00", true},
      {"unsplittable day never recurs", cand, ep("2024-5-1T09:00"), "2024-05-04T10:00:00+00:00",
       false},
      {"impossible date never recurs", cand, ep("2024-02-30"), "2024-05-04T10:00:00+00:00", false},
      {"semantic candidate never recurs", Json{{"type", "semantic"}}, ep("2024-01-01"),
       "2024-05-04T10:00:00+00:00", false},
      {"no date", cand, ep(nullptr), "2024-05-04T10:00:00+00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(episodic_recurrence(c.cand, c.entry, at(c.now)), c.want);
  }
}

}  // namespace
}  // namespace ostrel::ingest
