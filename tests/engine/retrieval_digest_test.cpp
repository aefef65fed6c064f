// Ledger causal and state digests over real ledger files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/retrieval.hpp"
#include "ledger/queries.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

// A ledger of numbered events: each line gets a tid and a time in line order, so the
// ledger's steps follow the lines.
class Ledger {
 public:
  // The ledger lives under ws/.ostrel/memory inside a fresh temporary directory.
  Ledger() : mem_(tmp_.file("ws/.ostrel/memory")) { fsx::make_dirs(mem_); }
  void write(std::vector<Json> events) {
    std::string data;
    for (size_t i = 0; i < events.size(); ++i) {
      char at[64];
      // The time is i / 60 minutes and i % 60 seconds past a fixed hour, so up to 3,600 events
      // keep rising times in line order.
      std::snprintf(at, sizeof at, "2026-01-01T00:%02zu:%02zu+00:00", i / 60, i % 60);
      events[i]["tid"] = "t" + std::to_string(i);
      // An event that brings its own "at" keeps it, and only the tid is always overwritten.
      if (!events[i].contains("at")) events[i]["at"] = at;
      data += json::dumps(events[i]) + "\n";
    }
    testing::write_all(pathx::join(mem_, "ledger.jsonl"), data);
  }
  // The step the ledger gave to the event with this tid.
  int64_t step_of(const std::string& tid) const {
    eventbook::QueryArgs all;
    // A huge limit and kept scaffold make the query return every event, so any tid can be found.
    all.limit = 1000000;
    all.drop_scaffold = false;
    for (const Json* e : eventbook::query(mem_, all).events) {
      if (json::get_str(*e, "tid") == tid) return eventbook::step_key(*e);
    }
    // -1 when no event carries the tid.
    return -1;
  }
  const std::string& mem() const { return mem_; }
  std::string tmp_missing() const { return tmp_.file("nowhere"); }

 private:
  testing::TempDir tmp_;
  std::string mem_;
};

Json edit(const std::string& path, const std::string& old_text, const std::string& new_text) {
  return Json::object({{"ev", "file_edit"}, {"path", path}, {"old", old_text}, {"new", new_text}});
}
Json run(bool ok) {
  return Json::object({{"ev", "test_run"}, {"cmd", "pytest tests/test_app.py"}, {"ok", ok}});
}
Json cmd(const std::string& c) {
  return Json::object({{"ev", "command"}, {"cmd", c}, {"ok", true}});
}

TEST(CausalDigest, LastThreeFlipsEachWithTheLastDurableEditAtOrBeforeIt) {
  Ledger l;
  std::vector<Json> ev = {
      run(false), edit("src/app.py", "x", "v1"),
      run(true),  edit("src/util.py", "y", "v2"),
      run(false), Json::object({{"ev", "file_create"}, {"new", std::string(130, 'x') + "\ny"}}),
      run(true),  run(false)};
  l.write(ev);
  const std::string got = ledger_causal_digest(l.mem(), "what caused it to break?");
  std::vector<std::string> lines = text::split(got, "\n");
  ASSERT_EQ(lines.size(), 7u) << got;  // header, then three flips each with its edit
  EXPECT_EQ(lines[0], "CAUSAL EVIDENCE (exact, from the event record — trust over inference):");
  EXPECT_EQ(lines[1], "· BROKE at step " + std::to_string(l.step_of("t4")) +
                          ": `test:pytest|tests/test_app.py` went pass→fail");
  // Test flips happen at t2, t4, t6 and t7. The last three are listed oldest first, so t4 leads
  // and pairs with the edit at t3.
  EXPECT_EQ(lines[2], "  ↳ last durable edit before it: [step " + std::to_string(l.step_of("t3")) +
                          "] src/util.py — v2");
  // A pathless create shows as "?", and its 130-character first line is cut to 120.
  EXPECT_EQ(lines[4], "  ↳ last durable edit before it: [step " + std::to_string(l.step_of("t5")) +
                          "] ? — " + std::string(120, 'x'));
  // The failure at t7 is the third flip. No edit follows t5, so it again points back there.
  EXPECT_EQ(lines[5].substr(0, 9), "· BROKE ");
  // No flips at all: nothing to say.
  l.write({edit("src/app.py", "", "v1"), run(true)});
  // With no flip, and likewise with no ledger at all, the digest is empty.
  EXPECT_EQ(ledger_causal_digest(l.mem(), "what fixed app.py?"), "");
  EXPECT_EQ(ledger_causal_digest(l.tmp_missing(), "what fixed it?"), "");
}

TEST(StateDigest, AsOfStepReplaysTheFileAndNamesLaterEdits) {
  Ledger l;
  std::vector<Json> ev = {edit("src/app.py", "", "line one\nline two"),
                          cmd("ls"),
                          edit("src/app.py", "two", "2"),
                          cmd("make"),
                          edit("src/app.py", "one", "1"),
                          edit("src/webapp.py", "", "web")};
  l.write(ev);
  // n is the step of the "make" at t3, between the edit at t2 and the edit at t4.
  const int64_t n = l.step_of("t3");
  const std::string q = "what did src/app.py look like at step " + std::to_string(n) + "?";
  const std::string got = ledger_state_digest(l.mem(), q, true);
  // Replay applies "two"→"2" to the created text, and the line break is shown as ⏎. The edit at t4
  // is later, so it is named as a branch, not applied.
  EXPECT_EQ(got, "STATE AS OF STEP " + std::to_string(n) +
                     " (exact, replayed from the event record):\n"
                     "· as of step " +
                     std::to_string(n) + " — last edit to src/app.py was at step " +
                     std::to_string(l.step_of("t2")) +
                     "\n  BRANCH: src/app.py was modified again later at step " +
                     std::to_string(l.step_of("t4")) +
                     " — the state shown above is the literal as-of-step-" + std::to_string(n) +
                     " value, not the final one.\n  src/app.py at step " + std::to_string(n) +
                     " contains: line one⏎line 2");
  // Not yet edited at that step: the note names the first edit.
  const std::string before =
      ledger_state_digest(l.mem(), "src/webapp.py as of step " + std::to_string(n), false);
  EXPECT_NE(before.find("· src/webapp.py was NOT yet modified as of step " + std::to_string(n) +
                        " (first edit at step " + std::to_string(l.step_of("t5")) + ")"),
            std::string::npos)
      << before;
}

