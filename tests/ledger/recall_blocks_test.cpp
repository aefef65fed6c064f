/*
 * Checks the two renderers of recalled events. render_events_block writes one summary line per
 * event, and render_block writes activity-record entries plus an empty-list message built from
 * coverage. The helpers wrap Json vectors as EventLists of pointers, so a case is rendered while
 * its vector is still alive. The last test feeds a fixture ledger through query and
 * relevant_events and compares the output with stored text files.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "ledger/queries_fixture.hpp"
#include "ledger/recall.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

// The EventList holds pointers into events, so the vector must outlive the render call. Here the
// render finishes before the function returns.
std::string events_block(const std::vector<Json>& events) {
  EventList list;
  for (const Json& e : events) list.push_back(&e);
  return render_events_block(list);
}

// The default coverage {"n": 0} only affects the output when the list is empty.
std::string record_block(const std::vector<Json>& events, const Json& coverage = Json{{"n", 0}}) {
  EventList list;
  for (const Json& e : events) list.push_back(&e);
  return render_block(list, coverage);
}

constexpr const char* kEventsTitle =
    "## Relevant recorded activity (exact — the actual captured events)";
constexpr const char* kRecordTitle = "## Activity record (exact, parsed from tool calls)";

TEST(RenderEventsBlockTest, OneLinePerEvent) {
  const std::string long_cmd(450, 'c');
  struct Case {
    const char* name;
    Json event;
    std::string line;
  };
  // The expected lines cover several rules. "at" shows to the minute, and a null ok has no marker.
  // cmd wins over path, and edit text is trimmed but keeps its breaks. Blank new text drops the
  // arrow, and a tool result shows breaks as ⏎. A missing step omits [step] and a missing "at"
  // leaves "[]". A missing ev reads "event" and a null ev reads "None". Commands are cut to 400
  // characters.
  const Case cases[] = {
      {"failed run",
       {{"ev", "test_run"},
        {"at", "2025-03-01T14:05:09"},
        {"step", 7},
        {"ok", false},
        {"cmd", "pytest\n-q"}},
       "· [step 7] [2025-03-01 14:05] test_run: `pytest\n-q` [failed]"},
      {"outcome unknown",
       {{"ev", "command"},
        {"at", "2025-03-01T14:05:09"},
        {"step", 1},
        {"ok", nullptr},
        {"cmd", "ls"}},
       "· [step 1] [2025-03-01 14:05] command: `ls`"},
      {"command wins over path",
       {{"ev", "command"},
        {"at", "2025-03-01T14:05:09"},
        {"step", 2},
        {"ok", true},
        {"cmd", "cat a.py"},
        {"path", "./a.py"}},
       "· [step 2] [2025-03-01 14:05] command: `cat a.py` [ok]"},
      {"edit shows its trimmed new text, line breaks kept",
       {{"ev", "file_edit"},
        {"at", "2025-03-01T13:58:00"},
        {"step", 3},
        {"path", "./src/api.py"},
        {"new", "  a = 1\nb = 2\n"}},
       "· [step 3] [2025-03-01 13:58] file_edit: ./src/api.py → a = 1\nb = 2"},
      {"blank new text shows the path alone",
       {{"ev", "file_edit"},
        {"at", "2025-03-01T13:58:00"},
        {"step", 3},
        {"path", "./a.py"},
        {"new", " \n "}},
       "· [step 3] [2025-03-01 13:58] file_edit: ./a.py"},
      {"neither command nor path: the tool, then the result with marked breaks",
       {{"ev", "tool"},
        {"at", "2025-03-01T13:58:00"},
        {"step", 4},
        {"tool", "WebFetch"},
        {"result", "line one\nline two"}},
       "· [step 4] [2025-03-01 13:58] tool: WebFetch → line one⏎line two"},
      {"result hidden when new is set",
       {{"ev", "file_edit"},
        {"at", "2025-03-01T13:58:00"},
        {"path", "./a.py"},
        {"new", "x"},
        {"result", "ok"}},
       "· [2025-03-01 13:58] file_edit: ./a.py → x"},
      {"no at, no step, no ev", {{"cmd", "ls"}}, "· [] event: `ls`"},
      {"null ev", {{"ev", nullptr}, {"tool", "Read"}}, "· [] None: Read"},
      {"command cut to 400",
       {{"ev", "command"}, {"cmd", long_cmd}},
       "· [] command: `" + std::string(400, 'c') + "`"},
  };
  // Each event is rendered alone under the heading.
  for (const Case& c : cases)
    EXPECT_EQ(events_block({c.event}), std::string(kEventsTitle) + "\n" + c.line) << c.name;
  // An empty list renders as "", with no heading.
  EXPECT_EQ(events_block({}), "");
}

// All four events run make test. Step 5 repeats step 1's test_run and is dropped, and step 1 keeps
// its own [ok]. Step 6 stays because its kind differs. Step 7 stays even though, apart from time
// and step, it differs from the dropped step 5 only in its result.
TEST(RenderEventsBlockTest, RepeatsShowOnceAsTheFirstRun) {
  const std::vector<Json> events = {
      {{"ev", "test_run"},
       {"at", "2025-03-01T10:00:00"},
       {"step", 1},
       {"ok", true},
       {"cmd", "make test"}},
      {{"ev", "test_run"},
       {"at", "2025-03-01T10:05:00"},
       {"step", 5},
       {"ok", false},
       {"cmd", "make test"}},
      {{"ev", "command"},
       {"at", "2025-03-01T10:06:00"},
       {"step", 6},
       {"ok", true},
       {"cmd", "make test"}},
      {{"ev", "test_run"},
       {"at", "2025-03-01T10:07:00"},
       {"step", 7},
       {"ok", false},
       {"cmd", "make test"},
       {"result", "1 failed"}},
  };
  EXPECT_EQ(events_block(events),
            std::string(kEventsTitle) +
                "\n· [step 1] [2025-03-01 10:00] test_run: `make test` [ok]"
                "\n· [step 6] [2025-03-01 10:06] command: `make test` [ok]"
                "\n· [step 7] [2025-03-01 10:07] test_run: `make test` [failed] → 1 failed");
}

// Edits show removed and added text with ⏎ for breaks, and a symbol appears as "path :: symbol()".
// Created content is cut to 160 characters: 150 o's, ⏎, then 9 p's. A missing path prints "?". ok
// false appends " — FAILED", but ok 0 does not. Commands keep their breaks and are not cut at 305
// characters. Other kinds show the path, else the command, and a missing ev prints None.
TEST(RenderBlockTest, OneEntryPerEvent) {
  const std::string long_old = std::string(150, 'o') + "\n" + std::string(20, 'p');
  struct Case {
    const char* name;
    Json event;
    std::string lines;
  };
  const Case cases[] = {
      {"edit with symbol, removed and added text",
       {{"ev", "file_edit"},
        {"at", "2025-03-01T14:02:33"},
        {"step", 12},
        {"ok", true},
        {"path", "./src/api.py"},
        {"symbol", "handle_request"},
        {"old", "a\nb"},
        {"new", "c"}},
       "· [step 12 · 2025-03-01 14:02] edited ./src/api.py :: handle_request()\n"
       "    - removed: a⏎b\n"
       "    + added:   c"},
      {"creation with its content, cut to 160",
       {{"ev", "file_create"},
        {"at", "2025-03-01T14:02:33"},
        {"step", 2},
        {"path", "./n.md"},
        {"new", long_old}},
       "· [step 2 · 2025-03-01 14:02] created ./n.md\n    + added:   " + std::string(150, 'o') +
           "⏎" + std::string(9, 'p')},
      {"edit without path, failed",
       {{"ev", "file_edit"}, {"at", "2025-03-01T14:02:33"}, {"step", 3}, {"ok", false}},
       "· [step 3 · 2025-03-01 14:02] edited ? — FAILED"},
      {"command as stored, failed",
       {{"ev", "command"},
        {"at", "2025-03-01T14:05:00"},
        {"step", 14},
        {"ok", false},
        {"cmd", std::string("make\nall ") + std::string(300, 'x')}},
       "· [step 14 · 2025-03-01 14:05] $ make\nall " + std::string(300, 'x') + " — FAILED"},
      {"outcome unknown is no failure",
       {{"ev", "test_run"},
        {"at", "2025-03-01T14:05:00"},
        {"step", 15},
        {"ok", nullptr},
        {"cmd", "pytest"}},
       "· [step 15 · 2025-03-01 14:05] $ pytest"},
      {"other kinds: path, else command",
       {{"ev", "file_view"}, {"at", "2025-03-01T14:05:00"}, {"path", "./a.py"}, {"cmd", "x"}},
       "· [2025-03-01 14:05] file_view ./a.py"},
      {"other kinds without subject or kind",
       {{"at", "2025-03-01T14:05:00"}, {"step", 0}, {"ok", 0}},
       "· [step 0 · 2025-03-01 14:05] None "},
  };
  // Each event is rendered alone under the record heading.
  for (const Case& c : cases)
    EXPECT_EQ(record_block({c.event}), std::string(kRecordTitle) + "\n" + c.lines) << c.name;
}

// With an empty list, the message names coverage's observed span and count. A workspace with no
// ledger gives coverage with no span, so both ends print None and the count is 0.
TEST(RenderBlockTest, EmptyListNamesTheObservedSpan) {
  EXPECT_EQ(
      record_block({}, Json{{"n", 57},
                            {"observed_from", "2025-03-01T09:00:00"},
                            {"observed_to", "2025-03-02T18:30:00"}}),
      "(no matching events in captured activity 2025-03-01T09:00:00 → 2025-03-02T18:30:00 — 57 "
      "events observed; capture may have gaps, so this is 'not seen', not 'never happened')");
  LedgerWorkspace ws;
  QueryResult missing = query(ws.mem(), {});
  EXPECT_EQ(render_block(missing.events, missing.coverage),
            "(no matching events in captured activity None → None — 0 events observed; capture may "
            "have gaps, so this is 'not seen', not 'never happened')");
}

// The fixture record as the events operation lists it, and its relevant activity.
TEST(ActivityBlocksTest, FixtureLedger) {
  // The fixture ledger is copied into the workspace's ledger path before querying.
  LedgerWorkspace ws;
  testing::write_all(ws.ledger(),
                     testing::read_all(testing::fixture_path("ledger/recall/ledger.jsonl")));
  QueryArgs args;
  // kind takes a JSON array here, selecting both edits and test runs; limit caps the listing at
  // six events.
  args.kind = Json::array({"file_edit", "test_run"});
  args.limit = 6;
  QueryResult q = query(ws.mem(), args);
  EXPECT_EQ(render_block(q.events, q.coverage),
            testing::read_all(testing::fixture_path("ledger/recall/record_block.txt")));
  // relevant_events ranks ledger events for the question with k 10, and the rendered summary lines
  // must match the stored block.
  QueryResult rel = relevant_events(ws.mem(), "why did the retry limit test break at step 10?", 10);
  EXPECT_EQ(render_events_block(rel.events),
            testing::read_all(testing::fixture_path("ledger/recall/events_block.txt")));
}

}  // namespace
}  // namespace ostrel::eventbook
