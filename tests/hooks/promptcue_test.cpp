// The prompt hook's readers of the transcript and of its switch files, on real files
// under a private data root.
#include "hooks/promptcue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "realms/realms.hpp"
#include "support/tmpdir.hpp"
#include "transcripts/echoes.hpp"

namespace ostrel::promptcue {
namespace {

using ostrel::testing::write_all;
using std::string;

// Builds one newline-ended transcript record of type assistant whose message content is the given
// JSON, as the readers below parse each line.
string assistant(const Json& content) {
  return json::dumps(Json{{"type", "assistant"}, {"message", {{"content", content}}}}) + "\n";
}
string said(const string& text) {
  return assistant(Json::array({{{"type", "text"}, {"text", text}}}));
}
// An assistant record holding only a tool call and no text: the readers must pass over it to find
// the last assistant text before it.
const string kToolOnly = assistant(Json::array({{{"type", "tool_use"}, {"name", "Read"}}}));

class PromptcueTest : public ::testing::Test {
 protected:
  // Points the realm root at a fresh data directory and creates it, so the switch files read by
  // context_size and voice_instruction start absent.
  PromptcueTest() {
    realms::testing::override_root(tmp_.file("data"));
    fsx::make_dirs(tmp_.file("data"));
  }
  // Clears the override so that later tests see the default root again.
  ~PromptcueTest() override { realms::testing::override_root(std::nullopt); }

  // Each call overwrites the one transcript file and returns a hook payload naming it, so cases in
  // a loop never see each other's records.
  Json payload(const string& transcript) const {
    write_all(tpath_, transcript);
    return Json{{"transcript_path", tpath_}};
  }

