// A Claude Code session in which the host writes assistant records of its own (model
// "<synthetic>"; tests/fixtures/hosts/records, made by scripts/host-fixtures/host-records),
// replayed against a real memory server: "Prompt is too long" after a prompt the model
// server refused, and "No response requested." on --continue after a turn killed
// mid-way. Neither may reach the extractor as the assistant's words, live or in a
// backfill; each of the user's prompts reaches it once.
#include <string>
#include <vector>

#include "hooks/session_replay.hpp"

namespace ostrel::hooks::testing {
namespace {

const std::vector<string> kSyntheticPrompts = {
    "We cut the release branch every Thursday.",
    "Here is the oversized build log, tell me what failed.",
    "Please stall on the deploy script check.", "Which day is the release branch cut?"};
const std::vector<string> kSyntheticTexts = {"Prompt is too long", "No response requested."};

class SyntheticRecordsTest : public SessionReplay {
 protected:
  void SetUp() override {
    load("hosts/records/claude-synthetic.jsonl", "hosts/records/claude-synthetic-hooks.jsonl");
    string all;
    for (const string& line : lines_) all += line;
    for (const string& t : kSyntheticTexts) {
      ASSERT_TRUE(text::contains(all, R"("model":"<synthetic>")") &&
                  text::contains(all, R"({"type":"text","text":")" + t + "\"}"))
          << "fixture: " << t;
    }
  }

  // No window holds the host's texts; each prompt is in exactly one, and the model's
  // own answer reached the extractor.
  void expect_no_synthetic_words(const string& when) const {
    const std::vector<string> seen = windows();
    ASSERT_FALSE(seen.empty()) << when;
    size_t answers = 0;
    for (const string& w : seen) {
      for (const string& t : kSyntheticTexts) {
        EXPECT_FALSE(text::contains(w, t)) << when << ": " << t << "\n" << w;
      }
      answers += text::count(w, "assistant: Noted: the release branch is cut every Thursday.");
    }
    EXPECT_GE(answers, 1u) << when;
    for (const string& prompt : kSyntheticPrompts) {
      size_t n = 0;
      for (const string& w : seen) n += text::count(w, "user: " + prompt);
      EXPECT_EQ(n, 1u) << when << ": " << prompt << "\n" << json::dumps(Json(seen));
    }
  }
};

// Every hook the host ran on our wiring, in order, with the transcript as it was then:
// the refused prompt's turn ends with SessionEnd alone, the killed turn with no hook.
TEST_F(SyntheticRecordsTest, LiveCaptureSendsNoneOfTheHostsOwnAssistantRecords) {
  ASSERT_NO_FATAL_FAILURE(replay_hooks());
  // The session's last prompt is sent last.
  ASSERT_TRUE(sent_as_user(kSyntheticPrompts.back()));
  expect_no_synthetic_words("live");
}

TEST_F(SyntheticRecordsTest, BackfillReadsNoneOfTheHostsOwnAssistantRecords) {
  ASSERT_NO_FATAL_FAILURE(backfill_whole());
  ASSERT_TRUE(sent_as_user(kSyntheticPrompts.back()));
  expect_no_synthetic_words("backfill");
}

}  // namespace
}  // namespace ostrel::hooks::testing
