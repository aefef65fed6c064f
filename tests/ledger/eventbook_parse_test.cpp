// Ledger events from transcripts: the fixture transcript, classification, outcomes,
// scaffold marks and enclosing symbols.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/eventbook_test_util.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::tool_result;
using testutil::tool_use;

// Mixes a Python class and a module constant with JavaScript-style declarations, so the symbol
// tests can check both header styles. Lines inside Cart or after it resolve to total, lines after
// loadCart resolve to loadCart, and "import os" lies above every header.
constexpr const char* kAppPy =
    "import os\n"
    "\n"
    "class Cart:\n"
    "    def total(self):\n"
    "        total = sum(self.items)\n"
    "        return total * 2\n"
    "\n"
    "TAX_RATE_DEFAULT = 0.2\n"
    "\n"
    "export async function loadCart(id) {\n"
    "  return fetch(id)\n"
    "}\n"
    "const renderCart = (c) => c\n";

// Members initialise in declaration order: dir is created first, root is its real path so it
// compares equal to the paths the parser resolves, and mem_dir is built from root.
struct Workspace {
  testing::TempDir dir;
  std::string root = pathx::realpath(dir.path());
  std::string mem_dir = root + "/.ostrel/mem";
  Workspace() {
    fsx_mkdir(root + "/src");
    testing::write_all(root + "/src/app.py", kAppPy);
  }
  // The result of mkdir is ignored; the constructor calls it once, on a fresh temporary directory.
  static void fsx_mkdir(const std::string& p) { ::mkdir(p.c_str(), 0755); }
};

// Fills the fixture's placeholders so its absolute paths point into this workspace and into the
// running user's home directory.
std::string fixture_text(const std::string& root) {
  std::string raw = testing::read_all(testing::fixture_path("ledger/transcript.jsonl"));
  raw = text::replace(raw, "@ROOT@", root);
  return text::replace(raw, "@HOME@", pathx::expanduser("~"));
}

TEST(ParseEvents, FixtureTranscriptBecomesTheExactLedgerLines) {
  Workspace ws;
  const std::string raw = fixture_text(ws.root);
  const std::string expect =
      testing::read_all(testing::fixture_path("ledger/transcript.expected.jsonl"));
  // 21 is the number of ledger lines the first ingestion writes; the ledger file must then match
  // the expected fixture byte for byte.
  EXPECT_EQ(ingest_raw(ws.mem_dir, raw), 21);
  const std::string lpath = ledger_path(ws.mem_dir);
  EXPECT_EQ(testing::read_all(lpath), expect);
  // Everything is known now: a second ingestion writes nothing.
  EXPECT_EQ(ingest_raw(ws.mem_dir, raw), 0);
  EXPECT_EQ(testing::read_all(lpath), expect);
}

// The same transcript in two reads, cut between a call and its result: with one known
// map and one carry, the outcome still reaches the ledger (as a second line).
TEST(ParseEvents, FixtureSplitBetweenACallAndItsResultKeepsTheOutcome) {
  Workspace ws;
  const std::string raw = fixture_text(ws.root);
  // The cut falls at the start of the line holding t04's result, so the first piece ends with
  // t04's call still waiting for its outcome.
  const size_t cut = raw.find("\"tool_use_id\": \"t04\"");
  ASSERT_NE(cut, std::string::npos);
  const size_t line_start = raw.rfind('\n', cut) + 1;
  // Both calls share known and carry, so the second piece can finish the call left open by the
  // first. The counts add to 22 against 21 in one pass: the extra line is t04's outcome written on
  // its own.
  KnownMap known;
  ParseCarry carry;
  EXPECT_EQ(ingest_raw(ws.mem_dir, raw.substr(0, line_start), false, &known, &carry), 4);
  EXPECT_EQ(ingest_raw(ws.mem_dir, raw.substr(line_start), false, &known, &carry), 18);
  std::string merged;
  // The reader merges the two t04 lines into one record and supplies a step, so step is erased
  // before the comparison with the fixture lines.
  for (const Record* rec : parsed_ledger(ledger_path(ws.mem_dir))->all) {
    Json r = rec->json();
    r.erase("step");
    merged += json::dumps(r) + "\n";
  }
  std::string expect;
  // Builds the expected records from the fixture, leaving out the superseded t18 line.
  for (const std::string& line : testutil::lines_of(
           testing::read_all(testing::fixture_path("ledger/transcript.expected.jsonl")))) {
    if (line.find("\"t18\"") != std::string::npos && line.find("ls -a") != std::string::npos) {
      continue;  // one record per tid: the later call of t18 wins
    }
    expect += line + "\n";
  }
  // t16 has no time and sorts first.
  const size_t t16 = expect.find("{\"ev\": \"test_run\", \"at\": \"\"");
  // t16_end is one past t16's line feed, so the three substrings move exactly that line to the
  // front and keep every other line in order.
  const size_t t16_end = expect.find('\n', t16) + 1;
  expect = expect.substr(t16, t16_end - t16) + expect.substr(0, t16) + expect.substr(t16_end);
  EXPECT_EQ(merged, expect);
}