TEST(StateDigest, LatestStateListsLiteralsFilesAndFlipsWhenVerbose) {
  Ledger l;
  l.write({edit("src/app.py", "", "port = 3000"), run(false), edit("src/app.py", "3000", "8080"),
           run(true), cmd("grep 'PORT_NUMBER' config")});
  const std::string got = ledger_state_digest(
      l.mem(), "what is the current state of `PORT_NUMBER` in src/app.py?", true);
  // The backticked literal is looked up in the record first, and the grep command is where it last
  // appears.
  EXPECT_EQ(
      got.find("LATEST STATE (exact, from the event record):\n· `PORT_NUMBER` last seen: command "),
      0u)
      << got;
  EXPECT_NE(got.find("· last edit to src/app.py at step " + std::to_string(l.step_of("t2")) +
                     " — now contains: 8080"),
            std::string::npos);
  // The run at t1 fails and the one at t3 passes, which gives the fail→pass flip.
  EXPECT_NE(got.find("· tests: `test:pytest|tests/test_app.py` went fail→pass at step"),
            std::string::npos);
  // Not verbose, no step, no file and no literal: nothing.
  EXPECT_EQ(ledger_state_digest(l.mem(), "how is it going", false), "");
  // Literals of 3 or 61 characters are no literals.
  EXPECT_EQ(ledger_state_digest(l.mem(), "'abc' or '" + std::string(61, 'a') + "'", false), "");
}

TEST(StateDigest, NoRecordOfEventsGivesNothingInEitherForm) {
  Ledger l;
  const std::string q = "what did src/app.py look like at step 3";
  const std::string ledger = pathx::join(l.mem(), "ledger.jsonl");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"empty", [&] { testing::write_all(ledger, ""); }},
      {"blank lines only", [&] { testing::write_all(ledger, "\n\n"); }},
      {"unreadable (a directory)", [&] { fsx::make_dirs(ledger); }},
  };
  for (const Case& c : cases) {
    // Each case starts with no ledger in place.
    std::filesystem::remove_all(ledger);
    c.make();
    for (bool verbose : {true, false}) {
      EXPECT_EQ(ledger_state_digest(l.mem(), q, verbose), "") << c.what << " " << verbose;
    }
  }
  // A record of events that never touched the file still says so.
  std::filesystem::remove_all(ledger);
  // Four commands and no edit: step 3 exists, but the file was never touched, and the digest says
  // so.
  l.write({cmd("ls"), cmd("make"), cmd("make test"), cmd("git status")});
  EXPECT_NE(
      ledger_state_digest(l.mem(), q, false).find("· src/app.py was NOT yet modified as of step 3"),
      std::string::npos);
}

// n in the digits of another script, given its zero (U+FF10 fullwidth, U+0660 Arabic-Indic).
std::string digits_in(int64_t n, char32_t zero) {
  std::string out;
  // Each ASCII digit is shifted onto the given zero's code point and appended as UTF-8.
  for (char c : std::to_string(n)) text::append_cp(&out, zero + static_cast<char32_t>(c - '0'));
  return out;
}

TEST(StateDigest, StepNumbersOfAnyScriptOrSizeKeepTheDigest) {
  Ledger l;
  l.write({edit("src/app.py", "", "port = 3000"), cmd("ls"), edit("src/app.py", "3000", "8080"),
           cmd("make")});
  const int64_t n = l.step_of("t1");
  const std::string ascii =
      ledger_state_digest(l.mem(), "src/app.py at step " + std::to_string(n), true);
  ASSERT_EQ(ascii.find("STATE AS OF STEP " + std::to_string(n) + " "), 0u) << ascii;
  ASSERT_NE(ascii.find("contains: port = 3000"), std::string::npos) << ascii;
  // Fullwidth and Arabic-Indic digits must be read as the same step and give the same digest.
  for (char32_t zero : {U'\uFF10', U'\u0660'}) {
    EXPECT_EQ(ledger_state_digest(l.mem(), "src/app.py at step " + digits_in(n, zero), true),
              ascii);
  }
  // Past every step a ledger can hold: the latest state answers.
  const std::string latest = ledger_state_digest(l.mem(), "src/app.py", true);
  ASSERT_EQ(latest.find("LATEST STATE"), 0u) << latest;
  // Values beyond the int64 range, including one that starts with a fullwidth 9, fall back to the
  // latest state instead of failing.
  const std::string huges[] = {"9223372036854775808", "99999999999999999999999999",
                               digits_in(9, U'\uFF10') + "9999999999999999999"};
  for (const std::string& huge : huges) {
    EXPECT_EQ(ledger_state_digest(l.mem(), "src/app.py at step " + huge, true), latest) << huge;
  }
}

TEST(BoundedQuestion, HugePromptsAreCutForTheLedgerViews) {
  const std::string huge(50000, 'a');
  // Long prompts are cut to 20,000 bytes, and short ones pass unchanged.
  EXPECT_EQ(bounded_question(huge).size(), 20000u);
  EXPECT_EQ(bounded_question("short"), "short");
}

}  // namespace
}  // namespace ostrel::engine
