// How Codex's own messages under the user's and the assistant's role are told from the
// user's and the model's words: by the marks the host writes on each item (0.169.0, as in
// tests/fixtures/hosts/records), else, for releases and record kinds without them, by
// the texts' shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "transcripts/echoes.hpp"

namespace ostrel::catchup {
namespace {

using std::string;

// A response_item user message of one input_text item, with marks when given.
string user_item(const string& text, const string& kind, const string& provenance) {
  Json marks = Json::object();
  if (!kind.empty()) marks["content_item_kinds"] = Json::array({kind});
  if (!provenance.empty()) {
    marks["content_item_metadata"] = Json::array({{{"provenance", {{"type", provenance}}}}});
  }
  Json payload = {{"type", "message"},
                  {"role", "user"},
                  {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}};
  if (!marks.empty()) payload["internal_chat_message_metadata_passthrough"] = marks;
  return json::dumps(Json{{"type", "response_item"}, {"payload", payload}});
}

const string kShell =
    "<user_shell_command>\n<command>\necho the build host is orion-7\n</command>\n<result>\n"
    "Exit code: 0\nDuration: 0.1359 seconds\nOutput:\nthe build host is orion-7\n\n</result>\n"
    "</user_shell_command>";
const string kAborted =
    "<turn_aborted>\nThe user interrupted the previous turn on purpose. Any running unified "
    "exec processes may still be running in the background.\n</turn_aborted>";
const string kInit =
    "Generate a file named AGENTS.md that serves as a contributor guide for this repository.\n"
    "Your goal is to produce a clear, concise, and well-structured document.";
const string kAction =
    "<user_action>\n  <context>User initiated a review task. Here's the full review output from "
    "reviewer model.</context>\n  <action>review</action>\n</user_action>\n";

TEST(Echoes, CodexHostTextsAreKnownByTheirMarksElseByTheirShape) {
  struct Case {
    const char* name;
    string record;
    std::optional<string> want;
  } cases[] = {
      // Marked items: the marks decide, whatever the text looks like.
      {"typed words", user_item("Use port 8443.", "user.text", "user"), "Use port 8443."},
      {"a tag typed as words", user_item(kAborted, "user.text", "user"), kAborted},
      {"an interrupt's note", user_item(kAborted, "generic.turn_aborted", "harness"), std::nullopt},
      {"a ! command", user_item(kShell, "shell.user_command", "harness"),
       "!echo the build host is orion-7"},
      {"a ! command without its command",
       user_item("<user_shell_command>", "shell.user_command", ""), std::nullopt},
      {"the context",
       user_item("<environment_context/>", "environments.environment_context", "harness"),
       std::nullopt},
      {"an instruction file by provenance", user_item("Keep it short.", "", "agents_md"),
       std::nullopt},
      {"the typed-words provenance alone", user_item("Use port 8443.", "", "user"),
       "Use port 8443."},
      {"an unknown kind tells nothing: typed words", user_item("Use port 8443.", "unknown", ""),
       "Use port 8443."},
      {"an unknown kind tells nothing: a review's wrapper", user_item(kAction, "unknown", ""),
       std::nullopt},
      {"/init's prompt, marked as typed", user_item(kInit, "user.text", "user"), std::nullopt},
      // Without marks (older releases), the shapes.
      {"unmarked words", user_item("Use port 8443.", "", ""), "Use port 8443."},
      {"unmarked interrupt", user_item(kAborted, "", ""), std::nullopt},
      {"unmarked ! command", user_item("  " + kShell, "", ""), "!echo the build host is orion-7"},
      {"unmarked review wrapper", user_item(kAction, "", ""), std::nullopt},
      {"unmarked /init", user_item(kInit, "", ""), std::nullopt},
      {"an event of an interrupt",
       json::dumps(Json{{"type", "event_msg"},
                        {"payload", {{"type", "user_message"}, {"message", kAborted}}}}),
       std::nullopt},
      {"a completed item of /init",
       json::dumps(Json{{"type", "event_msg"},
                        {"payload",
                         {{"type", "item_completed"},
                          {"item",
                           {{"type", "UserMessage"},
                            {"content", Json::array({{{"type", "text"}, {"text", kInit}}})}}}}}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Json> rec = json::loads(c.record);
    ASSERT_TRUE(rec.has_value()) << c.name;
    EXPECT_EQ(codex_user_text(*rec), c.want) << c.name;
  }

  // Marks are read item by item: the typed words of a message go, the host's item not.
  Json two = *json::loads(user_item("Use port 8443.", "user.text", "user"));
  Json& pl = two["payload"];
  pl["content"].push_back({{"type", "input_text"}, {"text", "<environment_context/>"}});
  pl["internal_chat_message_metadata_passthrough"]["content_item_kinds"].push_back(
      "environments.environment_context");
  EXPECT_EQ(codex_user_text(two), "Use port 8443.");
}

// A review's prompt reaches the rollout that asked for it as a completed item of the
// review's own thread: it is none of that rollout's words.
TEST(Echoes, CodexWordsOfAnotherThreadAreNotTheRollouts) {
  const Json rec = {{"type", "event_msg"},
                    {"payload",
                     {{"type", "item_completed"},
                      {"thread_id", "child"},
                      {"item",
                       {{"type", "UserMessage"},
                        {"content", Json::array({{{"type", "text"}, {"text", "Review it."}}})}}}}}};
  EXPECT_EQ(codex_user_text(rec, "parent"), std::nullopt);
  EXPECT_EQ(codex_user_text(rec, "child"), "Review it.");
  EXPECT_EQ(codex_user_text(rec), "Review it.");  // no thread known: nothing to tell by

  EXPECT_TRUE(codex_review_source(Json{{"subagent", "review"}}));
  for (const Json& other : {Json("exec"), Json{{"subagent", "thread_spawn"}}, Json(nullptr)}) {
    EXPECT_FALSE(codex_review_source(other)) << other;
  }
}

TEST(Echoes, CodexCompactionSummaryIsTheHostsAnswer) {
  const Json said = {
      {"type", "response_item"},
      {"payload",
       {{"type", "message"},
        {"role", "assistant"},
        {"content", Json::array({{{"type", "output_text"}, {"text", "Summary."}}})}}}};
  Json summary = said;
  summary["metadata"] = {{"history_sequence", 10}, {"compaction_output", true}};
  Json not_one = said;
  not_one["metadata"] = {{"compaction_output", false}};
  EXPECT_TRUE(codex_host_answer(summary));
  EXPECT_FALSE(codex_host_answer(said));
  EXPECT_FALSE(codex_host_answer(not_one));
}

}  // namespace
}  // namespace ostrel::catchup