TEST(ParseEvents, BackfillReadsNoSourceAndSetsNoSymbol) {
  Workspace ws;
  // With backfill true, no event carries a symbol key.
  for (const Json& ev : parse_events(fixture_text(ws.root), true, ws.root)) {
    EXPECT_EQ(json::find(ev, "symbol"), nullptr) << json::dumps(ev);
  }
  // With backfill false, the source in the workspace is read, and the second event, an edit inside
  // Cart.total, gets that method's name.
  auto live = parse_events(fixture_text(ws.root), false, ws.root);
  ASSERT_GT(live.size(), 1u);
  EXPECT_EQ(json::get_str(live[1], "symbol"), "total");
}

TEST(ParseEvents, TextsWithoutToolUsesGiveNothing) {
  // Covers empty input, plain text, content that is a string or a number, non-object JSON lines,
  // and a result with no call: none of them yields an event.
  const std::string texts[] = {
      "",
      "user: hello\nassistant: hi\n",
      "{\"type\": \"assistant\", \"message\": {\"content\": \"plain text\"}}\n",
      "[1, 2]\n\"str\"\n{\"type\": \"assistant\", \"message\": \"x\"}\n",
      "{\"type\": \"assistant\", \"message\": {\"content\": 5}}\n",
      tool_result("t1", true),
  };
  for (const std::string& t : texts) EXPECT_TRUE(parse_events(t).empty()) << t;
}

