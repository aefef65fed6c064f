// Our own injected text recognised in what the hosts write back, and what extraction
// reads of a sent turn.
#include "transcripts/echoes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace ostrel::catchup {
namespace {

using std::string;

// A sample of the channel-memory block as it comes back inside host text: a header line, an intro,
// bullet lines ending in [m:...] ids, an indented continuation and an AVOID line. The cases below
// expect the whole block to go, from its header to the end of the text or up to a closing tag.
const string kBlock =
    "## Shared channel memory\n"
    "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). "
    "\u26a0\ufe0f AVOID lines are recorded dead ends \u2014 do not retry them.\n\n"
    "\u2022 [December 15, 2026] Scripts run with python3. [m:9693d2c3fb45]\n"
    "  \u21b3 detail line\n"
    "\u25b8 \u26a0\ufe0f AVOID: python2 breaks the runner [m:1d7ba6ceec60]";

// Each case pairs an input with its exact expected output. Text that is not ours, including CRLF
// endings and bullets carrying [m:...] ids, must come back unchanged.
TEST(Echoes, OurTextIsCutAndEverythingElseKeptByteForByte) {
  // A managed block is cut from MD_BEGIN through MD_END, markers included. The spaces around it
  // stay, which is why the expected output of the inside-text case has two spaces. Without MD_END,
  // the cut runs to the end of the text.
  const string managed =
      string(MD_BEGIN) + "\n## Project memory\n\u2022 x [m:1]\n" + string(MD_END);
  struct Case {
    // Printed with every failed expectation, so a failure names its case.
    const char* name;
    // in is given to strip_echoes; out is the exact result expected.
    string in, out;
  } cases[] = {
      {"no echo", "plain text\r\nwith \u2022 bullets [m:1]\n",
       "plain text\r\nwith \u2022 bullets [m:1]\n"},
      {"the block ends the text", "add calc.py\n" + kBlock, "add calc.py\n"},
      {"the block alone", kBlock + "\n", ""},
      {"a tag closes the block", "<hook>\n" + kBlock + "\n</hook>\nreal words",
       "<hook>\n</hook>\nreal words"},
      {"voice instruction", "[Ostrel voice] The user hears your replies aloud.\nkeep", "keep"},
      {"managed block inside text", "before " + managed + " after", "before  after"},
      {"managed block without its end", "before " + string(MD_BEGIN) + "\n\u2022 x", "before "},
      {"header words inside a line are not the header", "see ## Shared channel memory docs",
       "see ## Shared channel memory docs"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_echoes(c.in), c.out) << c.name;
}

// turn_conversation keeps only user and assistant records that parse as whole lines. It drops
// attachment records, a first line cut mid-record and an unterminated last record. It empties our
// block inside a text part instead of removing the part.
TEST(Echoes, TurnKeepsOnlyWholeConversationRecords) {
  const Json user{{"type", "user"}, {"message", {{"role", "user"}, {"content", "add calc.py"}}}};
  const Json write{{"type", "assistant"},
                   {"message",
                    {{"content", Json::array({{{"type", "tool_use"},
                                               {"id", "t1"},
                                               {"name", "Write"},
                                               {"input", {{"file_path", "/p/calc.py"}}}}})}}}};
  // A hook attachment whose content is our block; the whole record is dropped, not just emptied.
  const Json hook{{"type", "attachment"},
                  {"attachment", {{"type", "hook_success"}, {"content", kBlock}}}};
  // An attachment of another kind; it is dropped as well, once whole and once as the truncated
  // first line.
  const Json snapshot{
      {"type", "attachment"},
      {"attachment", {{"type", "prompt_snapshot"}, {"text", "Prefer absolute paths."}}}};
  // A user record whose second text part is exactly our block; only that part's text is cleared.
  const Json with_block{{"type", "user"},
                        {"message",
                         {{"content", Json::array({{{"type", "text"}, {"text", "run it"}},
                                                   {{"type", "text"}, {"text", kBlock}}})}}}};
  // Dropping the first 20 characters of a serialized record means the turn's first line is not a
  // whole record, so it must be skipped rather than parsed.
  const string cut_start = json::dumps(snapshot).substr(20);
  // One line ends in CRLF and the last line is an unterminated record. The expected output has
  // every kept line ending in a single "\n".
  const string turn = cut_start + "\n" + json::dumps(user) + "\n" + json::dumps(hook) + "\n" +
                      json::dumps(snapshot) + "\r\n" + json::dumps(write) + "\n" +
                      json::dumps(with_block) + "\n" + "{\"type\": \"assistant\", \"mess";
  // The expected form of with_block: the block's text part keeps its slot in content, with empty
  // text.
  Json stripped = with_block;
  stripped["message"]["content"][1]["text"] = "";
  EXPECT_EQ(turn_conversation(turn),
            json::dumps(user) + "\n" + json::dumps(write) + "\n" + json::dumps(stripped) + "\n");
  // Plain text, as the Codex bridge and clients send it, loses only our block.
  EXPECT_EQ(turn_conversation("user: add calc.py\n" + kBlock), "user: add calc.py\n");
}

// Record shapes of today's Claude Code (tests/fixtures/hosts/compact and the host's own
// writers), each with whether the host wrote it under the user's role.
TEST(Echoes, ClaudeHostRecordsAreKnownByTheirMarksAndWrappers) {
  // One record of the host's transcript, its expected classification and a name for failure
  // messages.
  struct Case {
    const char* name;
    // Raw JSON that may span several source lines, including inside string values.
    const char* record;
    // True when the host wrote the record under the user's role. isMeta, isCompactSummary and
    // isVisibleInTranscriptOnly set to true mark it. So do command, output, notification and
    // interrupt wrappers. A user's own bash-input or memory input, a wrapper named mid-sentence
    // and tool results do not. Assistant, system and non-object records never count.
    bool host;
  } cases[] = {
      {"a prompt", R"({"type": "user", "message": {"content": "We deploy to port 8443."}})", false},
      {"a prompt in text items",
       R"({"type": "user", "message": {"content": [{"type": "text", "text": "run it"}]}})", false},
      {"a prompt that names a wrapper",
       R"({"type": "user", "message": {"content": "what does <command-name> mean?"}})", false},
      {"the user's shell command",
       R"({"type": "user", "message": {"content": "<bash-input>ls</bash-input>"}})", false},
      {"the user's memory note",
       R"({"type": "user", "message": {"content": "<user-memory-input>tabs</user-memory-input>"}})",
       false},
      {"a tool result", R"({"type": "user", "message": {"content": [{"type": "tool_result",
          "tool_use_id": "t", "content": "<local-command-stdout>x"}]}})",
       false},
      {"flags cleared", R"({"type": "user", "isMeta": false, "isCompactSummary": null,
          "message": {"content": "go on"}})",
       false},
      {"a compaction by hand", R"({"type": "user", "isVisibleInTranscriptOnly": true,
          "isCompactSummary": true, "message": {"content": "This session is being continued"}})",
       true},
      {"an automatic compaction", R"({"type": "user", "isCompactSummary": true,
          "summarizeMetadata": {"messagesSummarized": 40}, "message": {"content": "Summary:"}})",
       true},
      {"shown in the transcript only",
       R"({"type": "user", "isVisibleInTranscriptOnly": true, "message": {"content": "x"}})", true},
      {"the caveat before a command", R"({"type": "user", "isMeta": true, "message": {"content":
          "<local-command-caveat>The command below was run directly</local-command-caveat>"}})",
       true},
      {"a command's expanded prompt", R"({"type": "user", "isMeta": true, "message": {"content":
          [{"type": "text", "text": "Review the diff for races."}]}})",
       true},
      {"a command run in the host", R"({"type": "user", "message": {"content":
          "<command-name>/compact</command-name>
  <command-message>compact</command-message>

          <command-args>keep the port</command-args>"}})",
       true},
      {"a command, message first", R"({"type": "user", "message": {"content":
          "<command-message>review is running</command-message><command-name>/review"}})",
       true},
      {"a command's output, escapes and all", R"({"type": "user", "message": {"content":
          "<local-command-stdout>\u001b[2mCompacted\u001b[22m</local-command-stdout>"}})",
       true},
      {"a command's error output", R"({"type": "user", "message": {"content":
          [{"type": "text", "text": "
 <local-command-stderr>no</local-command-stderr>"}]}})",
       true},
      {"a shell command's output", R"({"type": "user", "message": {"content":
          "<bash-stdout>a.txt</bash-stdout><bash-stderr></bash-stderr>"}})",
       true},
      {"a background task's report", R"({"type": "user", "message": {"content":
          "<task-notification><task-id>b1</task-id></task-notification>"}})",
       true},
      {"an interrupted turn", R"({"type": "user", "message": {"content":
          [{"type": "text", "text": "[Request interrupted by user]"}]}})",
       true},
      {"an assistant's record is never the host's", R"({"type": "assistant", "isMeta": true,
          "message": {"content": [{"type": "text", "text": "<command-name>/x</command-name>"}]}})",
       false},
      {"another record type", R"({"type": "system", "isMeta": true, "content": "compacted"})",
       false},
      {"no object", R"(["user", {"isMeta": true}])", false},
  };
  for (const Case& c : cases) {
    // The records are wrapped over several source lines; a transcript line is one line.
    string line = c.record;
    // Every newline becomes a space. This yields one transcript line and keeps the JSON valid,
    // since strings may not hold raw newlines. As a result, some contents open with spaces before
    // their wrapper tag, and the classifier must still recognize them.
    std::replace(line.begin(), line.end(), '\n', ' ');
    const std::optional<Json> rec = json::loads(line);
    // Stops this test at a record that fails to parse, rather than classifying nothing.
    ASSERT_TRUE(rec.has_value()) << c.name;
    EXPECT_EQ(claude_host_record(*rec), c.host) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::catchup
