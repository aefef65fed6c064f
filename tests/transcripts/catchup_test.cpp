/*
 * Tests the transcript readers. iter_session_messages picks a line format from the path, and
 * MessageReader yields one TranscriptMessage per qualifying JSONL line through next(). Each
 * message carries role, text, timestamp and the byte offset just past its line, so a later reader
 * can resume from there. Helpers derive expected messages from fixture bytes, drain a reader, and
 * write one-line files. The cases cover start offsets, lines cut or appended during reading,
 * complete_end, the per-format line rules, file errors, non-regular files, overlong lines and the
 * path-based format choice.
 */
#include "transcripts/catchup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::catchup {

// Lets gtest print TranscriptMessage values in failed comparisons. It sits in the catchup
// namespace so argument-dependent lookup finds it.
void PrintTo(const TranscriptMessage& m, std::ostream* os) {
  *os << "{" << m.role << ", " << json::dumps(m.text) << ", " << json::dumps(m.timestamp) << ", "
      << m.end_offset << "}";
}

namespace {

using ostrel::testing::fixture_path;
using ostrel::testing::read_all;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

// Paths are relative to the fixture root. The Codex one sits under a .codex folder, which is what
// makes the dispatcher pick the Codex reader for it.
const std::string kClaudeFixture = "transcripts/claude-session.jsonl";
const std::string kCodexFixture =
    "transcripts/.codex/sessions/2025/09/10/rollout-2025-09-10T08-00-00-abc.jsonl";

// Pulls until next() returns nullopt. The reader is taken by value, so callers pass a temporary or
// move theirs in.
std::vector<TranscriptMessage> drain(MessageReader r) {
  std::vector<TranscriptMessage> out;
  while (std::optional<TranscriptMessage> m = r.next()) out.push_back(std::move(*m));
  return out;
}

// Offset just past each line ("\n" only ends a line; a last line may lack it).
std::vector<int64_t> line_ends(const std::string& bytes) {
  std::vector<int64_t> ends;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\n') ends.push_back(static_cast<int64_t>(i + 1));
  // For "a\nb" this gives {2, 3}: the newline at index 1 ends the first line at 2, and the
  // unterminated last line ends at the size.
  if (!bytes.empty() && bytes.back() != '\n') ends.push_back(static_cast<int64_t>(bytes.size()));
  return ends;
}

// Opens in append mode on every call, so bytes land after whatever the reader has already seen.
// ASSERT inside a void helper returns only from the helper, not from the calling test.
void append_bytes(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// One row per message a fixture must yield. line is turned into an end offset through line_ends,
// so the tables need not hold byte counts.
struct Expected {
  int line;  // 0-based line of the file that gives the message
  const char* role;
  const char* text;
  const char* timestamp;
};

// ends.at throws when a row names a line past the file's last line, turning a bad table into a
// test error.
std::vector<TranscriptMessage> expected_messages(const std::string& bytes,
                                                 const std::vector<Expected>& rows) {
  std::vector<int64_t> ends = line_ends(bytes);
  std::vector<TranscriptMessage> out;
  for (const Expected& e : rows)
    out.push_back({e.role, e.text, e.timestamp, ends.at(static_cast<size_t>(e.line))});
  return out;
}

// The fixture mixes every kind of line the host writes with lines that are cut, blank,
// not JSON, of a shape the host never writes, or not valid UTF-8.
const std::vector<Expected> kClaudeExpected = {
    {1, "user", "Why does the parser drop the last line?", "2025-06-01T10:00:00.000Z"},
    {2, "assistant", "The loop stops before the final fragment.", "2025-06-01T10:00:05.000Z"},
    {6, "user", "Please fix it.", "2025-06-01T10:01:00.000Z"},  // CRLF line
    {10, "user", "caf\xEF\xBF\xBD au lait", "2025-06-01T10:02:00.000Z"},
    {11, "assistant", "Done.\nTests pass.", ""},
    {13, "assistant", "Anything else?", "2025-06-01T10:04:00Z"},  // no final "\n"
};

// Line indexes are 0-based into the fixture, so the gaps between them are lines the reader must
// skip.
const std::vector<Expected> kCodexExpected = {
    {3, "user", "Add a --dry-run flag.", "2025-09-10T08:00:01.000Z"},
    {7, "assistant", "Added  the flag.", "2025-09-10T08:00:05.000Z"},
    {12, "user", "na\xEF\xBF\xBDve test", "2025-09-10T08:00:10.000Z"},  // CRLF line
    {13, "assistant", "Ready.", "2025-09-10T08:00:11.000Z"},
    // The last line is cut short and gives nothing.
};

// expected points at one of the namespace-level tables, which outlive every test instance.
struct FixtureCase {
  const char* name;
  std::string rel;
  const std::vector<Expected>* expected;
};

// Names the parameter in gtest output instead of dumping its bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// Reading the whole file from offset 0 must give exactly the table's messages, in order, each with
// end_offset at the end of its source line.
TEST_P(FixtureTest, ReadsMessagesInFileOrderWithLineEndOffsets) {
  const std::string path = fixture_path(GetParam().rel);
  const std::string bytes = read_all(path);
  EXPECT_EQ(drain(iter_session_messages(path)), expected_messages(bytes, *GetParam().expected));
}

// From any start byte: the messages of the lines that begin at or after it. A start
// inside a line skips the rest of that line, and offsets still count from the file's
// start, so every message end handed back resumes with the next message.
TEST_P(FixtureTest, EveryStartByteGivesTheMessagesOfLaterLines) {
  const std::string path = fixture_path(GetParam().rel);
  const std::string bytes = read_all(path);
  const std::vector<TranscriptMessage> all = expected_messages(bytes, *GetParam().expected);
  const std::vector<int64_t> ends = line_ends(bytes);
  // start runs two bytes past the end, so starts beyond the file are covered too. A line's start
  // is the previous line's end, or 0 for the first line. For example, with lines ending at 10 and
  // 25, any start from 1 to 10 still gives the second line's message, while a start of 11 drops
  // it.
  for (int64_t start = 0; start <= static_cast<int64_t>(bytes.size()) + 2; ++start) {
    std::vector<TranscriptMessage> want;
    for (size_t i = 0; i < all.size(); ++i) {
      size_t line = static_cast<size_t>((*GetParam().expected)[i].line);
      int64_t line_start = line == 0 ? 0 : ends[line - 1];
      if (line_start >= start) want.push_back(all[i]);
    }
    ASSERT_EQ(drain(iter_session_messages(path, start)), want) << "start " << start;
  }
}

// The last argument names each instance after its host, so failures read as .../Claude or
// .../Codex.
INSTANTIATE_TEST_SUITE_P(Hosts, FixtureTest,
                         ::testing::Values(FixtureCase{"Claude", kClaudeFixture, &kClaudeExpected},
                                           FixtureCase{"Codex", kCodexFixture, &kCodexExpected}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transcript cut at every byte, as a host still writing it leaves it: a reader never
// delivers a line that is not complete, and a resume from the last message it did
// deliver, once the file is whole, gives exactly the rest.
TEST(TranscriptReaders, LineCutAtEndOfFileIsReadOnceComplete) {
  struct Host {
    const char* name;
    const char* dir;  // the Codex reader is chosen by the path
    std::string content;
    std::vector<std::string> texts;
  };
  // Each host's content has three message lines. The kClaude one also holds a CRLF ending and a
  // multibyte character, so some cuts fall inside both.
  const std::vector<Host> hosts = {
      {"claude",
       "projects",
       "{\"type\": \"user\", \"message\": {\"content\": \"first\"}}\n"
       "{\"type\": \"assistant\", \"message\": {\"content\": [{\"type\": \"text\", \"text\": "
       "\"second\"}]}}\r\n"
       "{\"type\": \"user\", \"message\": {\"content\": \"th\xC3\xAErd\"}}\n",
       {"first", "second", "th\xC3\xAErd"}},
      {"codex",
       ".codex",
       "{\"type\": \"event_msg\", \"payload\": {\"type\": \"user_message\", \"message\": "
       "\"first\"}}\n"
       "{\"type\": \"response_item\", \"payload\": {\"type\": \"message\", \"role\": "
       "\"assistant\", \"content\": [{\"text\": \"second\"}]}}\n"
       "{\"type\": \"event_msg\", \"payload\": {\"type\": \"user_message\", \"message\": "
       "\"third\"}}\n",
       {"first", "second", "third"}},
  };
  for (const Host& h : hosts) {
    TempDir tmp;
    // The folder must exist before a file can be written under it.
    ASSERT_EQ(::mkdir(tmp.file(h.dir).c_str(), 0700), 0);
    const std::string path = tmp.file(std::string(h.dir) + "/t.jsonl");
    write_all(path, h.content);
    // The uncut file's messages are the reference that every cut and resume is compared against.
    const std::vector<TranscriptMessage> whole = drain(iter_session_messages(path));
    ASSERT_EQ(whole.size(), h.texts.size()) << h.name;

    // cut runs through the size inclusive, so the empty file and the whole file are both tried.
    for (size_t cut = 0; cut <= h.content.size(); ++cut) {
      // A fresh file each time: truncating one in place may wait for the disk.
      ::unlink(path.c_str());
      write_all(path, h.content.substr(0, cut));
      std::vector<TranscriptMessage> got = drain(iter_session_messages(path));
      ASSERT_LE(got.size(), whole.size());
      // No delivered message may end past the cut; this is how a reader shows that it held back an
      // incomplete line.
      for (const TranscriptMessage& m : got) ASSERT_LE(m.end_offset, static_cast<int64_t>(cut));

      append_bytes(path, h.content.substr(cut));
      // Resuming at the last delivered end_offset, or at 0 when nothing came, must give the
      // remaining messages with none repeated or lost.
      int64_t resume = got.empty() ? 0 : got.back().end_offset;
      std::vector<TranscriptMessage> rest = drain(iter_session_messages(path, resume));
      std::vector<std::string> texts;
      for (const TranscriptMessage& m : got) texts.push_back(m.text);
      for (const TranscriptMessage& m : rest) texts.push_back(m.text);
      ASSERT_EQ(texts, h.texts) << h.name << " cut at " << cut;
      // Beyond the texts, the resumed messages must equal the whole-file ones field for field, end
      // offsets included.
      for (size_t i = 0; i < rest.size(); ++i)
        ASSERT_EQ(rest[i], whole[got.size() + i]) << h.name << " cut at " << cut;
    }
  }
}

// complete_end is expected to return the end of the last complete line between from and upto, or
// from when there is none. Two 17-byte lines with upto 30 give 17, because the second line ends at
// 34. An unterminated last line counts when it is already whole (28). A half-written one leaves
// the answer at the previous line end. The search must reach back beyond 70000 trailing bytes, and
// a missing file throws system_error.
TEST(TranscriptReaders, CompleteEndStopsBeforeALineStillBeingWritten) {
  TempDir tmp;
  const std::string path = tmp.file("t.jsonl");
  const std::string a = "{\"type\": \"user\"}\n";  // 17 bytes
  struct Case {
    const char* name;
    std::string content;
    int64_t from, upto, end;  // upto -1: the file's size
  } cases[] = {
      {"ends with a line end", a + a, 0, -1, 34},
      {"half-written last line", a + "{\"type\": \"us", 0, -1, 17},
      {"whole last line without its end", a + "{\"type\": 1}", 0, -1, 28},
      {"upto inside the file counts no partial line", a + a, 0, 30, 17},
      {"no line end after from", a + "{\"type", 17, -1, 17},
      {"upto past the end", a, 0, 99, 17},
      {"a line end further back than one read", a + "{" + std::string(70000, ' '), 0, -1, 17},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    write_all(path, c.content);
    // A row's upto of -1 stands for the file's size, computed here so rows need not count bytes.
    const int64_t upto = c.upto < 0 ? static_cast<int64_t>(c.content.size()) : c.upto;
    EXPECT_EQ(complete_end(path, c.from, upto), c.end) << c.name;
  }
  EXPECT_THROW(complete_end(tmp.file("missing"), 0, 10), std::system_error);
}

// The host appends while a sequence is being pulled: lines complete by the time the
// reader gets to them are read like the others.
TEST(TranscriptReaders, SequenceReadsLinesAppendedWhileItRuns) {
  TempDir tmp;
  const std::string path = tmp.file("t.jsonl");
  const std::string one = "{\"type\": \"user\", \"message\": {\"content\": \"one\"}}\n";
  const std::string two = "{\"type\": \"assistant\", \"message\": {\"content\": \"two\"}}\n";
  // The file starts with one whole line and the first 20 bytes of the next, so the first pull can
  // deliver only "one".
  write_all(path, one + two.substr(0, 20));
  MessageReader r = iter_transcript_messages(path);
  std::optional<TranscriptMessage> first = r.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "one");
  // The rest of the second line arrives between pulls. The same reader then delivers it, with its
  // end offset at the new file size.
  append_bytes(path, two.substr(20));
  std::optional<TranscriptMessage> second = r.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "two");
  EXPECT_EQ(second->end_offset, static_cast<int64_t>(one.size() + two.size()));
  // With nothing more in the file, the sequence ends instead of waiting.
  EXPECT_FALSE(r.next().has_value());
}

// The expected message text for a one-line file, or nullopt when the line must be skipped.
struct LineCase {
  const char* name;
  const char* line;
  std::optional<std::string> text;  // nullopt: the line gives no message
};

// The cases below wrap their JSON over several source lines; a transcript line is one line.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// Writes the line plus a newline into a fresh temp file and reads it with the given format. The
// checks inside ensure that at most one message comes out and that it ends just past the newline,
// so every rule row also checks the offset.
std::optional<std::string> text_of_line(const std::string& raw, TranscriptFormat format) {
  const std::string line = one_line(raw);
  TempDir tmp;
  write_all(tmp.file("t.jsonl"), line + "\n");
  MessageReader r(tmp.file("t.jsonl"), 0, format);
  std::optional<TranscriptMessage> m = r.next();
  EXPECT_FALSE(r.next().has_value());
  if (!m) return std::nullopt;
  EXPECT_EQ(m->end_offset, static_cast<int64_t>(line.size() + 1));
  return m->text;
}

// The rows fix the kClaude rules. Only user and assistant lines with an object message count, and
// its content must be a string or a list. From a list, only parts typed text with string text are
// kept, joined with line feeds, with empty and null text dropped. System-reminder blocks are cut
// out after joining, so a part that was only a reminder still leaves its line feed. A block runs
// from an opening tag to the nearest closing tag; an unclosed or differently cased tag stays. The
// result is trimmed. A blank result, or any wrongly typed field, gives no message.
TEST(TranscriptReaders, ClaudeLineRules) {
  const std::vector<LineCase> cases = {
      {"text content is trimmed", R"({"type": "user", "message": {"content": "  hi there \n"}})",
       "hi there"},
      {"empty and null text parts leave no empty line",
       R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "A"},
          {"type": "text", "text": ""}, {"type": "text", "text": null}, {"type": "text"},
          {"type": "text", "text": "B"}]}})",
       "A\nB"},
      {"only text parts count",
       R"({"type": "assistant", "message": {"content": [{"text": "untyped"}, "loose",
          {"type": "tool_use", "text": "call"}, {"type": "text", "text": "kept"}]}})",
       "kept"},
      {"a reminder part still leaves its line feed",
       R"({"type": "user", "message": {"content": [{"type": "text", "text": "A"},
          {"type": "text", "text": "<system-reminder>note</system-reminder>"},
          {"type": "text", "text": "B"}]}})",
       "A\n\nB"},
      {"our memory block is no one's words",
       R"({"type": "user", "message": {"content": [{"type": "text", "text": "fix it"},
          {"type": "text", "text": "## Shared channel memory\nShared by every Claude agent in
          this channel; \u26a0\ufe0f AVOID lines are recorded dead ends.\n\n\u2022 a fact
          [m:1]"}]}})",
       "fix it"},
      {"only a reminder block",
       R"({"type": "user", "message": {"content": "<system-reminder>x\ny</system-reminder>"}})",
       std::nullopt},
      {"reminder inside text", R"({"type": "user", "message": {"content":
          "x<system-reminder>r</system-reminder>y"}})",
       "xy"},
      {"line breaks around a block stay", R"({"type": "user", "message": {"content":
          "x\n<system-reminder>r</system-reminder>\ny"}})",
       "x\n\ny"},
      {"a block may span two parts",
       R"({"type": "user", "message": {"content": [{"type": "text", "text": "a<system-reminder>r"},
          {"type": "text", "text": "s</system-reminder>b"}]}})",
       "ab"},
      {"each block ends at the nearest closing tag", R"({"type": "user", "message": {"content":
          "<system-reminder>1</system-reminder>keep<system-reminder>2</system-reminder>"}})",
       "keep"},
      {"an opening tag without closing tag stays",
       R"({"type": "user", "message": {"content": "a <system-reminder> b"}})",
       "a <system-reminder> b"},
      {"tags are case-sensitive", R"({"type": "user", "message": {"content":
          "<System-Reminder>x</System-Reminder>"}})",
       "<System-Reminder>x</System-Reminder>"},
      {"tool results only", R"({"type": "user", "message": {"content": [{"type": "tool_result",
          "tool_use_id": "t", "content": "out"}]}})",
       std::nullopt},
      {"tool calls and reasoning only", R"({"type": "assistant", "message": {"content": [
          {"type": "thinking", "thinking": "hm"}, {"type": "tool_use", "name": "Bash"}]}})",
       std::nullopt},
      {"other line type", R"({"type": "system", "message": {"content": "x"}})", std::nullopt},
      {"no type", R"({"message": {"content": "x"}})", std::nullopt},
      {"message absent", R"({"type": "user"})", std::nullopt},
      {"message null", R"({"type": "user", "message": null})", std::nullopt},
      {"content an object", R"({"type": "user", "message": {"content": {"text": "x"}}})",
       std::nullopt},
      {"content a number", R"({"type": "user", "message": {"content": 5}})", std::nullopt},
      // Shapes the host never writes: skipped like lines that do not parse.
      {"message is text", R"({"type": "user", "message": "x"})", std::nullopt},
      {"message is a list", R"({"type": "user", "message": ["x"]})", std::nullopt},
      {"text part holds a number", R"({"type": "assistant", "message": {"content": [
          {"type": "text", "text": "A"}, {"type": "text", "text": 42}]}})",
       std::nullopt},
      {"type is a number", R"({"type": 1, "message": {"content": "x"}})", std::nullopt},
      {"line is a list", R"(["user", "x"])", std::nullopt},
      {"line is text", R"("user")", std::nullopt},
      {"not JSON", R"({"type": "user", "message": {"content": "x"}}})", std::nullopt},
      {"two values on one line", R"({"type": "user"} {"type": "user"})", std::nullopt},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(text_of_line(c.line, TranscriptFormat::kClaude), c.text) << c.name;
  }
}