// Each row: tool name, input, and the event's keys after ok/tid ("" for none).
TEST(ParseEvents, ClassifiesToolsIntoEventKinds) {
  // Paths under root become "./…" and paths elsewhere stay absolute, as in the Skill row. The same
  // rewrite reaches command text, so "cat /w/app/a.txt" becomes "cat ./a.txt", and new text, so
  // "/w/app" becomes ".".
  const std::string root = "/w/app";
  const std::string long_pattern(130, 'p');
  // The cuts are worked out here: a 130-character pattern keeps 120 characters, 500 é keep 400
  // (800 of 1000 bytes), and a path of "./" plus 400 d keeps 300 characters, "./" plus 298 d.
  const std::string e_acute_500 = text::repeat("é", 500);
  // Rows show that an empty or missing command gives no cmd, Glob takes query over pattern,
  // WebFetch and mcp__ tools record neither url nor path, and a numeric or null old or new text
  // becomes "5" or "".
  struct Row {
    const char* name;
    Json input;
    const char* ev;
    std::string tail;  // serialised keys after "tid"
  } rows[] = {
      {"Bash", {{"command", "pytest -q tests"}}, "test_run", R"("cmd": "pytest -q tests")"},
      {"Bash", {{"command", "go test ./..."}}, "test_run", R"("cmd": "go test ./...")"},
      {"Bash", {{"command", "tox -e lint"}}, "test_run", R"("cmd": "tox -e lint")"},
      {"Bash", {{"command", "cat jest.config.js"}}, "test_run", R"("cmd": "cat jest.config.js")"},
      {"Bash", {{"command", "python3 my_test.py"}}, "test_run", R"("cmd": "python3 my_test.py")"},
      {"Bash", {{"command", "ls tests"}}, "command", R"("cmd": "ls tests")"},
      {"Bash", {{"command", "PYTEST=1 make"}}, "command", R"("cmd": "PYTEST=1 make")"},
      {"Bash", {{"command", ""}}, "command", ""},
      {"Bash", Json::object(), "command", ""},
      {"Bash", {{"command", "cat /w/app/a.txt"}}, "command", R"("cmd": "cat ./a.txt")"},
      {"Grep",
       {{"pattern", long_pattern}, {"path", "/w/app/src"}},
       "inspect",
       R"("path": "./src", "cmd": ")" + long_pattern.substr(0, 120) + "\""},
      {"Glob", {{"query", "q"}, {"pattern", "p"}}, "inspect", R"("cmd": "q")"},
      {"WebFetch", {{"url", "https://example.com"}}, "inspect", ""},
      {"mcp__tracker__create", {{"file_path", "/w/app/x"}}, "mcp_call", ""},
      {"Agent", {{"description", "look around"}}, "subagent", R"("cmd": "look around")"},
      {"Task", Json::object(), "subagent", ""},
      {"Read", {{"path", "/w/app/a.py"}}, "file_view", R"("path": "./a.py")"},
      {"NotebookEdit",
       {{"notebook_path", "/w/app/n.ipynb"}},
       "file_edit",
       R"("path": "./n.ipynb")"},
      {"Skill", {{"file_path", "/elsewhere/x"}}, "tool", R"("path": "/elsewhere/x")"},
      {"Write", {{"file_path", "/w/app/a.py"}}, "file_create", R"("path": "./a.py")"},
      {"Write",
       {{"file_path", "/w/app/a.py"}, {"content", ""}},
       "file_create",
       R"("path": "./a.py", "new": "")"},
      {"Edit",
       {{"file_path", "/w/app/a.py"}, {"old_string", 5}, {"new_string", nullptr}},
       "file_edit",
       R"("path": "./a.py", "old": "5", "new": "")"},
      // Cuts count code points and come after normalisation.
      {"Edit",
       {{"file_path", "/w/app/a.py"}, {"old_string", e_acute_500}, {"new_string", "/w/app"}},
       "file_edit",
       R"("path": "./a.py", "old": ")" + text::repeat("é", 400) + R"(", "new": ".")"},
      {"Read",
       {{"file_path", "/w/app/" + std::string(400, 'd')}},
       "file_view",
       R"("path": "./)" + std::string(298, 'd') + "\""},
  };
  // Each call gets id1 and backfill true, so no file is read. The expected text fixes the key
  // order ev, at, tool, ok, tid, followed by the tail; ok stays null because no result follows.
  for (const Row& r : rows) {
    auto events = parse_events(tool_use("id1", r.name, r.input), true, root);
    ASSERT_EQ(events.size(), 1u) << r.name;
    std::string expect = std::string(R"({"ev": ")") + r.ev +
                         R"(", "at": "2025-06-01T10:00:00", "tool": ")" + r.name +
                         R"(", "ok": null, "tid": "id1")";
    if (!r.tail.empty()) expect += ", " + r.tail;
    expect += "}";
    EXPECT_EQ(json::dumps(events[0]), expect) << r.name << " " << json::dumps(r.input);
  }
}

