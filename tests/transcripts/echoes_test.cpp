// Our own injected text recognised in what the hosts write back, and what extraction
// reads of a sent turn.
#include "transcripts/echoes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace ostrel::catchup {
namespace {

using std::string;

const string kBlock =
    "## Shared channel memory\n"
    "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). "
    "\u26a0\ufe0f AVOID lines are recorded dead ends \u2014 do not retry them.\n\n"
    "\u2022 [December 15, 2026] Scripts run with python3. [m:9693d2c3fb45]\n"
    "  \u21b3 detail line\n"
    "\u25b8 \u26a0\ufe0f AVOID: python2 breaks the runner [m:1d7ba6ceec60]";

TEST(Echoes, OurTextIsCutAndEverythingElseKeptByteForByte) {
  const string managed =
      string(MD_BEGIN) + "\n## Project memory\n\u2022 x [m:1]\n" + string(MD_END);
  struct Case {
    const char* name;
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

TEST(Echoes, TurnKeepsOnlyWholeConversationRecords) {
  const Json user{{"type", "user"}, {"message", {{"role", "user"}, {"content", "add calc.py"}}}};
  const Json write{{"type", "assistant"},
                   {"message",
                    {{"content", Json::array({{{"type", "tool_use"},
                                               {"id", "t1"},
                                               {"name", "Write"},
                                               {"input", {{"file_path", "/p/calc.py"}}}}})}}}};
  const Json hook{{"type", "attachment"},
                  {"attachment", {{"type", "hook_success"}, {"content", kBlock}}}};
  const Json snapshot{
      {"type", "attachment"},
      {"attachment", {{"type", "prompt_snapshot"}, {"text", "Prefer absolute paths."}}}};
  const Json with_block{{"type", "user"},
                        {"message",
                         {{"content", Json::array({{{"type", "text"}, {"text", "run it"}},
                                                   {{"type", "text"}, {"text", kBlock}}})}}}};
  const string cut_start = json::dumps(snapshot).substr(20);
  const string turn = cut_start + "\n" + json::dumps(user) + "\n" + json::dumps(hook) + "\n" +
                      json::dumps(snapshot) + "\r\n" + json::dumps(write) + "\n" +
                      json::dumps(with_block) + "\n" + "{\"type\": \"assistant\", \"mess";
  Json stripped = with_block;
  stripped["message"]["content"][1]["text"] = "";
  EXPECT_EQ(turn_conversation(turn),
            json::dumps(user) + "\n" + json::dumps(write) + "\n" + json::dumps(stripped) + "\n");
  // Plain text, as the Codex bridge and clients send it, loses only our block.
  EXPECT_EQ(turn_conversation("user: add calc.py\n" + kBlock), "user: add calc.py\n");
}

}  // namespace
}  // namespace ostrel::catchup