// A session compacted by hand (/compact) half-way, as Claude Code wrote it: the summary,
// the command and its output are the host's, never the user's words, whether a backfill
// reads the transcript or a live turn sends its records.
TEST(TranscriptReaders, ACompactedSessionReadsAsItsConversationOnly) {
  // The fixture holds a hand-compacted session. message_line renders each message as "role: text",
  // and the list below is all the reader may keep.
  const std::string path = fixture_path("hosts/compact/claude-compact.jsonl");
  std::vector<std::string> read;
  for (const TranscriptMessage& m : drain(iter_transcript_messages(path))) {
    read.push_back(message_line(m));
  }
  const std::vector<std::string> conversation = {
      "user: Hello. I am starting on this project today.",
      "assistant: Hello. I am ready to work on this project.",
      "user: We deploy to port 8443, never 8080. Keep that in mind.",
      "assistant: Noted: deploys go to port 8443, never 8080.",
      "user: Which port do we deploy to?",
      "assistant: We deploy to port 8443, never 8080, as you decided before the summary.",
      "user: The staging host is staging-7; keep that in mind too.",
      "assistant: Noted: the staging host is staging-7."};
  EXPECT_EQ(read, conversation);

  // turn_words over the raw bytes must give the same conversation joined with line feeds, so a
  // backfill and a live turn agree.
  const std::string bytes = read_all(path);
  std::string joined;
  for (const std::string& line : conversation) joined += (joined.empty() ? "" : "\n") + line;
  EXPECT_EQ(turn_words(bytes), joined);
  // The compaction's own stretch, sent alone, has no words at all.
  const size_t from = bytes.rfind('\n', bytes.find("\"compact_boundary\"")) + 1;
  const size_t to = bytes.rfind('\n', bytes.find("Which port do we deploy to?")) + 1;
  const std::string compaction = bytes.substr(from, to - from);
  // The markers are first checked to be present, so the empty result below means they were
  // filtered rather than absent from the slice.
  for (const char* held : {"\"isCompactSummary\":true", "<local-command-caveat>",
                           "<command-name>/compact", "<local-command-stdout>"}) {
    ASSERT_NE(compaction.find(held), std::string::npos) << held;
  }
  EXPECT_EQ(turn_words(compaction), "");
}