TEST(ParseEvents, OutcomesComeFromResultsLaterInTheSameText) {
  struct Row {
    std::string text;
    // The second argument of tool_result acts as an error flag: true or a non-empty string gives
    // false, while false, no argument or an empty string gives true.
    std::string ok_by_event;  // one char per event: n(ull) t(rue) f(alse)
  } rows[] = {
      {tool_use("a", "Bash", {{"command", "x"}}) + tool_result("a", true), "f"},
      {tool_use("a", "Bash", {{"command", "x"}}) + tool_result("a", false), "t"},
      {tool_use("a", "Bash", {{"command", "x"}}) + tool_result("a"), "t"},
      {tool_use("a", "Bash", {{"command", "x"}}) + tool_result("a", ""), "t"},
      {tool_use("a", "Bash", {{"command", "x"}}) + tool_result("a", "yes"), "f"},
      {tool_use("a", "Bash", {{"command", "x"}}), "n"},
      // A result before its call changes nothing.
      {tool_result("a") + tool_use("a", "Bash", {{"command", "x"}}), "n"},
      // A later result overwrites the outcome.
      {tool_use("a", "Bash", {{"command", "x"}}) + tool_result("a", true) + tool_result("a"), "t"},
      // Two calls with one id: the results reach the later one only.
      {tool_use("a", "Bash", {{"command", "x"}}) + tool_use("a", "Bash", {{"command", "y"}}) +
           tool_result("a"),
       "nt"},
      // A call without id gives no event.
      {tool_use("", "Bash", {{"command", "x"}}) + tool_result(""), ""},
  };
  for (const Row& r : rows) {
    auto events = parse_events(r.text, true);
    std::string got;
    for (const Json& ev : events) {
      const Json& ok = ev["ok"];
      // Maps each outcome to one letter so that a whole row compares as one string.
      got += ok.is_null() ? 'n' : ok.get<bool>() ? 't' : 'f';
    }
    EXPECT_EQ(got, r.ok_by_event) << r.text;
  }
  // A numeric id is taken as text.
  Json use = {{"type", "tool_use"}, {"id", 7}, {"name", "Bash"}, {"input", {{"command", "x"}}}};
  Json line = {{"type", "assistant"}, {"message", {{"content", Json::array({use})}}}};
  auto events = parse_events(json::dumps(line));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tid"], "7");
  EXPECT_EQ(events[0]["at"], "");
}

TEST(ParseEvents, JsonLinesSplitOnlyAtLineFeedsAndCarriageReturns) {
  // U+2028, U+2029 and U+0085 inside a JSON string do not end the line.
  const std::string cmd = "echo a\u2028b\u2029c\u0085d";
  std::string text = tool_use("a", "Bash", {{"command", cmd}});
  // A lone carriage return and a CRLF both end lines, so the text holds three lines and a's result
  // still reaches the first event.
  text += "\r" + tool_use("b", "Bash", {{"command", "y"}}) + "\r\n" + tool_result("a");
  auto events = parse_events(text, true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["cmd"], cmd);
  EXPECT_EQ(events[0]["ok"], true);
}

TEST(ParseEvents, ScaffoldMarks) {
  const std::string root = "/w/app";
  struct Row {
    const char* tool;
    std::string path;
    std::string new_text;
    bool scaffold;
  } rows[] = {
      {"Edit", "/w/app/tmp/notes.py", "x = 1", true},
      {"Write", "/w/app/repro_login.py", "x = 1", true},
      {"Edit", "/w/app/src/Reproduce_bug.JS", "x = 1", true},
      {"Edit", "/w/app/temp/a.txt", "x = 1", true},
      {"Edit", "/w/app/src/repro.txt", "x = 1", false},
      {"Edit", "/w/app/src/repro-x.py", "x = 1", false},
      {"Read", "/w/app/tmp/x.py", "", false},
      {"Edit", "/w/app/src/app.py", "print('DEBUG value', x)", true},
      {"Edit", "/w/app/src/app.py", "y = 2\n# debug\n", true},
      {"Write", "/w/app/src/app.py", "log_todo_remove()  # TODO_REMOVE", true},
      {"Edit", "/w/app/src/app.py", "print(\"value\")  # debugger", false},
  };
  for (const Row& r : rows) {
    Json input = {{"file_path", r.path}};
    // An Edit gets old and new strings, a Write gets its content, and a Read gets only its path.
    if (std::string_view(r.tool) == "Edit") {
      input["old_string"] = "old";
      input["new_string"] = r.new_text;
    } else if (std::string_view(r.tool) == "Write") {
      input["content"] = r.new_text;
    }
    // Backfill is true: scaffold marks come from the path and the new text alone, with no source
    // read.
    auto events = parse_events(tool_use("a", r.tool, input), true, root);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::find(events[0], "scaffold") != nullptr, r.scaffold)
        << r.path << " " << r.new_text;
  }
}

