/*
 * Checks how command runs are reduced to signatures and how outcome flips are found and rendered.
 * norm_run_sig maps a command to "test:<runner>|<sorted path arguments>" for the test runners it
 * recognises and to "cmd:<blank-collapsed text>" otherwise. flips_over_events walks events in
 * order and records a flip when a signature's outcome changes. flips does the same over the ledger
 * with file and limit filters plus coverage, and render_flips turns the records into a block.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

TEST(RunSignatureTest, Canonical) {
  // In these cases env assignments, sudo, env, "python -m", "cd" prefixes and pipes or
  // redirections fall away, and "::" node ids are cut back to the file. Paths from every part of
  // an "&&" chain or newline-split script are sorted and deduplicated. Only arguments containing a
  // slash are kept, with a trailing slash dropped. "npm test" and the mixed-case "PyTest" are not
  // treated as runners.
  const std::pair<const char*, const char*> cases[] = {
      {"python -m pytest tests/test_a.py -q", "test:pytest|tests/test_a.py"},
      {"cd /repo && pytest tests/test_a.py", "test:pytest|tests/test_a.py"},
      {"pytest tests/test_a.py::TestX::test_y", "test:pytest|tests/test_a.py"},
      {"pytest test_a.py::test_y", "test:pytest|"},
      {"FOO=1 sudo env python3 -m pytest -k slow tests/ tests/unit/",
       "test:pytest|tests,tests/unit"},
      {"pytest -x tests/test_a.py 2>&1 | tail -20", "test:pytest|tests/test_a.py"},
      {"make test 2>&1", "cmd:make test 2"},
      {"pytest tests/a.py && git diff src/x.py", "test:pytest|src/x.py,tests/a.py"},
      {".venv/bin/pytest tests/b.py tests/a.py tests/a.py", "test:pytest|tests/a.py,tests/b.py"},
      {"py.test tests", "test:pytest|"},
      {"go test ./...", "test:go test|./..."},
      {"cargo test", "test:cargo test|"},
      {"npm test", "cmd:npm test"},
      {"PyTest tests/a.py", "cmd:PyTest tests/a.py"},
      {"cd /repo\npytest tests/x.py", "test:pytest|tests/x.py"},
      {"cd a && cd b && pytest", "test:pytest|"},
      {"cd /only", "cmd:cd /only"},
      {"  ls \t  -la   src ", "cmd:ls -la src"},
      {"jest -p cfg src/app.test.js", "test:jest|src/app.test.js"},
      {"", "cmd:"},
  };
  for (const auto& [cmd, sig] : cases) EXPECT_EQ(norm_run_sig(cmd), sig) << cmd;
}

TEST(RunSignatureTest, LongCommandsKeepAHeadAndADigest) {
  const std::string head = "echo " + std::string(130, 'a');
  const std::string a = head + std::string(65, 'b');
  const std::string b = head + std::string(65, 'c');
  const std::string sa = norm_run_sig(a);
  // 133 = "cmd:" (4) + 120 head characters + "~" + 8 hex digits; the 200-character command is over
  // the limit.
  EXPECT_EQ(sa.size(), 133u);
  EXPECT_EQ(sa.substr(0, 124), "cmd:" + a.substr(0, 120));
  EXPECT_EQ(sa[124], '~');
  EXPECT_EQ(sa.find_first_not_of("0123456789abcdef", 125), std::string::npos);
  // The two commands share their first 120 characters, so only the digest tells them apart.
  EXPECT_NE(sa, norm_run_sig(b));
  // The cut counts characters: a multi-byte head stays whole.
  const std::string wide = "echo " + text::repeat("é", 200);
  const std::string sw = norm_run_sig(wide);
  // The command has 205 characters, 200 of them "é". The cut counts code points, so 133 code
  // points come out and no character is split.
  EXPECT_EQ(text::cp_len(sw), 133u);
  EXPECT_TRUE(text::is_valid_utf8(sw));
  // Exactly 140 characters stays whole.
  const std::string edge = "echo " + std::string(135, 'x');
  // The whole signature is then 144 characters, more than the 133 of a cut one.
  EXPECT_EQ(norm_run_sig(edge), "cmd:" + edge);
}

TEST(RunSignatureTest, OneoffStdin) {
  // True for a heredoc, a "-" script argument, or a bare interpreter with no script such as
  // "python3.11". A named script or "bash -c" does not count.
  const std::pair<const char*, bool> cases[] = {
      {"python3 - <<'EOF'\nprint(1)\nEOF", true},
      {"cat > notes.txt <<EOF\nhi\nEOF", true},
      {"python3.11", true},
      {"cd /repo && bash -", true},
      {"python script.py", false},
      {"bash -c 'ls'", false},
      {"", false},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(oneoff_stdin(cmd), want) << cmd;
}

// The minute digit is the step, so steps 0 to 9 give distinct, ordered times; output, when given,
// goes into "result".
Json run(const char* cmd, const Json& ok, int step, const char* output = nullptr) {
  Json e = {{"ev", "test_run"},
            {"at", "2025-03-01T10:0" + std::to_string(step) + ":00"},
            {"ok", ok},
            {"cmd", cmd},
            {"step", step}};
  if (output) e["result"] = output;
  return e;
}

// A failure whose output says no tests ran is skipped, whatever its letter case. So are null
// outcomes, stdin scripts, a file_edit record and an empty command. Skipped runs leave the
// previous state alone, so pass, skipped failure, pass gives no flip.
TEST(FlipsTest, TransitionsOverEvents) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    const char* want;  // dumps of the records
  };
  // In each flip, since and since_step name the last run still in the previous state. The step 2
  // failure points at step 1, not at the first pass at step 0.
  const Case cases[] = {
      {"pass pass fail fail pass",
       {run("pytest a/t.py", true, 0), run("pytest a/t.py", true, 1),
        run("pytest a/t.py", false, 2), run("pytest a/t.py", false, 3),
        run("pytest a/t.py", true, 4)},
       R"([{"at": "2025-03-01T10:02:00", "cmd": "test:pytest|a/t.py", "from": "pass", "to": "fail", "since": "2025-03-01T10:01:00", "step": 2, "since_step": 1}, )"
       R"({"at": "2025-03-01T10:04:00", "cmd": "test:pytest|a/t.py", "from": "fail", "to": "pass", "since": "2025-03-01T10:03:00", "step": 4, "since_step": 3}])"},
      {"never-ran failure is passed over",
       {run("pytest a/t.py", true, 0),
        run("pytest a/t.py", false, 1, "collected 0 items / 1 error"),
        run("pytest a/t.py", true, 2)},
       "[]"},
      {"never-ran text ignores case",
       {run("pytest a/t.py", true, 0), run("pytest a/t.py", false, 1, "NO TESTS RAN")},
       "[]"},
      {"never-ran text on a passing run counts",
       {run("pytest a/t.py", false, 0), run("pytest a/t.py", true, 1, "no tests ran")},
       R"([{"at": "2025-03-01T10:01:00", "cmd": "test:pytest|a/t.py", "from": "fail", "to": "pass", "since": "2025-03-01T10:00:00", "step": 1, "since_step": 0}])"},
      {"null outcome and stdin scripts never count",
       {run("pytest a/t.py", true, 0), run("pytest a/t.py", nullptr, 1), run("python3 -", false, 2),
        run("python3 -", true, 3), run("pytest a/t.py", true, 4)},
       "[]"},
      {"spellings share a signature",
       {run("pytest tests/a.py", true, 0), run("python -m pytest tests/a.py -q", false, 1)},
       R"([{"at": "2025-03-01T10:01:00", "cmd": "test:pytest|tests/a.py", "from": "pass", "to": "fail", "since": "2025-03-01T10:00:00", "step": 1, "since_step": 0}])"},
      {"other kinds and empty commands are passed over",
       {run("pytest a/t.py", true, 0),
        Json{{"ev", "file_edit"}, {"ok", false}, {"cmd", "pytest a/t.py"}}, run("", false, 2)},
       "[]"},
  };
  // The list is dumped as Json, so each expected string also fixes the key order of the records.
  for (const Case& c : cases)
    EXPECT_EQ(json::dumps(Json(flips_over_events(c.events))), c.want) << c.name;
}

// flips.jsonl: test_app passes (0, 1), breaks at 3; a never-ran failure (4), a stdin
// script (5), a passing scaffold run (6) and a run without outcome (7) are passed over;
// the piped run passes at 8; "make build" breaks at 10; a "no tests ran" failure (11) is
// passed over, and test_app breaks again at 12.
TEST(FlipsTest, LedgerTransitionsAndBlock) {
  LedgerWorkspace ws("flips.jsonl");
  FlipsResult all = flips(ws.mem());
  // Times print as "YYYY-MM-DD HH:MM" with the seconds dropped. pass → fail reads BROKE and fail →
  // pass reads FIXED.
  EXPECT_EQ(render_flips(all.flips, all.coverage),
            "## Outcome transitions (exact — when things broke or got fixed)\n"
            "· [2025-03-01 10:20] BROKE: `test:pytest|tests/test_app.py` (pass → fail; previous "
            "state since 2025-03-01 10:05)\n"
            "· [2025-03-01 10:50] FIXED: `test:pytest|tests/test_app.py` (fail → pass; previous "
            "state since 2025-03-01 10:20)\n"
            "· [2025-03-01 11:05] BROKE: `cmd:make build` (pass → fail; previous state since "
            "2025-03-01 11:00)\n"
            "· [2025-03-01 11:20] BROKE: `test:pytest|tests/test_app.py` (pass → fail; previous "
            "state since 2025-03-01 10:50)");
  EXPECT_EQ(
      json::dumps(all.flips[1]),
      R"({"at": "2025-03-01T10:50:00", "cmd": "test:pytest|tests/test_app.py", "from": "fail", "to": "pass", "since": "2025-03-01T10:20:00", "step": 8, "since_step": 3})");
  // n counts all 13 records, including the runs passed over.
  EXPECT_EQ(all.coverage["n"], 13);

  struct Case {
    Json file;
    int64_t limit;
    std::vector<int64_t> steps;
  };
  // Limit 2 keeps the last two flips, 0 keeps all, and -1 drops the first. A file filter of "make"
  // finds the "cmd:make build" flip.
  const Case cases[] = {
      {nullptr, 20, {3, 8, 10, 12}}, {nullptr, 2, {10, 12}},          {nullptr, 0, {3, 8, 10, 12}},
      {nullptr, -1, {8, 10, 12}},    {"test_app.py", 20, {3, 8, 12}}, {"make", 20, {10}},
      {"nothing.py", 20, {}},
  };
  for (const Case& c : cases) {
    FlipsResult r = flips(ws.mem(), c.file, c.limit);
    std::vector<int64_t> steps;
    for (const Json& f : r.flips) steps.push_back(f["step"].get<int64_t>());
    EXPECT_EQ(steps, c.steps) << json::dumps(c.file) << " " << c.limit;
    // Coverage covers the whole ledger, whatever the filter or limit.
    EXPECT_EQ(r.coverage["n"], 13);
  }
}

TEST(FlipsTest, RenderWithoutTransitionsOrSince) {
  // With n 0 and no bounds, both ends print as None.
  EXPECT_EQ(render_flips({}, Json{{"n", 0}}),
            "(no outcome transitions in captured activity None → None — capture may have gaps, so "
            "this is 'none seen', not 'none happened')");
  EXPECT_EQ(
      render_flips(
          {}, Json{{"n", 2}, {"observed_from", "2025-03-01T10:00:00"}, {"observed_to", nullptr}}),
      "(no outcome transitions in captured activity 2025-03-01T10:00:00 → None — capture may "
      "have gaps, so this is 'none seen', not 'none happened')");
  Json rec = {{"at", nullptr},    {"cmd", "cmd:make"}, {"from", "fail"}, {"to", "pass"},
              {"since", nullptr}, {"step", 3},         {"since_step", 1}};
  // A null time renders as empty brackets and a null since as "?".
  EXPECT_EQ(render_flips({rec}, Json{{"n", 4}}),
            "## Outcome transitions (exact — when things broke or got fixed)\n"
            "· [] FIXED: `cmd:make` (fail → pass; previous state since ?)");
}

TEST(FlipsTest, MissingLedger) {
  LedgerWorkspace ws;
  FlipsResult r = flips(ws.mem());
  EXPECT_TRUE(r.flips.empty());
  // With no ledger, coverage holds only n and no observed bounds.
  EXPECT_EQ(json::dumps(r.coverage), R"({"n": 0})");
}

}  // namespace
}  // namespace ostrel::eventbook