// The rows fix the kCodex rules. A user_message event gives its trimmed string message. A message
// response_item needs a user or assistant role and list content whose object pieces give their
// text. Pieces are joined with a line feed in the user row and one blank in the assistant rows,
// with missing or empty text counting as empty. item_completed counts only for a UserMessage item.
// Host context and instruction-file text is dropped, and the managed memory block is cut out, but
// reminder tags stay. A null piece text, non-list content or a non-object payload gives nothing.
TEST(TranscriptReaders, CodexLineRules) {
  const std::vector<LineCase> cases = {
      {"user message is trimmed", R"({"type": "event_msg", "payload": {"type": "user_message",
          "message": "\t fix it \n"}})",
       "fix it"},
      {"blank user message", R"({"type": "event_msg", "payload": {"type": "user_message",
          "message": "   "}})",
       std::nullopt},
      {"null user message", R"({"type": "event_msg", "payload": {"type": "user_message",
          "message": null}})",
       std::nullopt},
      {"other event", R"({"type": "event_msg", "payload": {"type": "agent_message",
          "message": "done"}})",
       std::nullopt},
      {"user text from a response item", R"({"type": "response_item", "payload": {"type":
          "message", "role": "user", "content": [{"type": "input_text", "text": " hi "},
          {"type": "input_text", "text": "there"}]}})",
       "hi \nthere"},
      {"user text from a completed item", R"({"type": "event_msg", "payload": {"type":
          "item_completed", "item": {"type": "UserMessage", "content": [{"type": "text",
          "text": "add calc.py"}]}}})",
       "add calc.py"},
      {"other completed item", R"({"type": "event_msg", "payload": {"type":
          "item_completed", "item": {"type": "AgentMessage", "content": [{"type": "text",
          "text": "done"}]}}})",
       std::nullopt},
      {"developer message", R"({"type": "response_item", "payload": {"type": "message",
          "role": "developer", "content": [{"type": "input_text", "text": "be brief"}]}})",
       std::nullopt},
      {"host's environment context", R"({"type": "response_item", "payload": {"type":
          "message", "role": "user", "content": [{"type": "input_text", "text":
          "<environment_context>\n  <cwd>/p</cwd>\n</environment_context>"}]}})",
       std::nullopt},
      {"host's instruction file", R"({"type": "response_item", "payload": {"type":
          "message", "role": "user", "content": [{"type": "input_text", "text":
          "# AGENTS.md instructions for /p\n\n<INSTRUCTIONS>x</INSTRUCTIONS>"}]}})",
       std::nullopt},
      {"our managed block is cut out",
       R"({"type": "event_msg", "payload": {"type":
          "user_message", "message": "go <!-- ostrel-memory:begin (managed \u2014 do not )"
       R"(edit inside) -->\n\u2022 a fact [m:1]\n<!-- )"
       R"(ostrel-memory:end --> on"}})",
       "go  on"},
      {"pieces joined by one blank, empty ones included", R"({"type": "response_item",
          "payload": {"type": "message", "role": "assistant", "content": [{"text": "A"},
          {"text": ""}, {"type": "output_text"}, {"text": "B"}]}})",
       "A   B"},
      {"single padded piece", R"({"type": "response_item", "payload": {"type": "message",
          "role": "assistant", "content": [{"type": "output_text", "text": "  Ready.  "}]}})",
       "Ready."},
      {"piece type is not looked at, non-object pieces are", R"({"type": "response_item",
          "payload": {"type": "message", "role": "assistant", "content": ["x", 3,
          {"type": "refusal", "text": "A"}]}})",
       "A"},
      {"no reminder removal", R"({"type": "event_msg", "payload": {"type": "user_message",
          "message": "<system-reminder>x</system-reminder>"}})",
       "<system-reminder>x</system-reminder>"},
      {"no content", R"({"type": "response_item", "payload": {"type": "message",
          "role": "assistant"}})",
       std::nullopt},
      {"no role", R"({"type": "response_item", "payload": {"type": "message",
          "content": [{"text": "A"}]}})",
       std::nullopt},
      {"reasoning item", R"({"type": "response_item", "payload": {"type": "reasoning",
          "content": [{"text": "A"}]}})",
       std::nullopt},
      {"payload absent", R"({"type": "event_msg"})", std::nullopt},
      // Shapes the host never writes: skipped like lines that do not parse.
      {"payload is text", R"({"type": "event_msg", "payload": "user_message"})", std::nullopt},
      {"payload is a list", R"({"type": "event_msg", "payload": [{"type": "user_message"}]})",
       std::nullopt},
      {"user message is a number", R"({"type": "event_msg", "payload": {"type":
          "user_message", "message": 12}})",
       std::nullopt},
      {"piece text is null", R"({"type": "response_item", "payload": {"type": "message",
          "role": "assistant", "content": [{"text": "A"}, {"text": null}]}})",
       std::nullopt},
      {"content is true", R"({"type": "response_item", "payload": {"type": "message",
          "role": "assistant", "content": true}})",
       std::nullopt},
      {"content is text", R"({"type": "response_item", "payload": {"type": "message",
          "role": "assistant", "content": "A"}})",
       std::nullopt},
      {"line is a number", "7", std::nullopt},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(text_of_line(c.line, TranscriptFormat::kCodex), c.text) << c.name;
  }
}

