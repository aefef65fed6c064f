// A Claude Code session compacted by hand half-way (tests/fixtures/hosts/compact, made by
// scripts/host-fixtures/compact) replayed against a real memory server. The host writes
// the compaction's summary, a caveat, the /compact command and its output as records
// under the user's role: none of them may reach the extractor as the user's words, live
// or in a backfill, and each of the user's prompts reaches it once.
#include <string>
#include <vector>

#include "hooks/session_replay.hpp"

namespace ostrel::hooks::testing {
namespace {

const std::vector<string> kCompactPrompts = {
    "Hello. I am starting on this project today.",
    "We deploy to port 8443, never 8080. Keep that in mind.", "Which port do we deploy to?",
    "The staging host is staging-7; keep that in mind too."};

// Words of the host's own records: the summary (its head, the decision restated in the
// stand-in model's words, its closing order), the caveat, the command and its output.
const std::vector<string> kCompactHostWords = {
    "This session is being continued from a previous conversation",
    "Settled earlier: every deploy targets port 8443",
    "Pick up the last task as if the break never happened",
    "<local-command-caveat>",
    "The command below was run directly in Claude Code",
    "<command-name>",
    "/compact",
    "<local-command-stdout>",
    "Compacted (ctrl+o to see full summary)"};

class CompactSessionTest : public SessionReplay {
 protected:
  void SetUp() override {
    load("hosts/compact/claude-compact.jsonl", "hosts/compact/claude-compact-hooks.jsonl");
    ASSERT_TRUE(fixture_holds(kCompactHostWords));
  }

  void expect_conversation_only(const string& when) const {
    expect_users_words_once(when, kCompactHostWords, kCompactPrompts);
  }
};

// Every hook the host ran on our wiring, in order, with the transcript as it was then;
// the logger's own PreCompact and SessionStart records ran none of ours.
TEST_F(CompactSessionTest, LiveCaptureSendsTheUsersWordsButNoneOfTheHostsRecords) {
  ASSERT_NO_FATAL_FAILURE(replay_hooks());
  // The session's last prompt is sent last.
  ASSERT_TRUE(sent_as_user(kCompactPrompts.back()));
  expect_conversation_only("live");
  // The session called no tool: neither the summary nor the command makes an event.
  EXPECT_EQ(events(), std::vector<string>{});
}

TEST_F(CompactSessionTest, BackfillReadsTheUsersWordsButNoneOfTheHostsRecords) {
  ASSERT_NO_FATAL_FAILURE(backfill_whole());
  ASSERT_TRUE(sent_as_user(kCompactPrompts.back()));
  expect_conversation_only("backfill");
}

}  // namespace
}  // namespace ostrel::hooks::testing
