// A Claude Code session of commands typed with arguments and without
// (tests/fixtures/hosts/records, made by scripts/host-fixtures/command-records), replayed
// against a real memory server. The line the user typed to run the project's command or
// skill with arguments reaches the extractor once as the user's words, and in -p the turn
// is not taken for the previous prompt's; the host's records of the commands (their
// wrappers, the prompts they expand to, a command without arguments, the host's own
// /compact and /model) never do, live or in a backfill.
#include <string>
#include <vector>

#include "hooks/session_replay.hpp"

namespace ostrel::hooks::testing {
namespace {

const std::vector<string> kTypedLines = {
    "We keep the dashboards in the ops folder.", "/note the metrics host is named otter-9",
    "/release-notes the 2.4 release ships the new importer", "Which host runs the metrics?"};

// Words only the host's records of the commands hold.
const std::vector<string> kCommandHostWords = {
    "<command-",
    "Keep this note about the project in mind",
    "Base directory for this skill",
    "Write the release notes for the release the user names",
    "/standup",
    "Summarise what changed in this project today",
    "/compact",
    "keep the metrics host",
    "/model",
    "claude-sonnet-4-5"};

class CommandArgsTest : public SessionReplay {
 protected:
  void SetUp() override {
    load("hosts/records/claude-commands.jsonl", "hosts/records/claude-commands-hooks.jsonl");
    ASSERT_TRUE(fixture_holds(kCommandHostWords));
  }
};

// Every hook the host ran on our wiring, in order, with the transcript as it was then.
TEST_F(CommandArgsTest, LiveCaptureSendsACommandsArgumentsOnceAsTheUsersWords) {
  ASSERT_NO_FATAL_FAILURE(replay_hooks());
  ASSERT_TRUE(sent_as_user(kTypedLines.back()));
  expect_users_words_once("live", kCommandHostWords, kTypedLines);
  // The command's turn has words of its own: the first prompt is no task of it.
  for (const string& w : windows()) {
    EXPECT_FALSE(text::contains(w, "working on: " + kTypedLines.front())) << w;
  }
}

TEST_F(CommandArgsTest, BackfillReadsACommandsArgumentsOnceAsTheUsersWords) {
  ASSERT_NO_FATAL_FAILURE(backfill_whole());
  ASSERT_TRUE(sent_as_user(kTypedLines.back()));
  expect_users_words_once("backfill", kCommandHostWords, kTypedLines);
}

}  // namespace
}  // namespace ostrel::hooks::testing