// A user's words can arrive as a user response_item followed by either an item_completed or a
// user_message event, and must be delivered once. The same words after an assistant reply are a
// new message, and an item_completed on its own ("next") still delivers.
TEST(TranscriptReaders, CodexUserMessageWrittenUnderTwoKindsIsReadOnce) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file(".codex").c_str(), 0700), 0);
  const std::string path = tmp.file(".codex/rollout-x.jsonl");
  auto user_item = [](const std::string& t) {
    return json::dumps(Json{{"type", "response_item"},
                            {"payload",
                             {{"type", "message"},
                              {"role", "user"},
                              {"content", Json::array({{{"type", "input_text"}, {"text", t}}})}}}});
  };
  auto completed = [](const std::string& t) {
    return json::dumps(Json{{"type", "event_msg"},
                            {"payload",
                             {{"type", "item_completed"},
                              {"item",
                               {{"type", "UserMessage"},
                                {"content", Json::array({{{"type", "text"}, {"text", t}}})}}}}}});
  };
  auto event = [](const std::string& t) {
    return json::dumps(
        Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", t}}}});
  };
  const std::string said =
      json::dumps(Json{{"type", "response_item"},
                       {"payload",
                        {{"type", "message"},
                         {"role", "assistant"},
                         {"content", Json::array({{{"type", "output_text"}, {"text", "ok"}}})}}}});
  // Today's host: item and completion; an older one: item and event. The same words
  // after a reply are a new message.
  write_all(path, user_item("run it") + "\n" + completed("run it") + "\n" + said + "\n" +
                      user_item("run it") + "\n" + event("run it") + "\n" + completed("next") +
                      "\n");
  std::vector<std::string> got;
  for (const TranscriptMessage& m : drain(iter_session_messages(path)))
    got.push_back(m.role + ": " + m.text);
  EXPECT_EQ(got, (std::vector<std::string>{"user: run it", "assistant: ok", "user: run it",
                                           "user: next"}));
}