TEST(ParseEvents, EnclosingSymbolIsTheLastHeaderAboveTheAnchorLine) {
  Workspace ws;
  // A FIFO with no writer: a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((ws.root + "/src/pipe.py").c_str(), 0644), 0);
  // The anchor line sits beyond 1,100,000 bytes of '#', and the row expects no symbol even though
  // def late comes before it.
  std::string big(1100000, '#');
  big += "\ndef late():\n    value_after_cap = 1\n";
  testing::write_all(ws.root + "/src/big.py", big);
  struct Row {
    std::string file;
    std::string old_string;
    std::string symbol;  // "" for none
  } rows[] = {
      {"src/app.py", "        return total * 2\n", "total"},
      // A module-level line after the method still names the method.
      {"src/app.py", "TAX_RATE_DEFAULT = 0.2", "total"},
      {"src/app.py", "  return fetch(id)", "loadCart"},
      {"src/app.py", "const renderCart = (c) => c", "loadCart"},
      {"src/app.py", "\n  ab\n        total = sum(self.items)\n", "total"},
      {"src/app.py", "import os", ""},
      {"src/app.py", "x = 1\ny\n", ""},
      {"src/app.py", "not in the file at all", ""},
      {"src/missing.py", "        return total * 2", ""},
      {"src", "        return total * 2", ""},
      // A FIFO is never opened for a blocking read.
      {"src/pipe.py", "        return total * 2", ""},
      {"src/big.py", "value_after_cap = 1", ""},
  };
  for (const Row& r : rows) {
    Json input = {
        {"file_path", ws.root + "/" + r.file}, {"old_string", r.old_string}, {"new_string", "z"}};
    // Backfill false with the workspace root, so each file is read to find the header above the
    // anchor.
    auto events = parse_events(tool_use("a", "Edit", input), false, ws.root);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::get_str(events[0], "symbol"), r.symbol) << r.file << ": " << r.old_string;
  }
}

TEST(ParseEvents, EnclosingSymbolLooksPastLongBlankRunsInOneScan) {
  Workspace ws;
  // A million line feeds before the anchor: blank.py has no header at all, while after.py has a
  // whitespace-only line and then " def late():", whose single leading space still counts as a
  // header.
  const std::string blank(1000000, '\n');
  testing::write_all(ws.root + "/src/blank.py", blank + "value = 1\n");
  testing::write_all(ws.root + "/src/after.py", blank + "  \t\n def late():\n  value = 2\n");
  const std::pair<const char*, const char*> rows[] = {{"src/blank.py", "value = 1"},
                                                      {"src/after.py", "value = 2"}};
  for (const auto& [file, anchor] : rows) {
    Json input = {{"file_path", ws.root + "/" + file}, {"old_string", anchor}, {"new_string", "z"}};
    auto events = parse_events(tool_use("a", "Edit", input), false, ws.root);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::get_str(events[0], "symbol"),
              file == std::string("src/blank.py") ? "" : "late");
  }
}

TEST(ParseEvents, CarryRecordsTheOutcomeOfACallFromAnEarlierPiece) {
  ParseCarry carry;
  // The first piece leaves a's call open and closes b's, so a's ok is null and only a waits in the
  // carry.
  auto first = parse_events(tool_use("a", "Bash", {{"command", "x"}}) +
                                tool_use("b", "Bash", {{"command", "y"}}) + tool_result("b"),
                            true, "", &carry);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0]["ok"].is_null());
  EXPECT_EQ(carry.pending.size(), 1u);
  // Only the carried call a comes back, its error result giving ok false. The repeated result for
  // b, closed in the first piece, adds nothing, and the carry empties.
  auto second = parse_events(tool_result("a", true) + tool_result("b", true), true, "", &carry);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(json::dumps(second[0]),
            R"({"ev": "command", "at": "2025-06-01T10:00:00", "tool": "Bash", "ok": false, )"
            R"("tid": "a", "cmd": "x"})");
  EXPECT_TRUE(carry.pending.empty());
}

}  // namespace
}  // namespace ostrel::eventbook