  ostrel::testing::TempDir tmp_;
  // Declared after tmp_, so it is initialised after the temporary directory exists.
  string tpath_ = tmp_.file("t.jsonl");
};

// Capture knows what this hook injects: none of it comes back as a memory.
TEST(PromptcueEchoes, EverythingTheHookPrintsIsRecognisedAsOurs) {
  // Stands for a memory block as the hook prints it, between the inject header and a voice line.
  const std::string block = "\u2022 [May 1, 2026] scripts run with python3 [m:ab12]\n  $ make";
  for (const std::string_view voice : {VOICE_ON_TEXT, VOICE_OFF_TEXT}) {
    const std::string out = std::string(INJECT_HEADER) + block + "\n\n" + std::string(voice) + "\n";
    // Whether voice is on or off, only the user's own text survives stripping.
    EXPECT_EQ(catchup::strip_echoes("fix the build\n" + out), "fix the build\n");
    EXPECT_EQ(catchup::strip_echoes(std::string(voice)), "");
  }
}

TEST_F(PromptcueTest, SnippetIsTheEndOfTheLastAssistantText) {
  string long_text;
  string collapsed;
  // long_text holds 100 words split by newlines and spaces; collapsed is the same words joined by
  // single spaces, which is what the snippet should hold.
  for (int i = 0; i < 100; ++i) {
    long_text += "word" + std::to_string(i % 10) + "\n\n ";
    collapsed += (i ? " word" : "word") + std::to_string(i % 10);
  }
  // "older" comes first, long_text is the last assistant text, then a tool-only record and a
  // cut-off line, both of which must be skipped.
  payload(said("older") + said(long_text) + kToolOnly + "{\"type\": \"assistant\", \"mess");
  // Without a limit, the snippet is the last 400 characters of the collapsed text.
  EXPECT_EQ(last_assistant_snippet(tpath_), collapsed.substr(collapsed.size() - 400));
  // With a limit of 5 only the final word remains; i = 99 gives 99 % 10 = 9, so it is "word9".
  EXPECT_EQ(last_assistant_snippet(tpath_, 5), "word9");
  // A missing file or an empty path gives an empty snippet.
  EXPECT_EQ(last_assistant_snippet(tmp_.file("missing")), "");
  EXPECT_EQ(last_assistant_snippet(""), "");
  // Only the last 65,536 bytes are read.
  payload(said("too far back") + string(70000, ' ') + "\n" + kToolOnly);
  EXPECT_EQ(last_assistant_snippet(tpath_), "");
}

// The size is read from data/memory-context-size: trimmed and case-folded, "rich" or "compact"
// counts, and anything else, including an absent file, gives "standard".
TEST_F(PromptcueTest, ContextSizeReadsOneOfThreeWords) {
  const string file = tmp_.file("data/memory-context-size");
  EXPECT_EQ(context_size(), "standard");
  for (const auto& [content, mode] :
       std::vector<std::pair<string, string>>{{"Rich\n", "rich"},
                                              {" compact ", "compact"},
                                              {"huge", "standard"},
                                              {"", "standard"},
                                              {"rich\xff", "standard"}}) {
    write_all(file, content);
    EXPECT_EQ(context_size(), mode) << content;
  }
}

TEST_F(PromptcueTest, VoiceLineCountsOnlyAtTheEndOfTheLastReply) {
  const string spoken = "Done.\n🔊 I fixed the deploy.";
  struct Case {
    const char* name;
    string transcript;
    bool voice;
  } cases[] = {
      {"last line spoken", said(spoken), true},
      {"blank lines after, blanks before the sign", said("Done.\n   🔊 Fixed.\n\n  \n"), true},
      {"tool calls after the spoken reply", said(spoken) + kToolOnly + kToolOnly, true},
      {"sign in the middle of the line", said("Done. 🔊 Fixed."), false},
      {"sign only on an earlier line", said("🔊 Fixed.\nMore text."), false},
      {"an earlier reply was spoken", said(spoken) + said("Plain reply."), false},
      {"spoken line beyond the window", said(spoken) + string(1000001, ' ') + "\n", false},
      {"a line that is not an object", said(spoken) + "[1, 2]\n", false},
      {"no assistant text", kToolOnly, false},
      // Lines passed over unparsed must be exactly those that cannot matter.
      {"type spelled with an escape",
       said("Plain.") + "{\"type\": \"\\u0061ssistant\", \"message\": {\"content\": "
                        "[{\"type\": \"text\", \"text\": \"\\ud83d\\udd0a Fixed.\"}]}}\n",
       true},
      {"a user line naming the assistant",
       said(spoken) + "{\"type\": \"user\", \"x\": \"assistant\"}\n", true},
      {"user and broken lines after the reply",
       said(spoken) + "{\"type\": \"user\", \"text\": \"no\"}\n  {\"type\": \"user\"\n", true},
      // Lines end where str.splitlines() ends them, rare line ends included.
      {"a reply cut by a raw line separator",
       said(spoken) + "{\"type\": \"assistant\", \"message\": {\"content\": [{\"type\": "
                      "\"text\", \"text\": \"\xf0\x9f\x94\x8a Fixed.\xe2\x80\xa8more\"}]}}\n",
       true},
      {"a list after a record separator", said(spoken) + "{\"type\": \"user\"}\x1c[1]\n", false},
      {"a malformed assistant line after it",
       said(spoken) + "\t{\"type\": \"assistant\", \"message\": 5}\n", false},
  };
  // The name is streamed into the message so that a failing case can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(last_reply_has_voice_line(payload(c.transcript)), c.voice) << c.name;
  }
  // A payload with no transcript path counts as no voice line.
  EXPECT_FALSE(last_reply_has_voice_line(Json::object()));
}

// The voice text follows the ostrel-setup-complete marker under the data root, not the transcript:
// it is off while the marker is absent.
TEST_F(PromptcueTest, VoiceInstructionFollowsTheSetupMarker) {
  const Json p = payload(said("Done.\n🔊 Fixed."));
  EXPECT_EQ(voice_instruction(p), VOICE_OFF_TEXT);
  write_all(tmp_.file("data/ostrel-setup-complete"), "");
  EXPECT_EQ(voice_instruction(p), VOICE_ON_TEXT);
  // Once the marker exists, even a payload with no transcript gets the on text.
  EXPECT_EQ(voice_instruction(Json::object()), VOICE_ON_TEXT);
}

}  // namespace
}  // namespace ostrel::promptcue