TEST(TranscriptReaders, ManyReminderTagsAreRemovedInOneScan) {
  std::string tags;
  // Each opening tag is 17 bytes, so the content carries about 1.7 MB of tags. The reader's
  // default cap still accepts a line this long, since both expectations need the message read.
  for (int i = 0; i < 100000; ++i) tags += "<system-reminder>";
  const auto line = [](const std::string& content) {
    return json::dumps(Json{{"type", "user"}, {"message", {{"content", content}}}});
  };
  // Without a closing tag nothing goes; with one, everything from the first opening tag.
  EXPECT_EQ(text_of_line(line("a" + tags + "b"), TranscriptFormat::kClaude), "a" + tags + "b");
  EXPECT_EQ(text_of_line(line("a" + tags + "</system-reminder>b"), TranscriptFormat::kClaude),
            "ab");
}

// The timestamp member is copied as written, whatever it holds; null, absent and empty all give an
// empty string. Both formats run the same rows.
TEST(TranscriptReaders, TimestampIsPassedThroughOrEmpty) {
  struct Case {
    const char* stamp;  // JSON text of the "timestamp" member, nullptr: no member
    const char* want;
  };
  const Case cases[] = {
      {R"("2025-06-01T10:00:00.000Z")", "2025-06-01T10:00:00.000Z"},
      {R"("not a time")", "not a time"},
      {R"("")", ""},
      {"null", ""},
      {nullptr, ""},
  };
  for (TranscriptFormat format : {TranscriptFormat::kClaude, TranscriptFormat::kCodex}) {
    for (const Case& c : cases) {
      // A null stamp pointer leaves the member out of the line entirely.
      std::string stamp = c.stamp ? std::string(", \"timestamp\": ") + c.stamp : "";
      std::string line = format == TranscriptFormat::kClaude
                             ? R"({"type": "user", "message": {"content": "x"})" + stamp + "}"
                             : R"({"type": "event_msg", "payload": {"type": "user_message", )"
                               R"("message": "x"})" +
                                   stamp + "}";
      TempDir tmp;
      write_all(tmp.file("t.jsonl"), line + "\n");
      std::optional<TranscriptMessage> m = MessageReader(tmp.file("t.jsonl"), 0, format).next();
      ASSERT_TRUE(m.has_value()) << line;
      EXPECT_EQ(m->timestamp, c.want) << line;
    }
  }
}

// Each failure shows as system_error on the first next(), after which the reader stays finished
// and gives nullopt. A negative start is refused the same way as a missing path or a folder.
TEST(TranscriptReaders, FileErrorsShowAtTheFirstPullAndEndTheSequence) {
  TempDir tmp;
  write_all(tmp.file("t.jsonl"), "{\"type\": \"user\", \"message\": {\"content\": \"x\"}}\n");
  struct Case {
    const char* name;
    std::string path;
    int64_t start;
  };
  const Case cases[] = {
      {"missing file", tmp.file("missing.jsonl"), 0},
      {"missing codex file", tmp.file(".codex/missing.jsonl"), 0},
      {"a folder", tmp.path(), 0},
      {"negative start", tmp.file("t.jsonl"), -1},
  };
  for (const Case& c : cases) {
    MessageReader r = iter_session_messages(c.path, c.start);  // touches nothing yet
    EXPECT_THROW(r.next(), std::system_error) << c.name;
    EXPECT_FALSE(r.next().has_value()) << c.name;
  }
}

// Paths come in requests: anything but a regular file is refused at the first pull,
// without waiting on a FIFO's writer or reading a device without end.
TEST(TranscriptReaders, OnlyRegularFilesAreRead) {
  TempDir tmp;
  const std::string fifo = tmp.file("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero is a device that never ends and the temp folder is a directory; all three paths must
  // be refused.
  for (const std::string& path : {fifo, std::string("/dev/zero"), tmp.path()}) {
    SCOPED_TRACE(path);
    // The pull runs on another thread, so a reader blocked opening the FIFO shows as a timeout
    // instead of hanging the run. The lambda returns "refused" only when next() threw system_error
    // and the following next() gave nothing.
    auto pulled = std::async(std::launch::async, [&] {
      MessageReader r = iter_session_messages(path);
      try {
        r.next();
      } catch (const std::system_error&) {
        return r.next().has_value() ? "message after error" : "refused";
      }
      return "read";
    });
    // After 20 seconds the FIFO is opened for writing without blocking, which lets a reader stuck
    // in its open return so the future can be joined.
    if (pulled.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Free the blocked open so the test can end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "the reader blocked";
      pulled.wait();
      if (w >= 0) ::close(w);
      continue;
    }
    EXPECT_STREQ(pulled.get(), "refused");
  }
}

// A line beyond the cap is skipped to its end wherever the read chunks fall, its bytes
// still move the offsets on, and the lines after it are read.
TEST(TranscriptReaders, OverlongLinesAreSkipped) {
  // kCap is passed to MessageReader as its line-length cap. fits stays under it because its text
  // is 100 bytes short of the cap, while over passes it by the JSON around its text. junk, at
  // three times the cap, spans several reads.
  constexpr size_t kCap = 100000;
  auto user = [](const std::string& text) {
    return "{\"type\": \"user\", \"message\": {\"content\": \"" + text + "\"}}";
  };
  const std::string fits = user(std::string(kCap - 100, 'f')) + "\n";
  const std::string over = user(std::string(kCap, 'o')) + "\n";
  const std::string junk = std::string(3 * kCap, 'j') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<size_t> want;  // indexes of the lines read as messages
  } cases[] = {
      {"long message between short ones", {user("a") + "\n", over, user("b") + "\n"}, {0, 2}},
      {"long junk spanning chunks", {junk, user("c") + "\n"}, {1}},
      {"just under the cap", {fits, over, over, fits}, {0, 3}},
      {"long last line without end", {user("d") + "\n", junk.substr(1)}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string content;
    // ends holds each line's cumulative end, so a skipped line still shifts the offsets of the
    // lines after it.
    std::vector<int64_t> ends;
    for (const std::string& l : c.lines) {
      content += l;
      ends.push_back(static_cast<int64_t>(content.size()));
    }
    write_all(tmp.file("t.jsonl"), content);
    std::vector<TranscriptMessage> got =
        drain(MessageReader(tmp.file("t.jsonl"), 0, TranscriptFormat::kClaude, kCap));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].end_offset, ends[c.want[i]]);
  }
}

// Starts at or past the size give no messages rather than an error, unlike a negative start; an
// empty file gives none either.
TEST(TranscriptReaders, StartAtOrPastTheEndGivesNothing) {
  const std::string path = fixture_path(kClaudeFixture);
  const int64_t size = static_cast<int64_t>(read_all(path).size());
  for (int64_t start : {size, size + 1, size + 4096}) {
    EXPECT_TRUE(drain(iter_session_messages(path, start)).empty()) << start;
  }
  TempDir tmp;
  write_all(tmp.file("empty.jsonl"), "");
  EXPECT_TRUE(drain(iter_session_messages(tmp.file("empty.jsonl"))).empty());
}

// A 200000-byte message must come back whole across reads under the default cap. The last line,
// lacking a final newline, still counts, and its end equals the file size.
TEST(TranscriptReaders, LongLinesAcrossReadChunks) {
  TempDir tmp;
  const std::string big(200000, 'w');
  std::string content;
  content += "{\"type\": \"user\", \"message\": {\"content\": \"" + big + "\"}}\n";
  content += "{\"type\": \"assistant\", \"message\": {\"content\": \"short\"}}\n";
  content += "{\"type\": \"user\", \"message\": {\"content\": \"" + big + "x\"}}";
  write_all(tmp.file("t.jsonl"), content);
  std::vector<TranscriptMessage> got = drain(iter_transcript_messages(tmp.file("t.jsonl")));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, big);
  EXPECT_EQ(got[1].text, "short");
  EXPECT_EQ(got[2].text, big + "x");
  EXPECT_EQ(got[2].end_offset, static_cast<int64_t>(content.size()));
}

// A fixture under a .codex folder reads the same through the dispatcher as through
// iter_codex_messages. The copied rollout elsewhere falls to the kClaude rules, and none of its
// lines meet them.
TEST(TranscriptReaders, DispatcherChoosesTheFormatFromThePath) {
  const std::string codex = fixture_path(kCodexFixture);
  EXPECT_EQ(drain(iter_session_messages(codex)), drain(iter_codex_messages(codex)));
  // The same rollout under a path without a .codex folder is read as Claude Code, whose
  // rules take none of its lines.
  TempDir tmp;
  write_all(tmp.file("rollout.jsonl"), read_all(codex));
  EXPECT_TRUE(drain(iter_session_messages(tmp.file("rollout.jsonl"))).empty());
}

// The rows fix the matching rules. A path needs a component exactly ".codex" with more path after
// it. Separators follow the given platform: backslashes count only on kWindows, where forward
// slashes count too. On kLinux case matters. A suffix such as my.codex does not match, and a path
// ending at the folder is not a transcript.
TEST(TranscriptReaders, IsCodexTranscript) {
  using realms::Platform;
  struct Case {
    const char* path;
    Platform platform;
    bool want;
  };
  const Case cases[] = {
      {"/home/u/.codex/sessions/2025/01/02/rollout-x.jsonl", Platform::kLinux, true},
      {"/home/u/my.codex/s.jsonl", Platform::kLinux, false},
      {"/home/u/.codex", Platform::kLinux, false},
      {"/home/u/.Codex/s.jsonl", Platform::kLinux, false},
      {"/home/u/.claude/projects/-w/abc.jsonl", Platform::kLinux, false},
      {"/Users/u/.codex/sessions/r.jsonl", Platform::kMacOS, true},
      {"C:\\Users\\u\\.codex\\sessions\\r.jsonl", Platform::kWindows, true},
      {"C:\\Users\\u\\.codex\\sessions\\r.jsonl", Platform::kLinux, false},
      {"C:\\Users\\u\\my.codex\\r.jsonl", Platform::kWindows, false},
      {"C:/Users/u/.codex/sessions/r.jsonl", Platform::kWindows, true},
      {"", Platform::kLinux, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_codex_transcript(c.path, c.platform), c.want) << c.path;
  }
}

}  // namespace
}  // namespace ostrel::catchup
