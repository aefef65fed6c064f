// Recap, timeline and file brief over a memory directory with an event ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/lookups.hpp"
#include "engine/memops_world.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::lookups {
namespace {

using engine::testing_world::MemopsTest;

// The events that the timeline and file-brief expectations list come from the ledger fixture,
// which copy_ledger places in the memory directory as ledger.jsonl.
class ViewsTest : public MemopsTest {
 protected:
  void copy_ledger() {
    std::filesystem::copy_file(testing::fixture_path("engine/lookups/ledger.jsonl"),
                               pathx::join(w.mem, "ledger.jsonl"));
  }
  // Returns the first entry with this id in the given directory's log, or a null Json.
  Json entry(const std::string& dir, const std::string& id) {
    const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(dir));
    for (const auto& e : *all) {
      if (json::get_str(e->json(), "id") == id) return e->json();
    }
    return nullptr;
  }
  std::string line(const std::string& id) {
    return scoring::fmt_retrieval_entry(entry(w.mem, id), scoring::now_dt());
  }
  // Appends an invalidation with an explicit time, so a test controls when, relative to the
  // window, an entry was retired.
  void retire(const std::string& dir, const std::string& id, const std::string& when) {
    entrylog::append_invalidation(entrylog::jsonl_path(dir), id, "", when);
  }
  // The reply's block split into lines. The first line is always the heading.
  static std::vector<std::string> lines(const Json& reply) {
    return text::splitlines(reply["block"].get<std::string>());
  }
};

// ---- Recap ----------------------------------------------------------------------------------

TEST_F(ViewsTest, RecapWindowsNameTheirCutoff) {
  struct Case {
    const char* since;
    // A positive `days` means the heading should show the date that many days before now, while a
    // negative one means the literal `heading`.
    double days;  // < 0: the heading shows `heading`
    const char* heading;
  } cases[] = {
      {"7d", 7, ""},
      {" 7D ", 7, ""},
      {"7 d", 7, ""},
      {"", 7, ""},
      {"48h", 2, ""},
      {"2w", 14, ""},
      {"90m", -1, "90m"},
      {"2024-05-01", -1, "2024-05-01"},
      {"2024-05-01T10:11:12.123456+00:00", -1, "2024-05-01"},
  };
  for (const Case& c : cases) {
    // The expected date is read both before and after the call, so a run that crosses midnight
    // still passes.
    const std::string before = scoring::iso_days_ago(scoring::now_dt(), c.days).substr(0, 10);
    const std::string head = lines(recap(w.engine, "ws", w.root, c.since))[0];
    const std::string after = scoring::iso_days_ago(scoring::now_dt(), c.days).substr(0, 10);
    if (c.days < 0) {
      EXPECT_EQ(head, std::string("## Memory recap since ") + c.heading) << c.since;
    } else {  // the date may turn over between the two readings
      EXPECT_TRUE(head == "## Memory recap since " + before ||
                  head == "## Memory recap since " + after)
          << c.since << ": " << head;
    }
  }
}

TEST_F(ViewsTest, RecapListsNewAndRetiredWithTheirSuccessors) {
  put("new1", "first new", "2025-02-01T00:00:00+00:00");
  put("new2", "second new", "2025-03-01T00:00:00+00:00");
  put("old1", "before the window", "2024-06-01T00:00:00+00:00");
  put("ret1", "  retired one  ", "2025-02-02T00:00:00+00:00");  // created and retired inside
  retire(w.mem, "ret1", "2025-02-05T00:00:00+00:00");
  put("succA", "first successor", "2025-02-06T00:00:00+00:00", {{"supersedes", "ret1"}});
  put("succB", "second successor", "2025-02-07T00:00:00+00:00", {{"supersedes", "ret1"}});
  put("gone", "retired before the window", "2025-02-03T00:00:00+00:00");
  retire(w.mem, "gone", "2024-12-01T00:00:00+00:00");
  put("ret2", "replaced from the user directory", "2024-01-01T00:00:00+00:00");
  retire(w.mem, "ret2", "2025-02-10T00:00:00+00:00");
  put_in(user(), "succU", "user successor", "2025-02-11T00:00:00+00:00", {{"supersedes", "ret2"}});

  // New entries are those created since the cutoff that are still current: new2, succU, succB,
  // succA and new1, newest first. ret1 and gone are retired, so neither counts as new.
  const Json reply = recap(w.engine, "ws", w.root, "2025-01-01");
  const std::string user_line =
      scoring::fmt_retrieval_entry(entry(user(), "succU"), scoring::now_dt());
  // Retirements inside the window are listed with the latest first: ret2 on 02-10, then ret1 on
  // 02-05. ret1 names only its later successor, succB. The user directory's succU is not named
  // under ret2.
  EXPECT_EQ(reply["block"], "## Memory recap since 2025-01-01\n### New (5)\n" + line("new2") +
                                "\n" + user_line + "\n" + line("succB") + "\n" + line("succA") +
                                "\n" + line("new1") +
                                "\n### Updated or retired (2)\n"
                                "\u25B8 replaced from the user directory\n"
                                "\u25B8 retired one\n  \u2192 now: second successor [m:succB]");
  EXPECT_EQ(reply["new"], 5);
  EXPECT_EQ(reply["retired"], 2);

  // A cutoff in the future yields the "no changes" line and zero counts.
  EXPECT_EQ(
      json::dumps(recap(w.engine, "ws", w.root, "2099-01-01T00:00:00")),
      R"j({"block": "## Memory recap since 2099-01-01\n(no memory changes in this window)", )j"
      R"j("new": 0, "retired": 0})j");
  // "zzz" is compared as text, so it sorts after every timestamp and nothing qualifies.
  EXPECT_EQ(recap(w.engine, "ws", w.root, "zzz")["new"], 0);  // sorts after every time
}

TEST_F(ViewsTest, RecapCapsItsListsButCountsEverything) {
  for (int i = 0; i < 42; ++i) {
    put("new-" + std::to_string(i), "n", "2025-02-01T00:00:" + std::to_string(10 + i) + "+00:00");
  }
  for (int i = 0; i < 20; ++i) {
    const std::string id = "ret-" + std::to_string(i);
    put(id, "r", "2024-01-01T00:00:00+00:00");
    retire(w.mem, id, "2025-02-02T00:00:00+00:00");
  }
  const Json reply = recap(w.engine, "ws", w.root, "2025-01-01");
  const std::vector<std::string> got = lines(reply);
  // The block holds the heading, the New heading, 30 of the 42 new lines, one "more" line, the
  // retired heading, and 15 of the 20 retired lines, with no "more" line after them.
  ASSERT_EQ(got.size(), 1u + 1 + 30 + 1 + 1 + 15);
  EXPECT_EQ(got[1], "### New (42)");
  // The seconds of each creation time grow with i, so new-41 is the newest.
  EXPECT_EQ(got[2], line("new-41"));  // newest first
  EXPECT_EQ(got[32], "\u2026 and 12 more (use search)");
  EXPECT_EQ(got[33], "### Updated or retired (20)");
  EXPECT_EQ(got[34], "\u25B8 r");
  EXPECT_EQ(reply["new"], 42);
  EXPECT_EQ(reply["retired"], 20);
}

// ---- Timeline -------------------------------------------------------------------------------

TEST_F(ViewsTest, TimelineMergesMemoriesAndEventsInTimeOrder) {
  // An empty memory directory with no ledger yields only the heading and "(no matching events)". A
  // query adds itself to the heading after a dash.
  EXPECT_EQ(json::dumps(timeline(w.engine, "ws", w.root)),
            R"j({"block": "## Timeline\n(no matching events)", "n": 0})j");
  EXPECT_EQ(timeline(w.engine, "ws", w.root, {.query = "Deploy"})["block"],
            "## Timeline \u2014 Deploy\n(no matching events)");

  copy_ledger();
  // An event's time is a prefix of this key: the event sorts first.
  put("m1", "parser returns one", "2025-03-03T11:00:00+00:00");
  // The same key as the delegation event: the memory comes first.
  put("m2", "delegated the docs", "2025-03-04T04:00:00", {{"provenance", {{"commit", "abc1234"}}}});

  const Json reply = timeline(w.engine, "ws", w.root);
  const std::vector<std::string> want = {
      "## Timeline",
      "\u00B7 [2025-03-01] created ./src/parser.py",
      "\u00B7 [2025-03-02] ran tests: pytest tests/test_parser.py \u2014 FAILED",
      "\u00B7 [2025-03-03] edited ./src/parser.py",  // ok null: not failed
      line("m1"),
      "\u00B7 [2025-03-03] $ make deploy",
      line("m2") + " (commit abc1234)",
      "\u00B7 [2025-03-04] delegated: Task",
      "\u00B7 [2025-03-04] edited ./src/parser.py",
      "\u00B7 [2025-03-05] edited ?",
  };
  EXPECT_EQ(lines(reply), want);
  // Nine rows follow the heading: seven events and two memories.
  EXPECT_EQ(reply["n"], 9);

  // The newest rows, still oldest first; limit 0 keeps everything.
  EXPECT_EQ(lines(timeline(w.engine, "ws", w.root, {.limit = 3})),
            (std::vector<std::string>{want[0], want[7], want[8], want[9]}));
  EXPECT_EQ(timeline(w.engine, "ws", w.root, {.limit = 0})["n"], 9);

  // A query keeps only the events that mention it, never removes memories.
  EXPECT_EQ(lines(timeline(w.engine, "ws", w.root, {.query = "DEPLOY"})),
            (std::vector<std::string>{"## Timeline \u2014 DEPLOY", want[4], want[5], want[6]}));
  // A file narrows memories and events; since cuts both.
  EXPECT_EQ(timeline(w.engine, "ws", w.root, {.file = "src/parser.py"})["n"], 3);
  // The since cut starts at m2's time and applies to memories and events alike.
  EXPECT_EQ(lines(timeline(w.engine, "ws", w.root, {.since = "2025-03-04T04:00:00+00:00"})),
            (std::vector<std::string>{want[0], want[6], want[7], want[8], want[9]}));
}

TEST_F(ViewsTest, TimelineFileAndSinceFiltersOfMemories) {
  put("main", "main module", "2025-01-01T00:00:00+00:00", {{"files", {"./src/app/Main.py"}}});
  put("nofiles", "no files", "2025-01-01T00:00:00+00:00");
  // undated has neither valid_from nor created_at, so only the time filter can drop it.
  Json undated = put("undated", "undated", "", {{"files", {"./src/app/Main.py"}}});
  undated.erase("valid_from");
  undated.erase("created_at");
  entrylog::append_entry(entrylog::jsonl_path(w.mem), undated);

  struct Case {
    TimelineArgs args;
    int n;
  } cases[] = {
      {{.file = "app/main"}, 2},            // a lower-case substring of the reference
      {{.file = "/elsewhere/main.py"}, 2},  // the same base name
      {{.file = "app/other.py"}, 0},
      {{.since = "2024-12-31"}, 2},  // the undated memory drops out
      {{.since = "7d"}, 0},          // compared as text, not parsed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeline(w.engine, "ws", w.root, c.args)["n"], c.n)
        << c.args.file << "|" << c.args.since;
  }
}

TEST_F(ViewsTest, TimelineQueryRanksMemoriesIntoAPool) {
  // The more "deploy" and the less "cache" an entry says, the closer it is to the query;
  // all share one time.
  for (int i = 0; i < 100; ++i) {
    // e0 repeats "deploy" 100 times and e99 repeats "cache" 100 times, so the rank order for
    // "deploy" follows the index.
    put("e" + std::to_string(i), text::repeat("deploy ", 100 - i) + text::repeat("cache ", i),
        "2025-01-01T00:00:00+00:00");
  }
  // Collects the id between the last "[m:" and the closing bracket that ends each memory line.
  // Event lines have no "[m:" and are skipped.
  auto ids = [&](const Json& reply) {
    std::vector<std::string> out;
    for (const std::string& l : lines(reply)) {
      if (auto at = l.rfind("[m:"); at != std::string::npos)
        out.push_back(l.substr(at + 3, l.size() - at - 4));
    }
    return out;
  };
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
    return out;
  };
  // limit 10: a pool of 60, of which the last 10 in rank order remain.
  EXPECT_EQ(ids(timeline(w.engine, "ws", w.root, {.query = "deploy", .limit = 10})), range(50, 60));
  // limit 40: a pool of 80.
  EXPECT_EQ(ids(timeline(w.engine, "ws", w.root, {.query = "deploy", .limit = 40})), range(40, 80));
  // No query vector: neither ranked nor cut.
  w.engine.models().embedder = [](const std::vector<std::string>&) {
    return std::optional<std::vector<std::vector<double>>>(std::vector<std::vector<double>>{});
  };
  EXPECT_EQ(ids(timeline(w.engine, "ws", w.root, {.query = "deploy", .limit = 10})),
            range(90, 100));
}

// ---- File brief -----------------------------------------------------------------------------

TEST_F(ViewsTest, FileBriefGroupsMemoriesAndSummarisesEdits) {
  copy_ledger();
  for (int i = 0; i < 7; ++i) {
    // All seven are warnings tied to the file. Only dead0 is marked as changed code, which makes
    // it the one stale memory.
    Json extra = {{"polarity", "avoid"}, {"files", {"./src/parser.py"}}};
    if (i == 0) extra["code_changed"] = true;
    put("dead" + std::to_string(i), "dead end " + std::to_string(i), "", extra);
  }
  for (int i = 0; i < 10; ++i) {
    // Odd i tie the fact to tests/test_parser.py. That path still counts for parser.py, so all ten
    // facts belong to the brief. Salience runs from 0.05 for know0 up to 0.5 for know9.
    put("know" + std::to_string(i), "fact " + std::to_string(i), "",
        {{"files", {i % 2 ? "./tests/test_parser.py" : "./src/parser.py"}},
         {"salience", (i + 1) / 20.0}});
  }
  Json plain = put("plain", "no salience", "", {{"files", {"./src/parser.py"}}});
  plain.erase("salience");  // ranks as 0.5
  entrylog::append_entry(entrylog::jsonl_path(w.mem), plain);
  put("lexer", "other file", "", {{"files", {"./src/lexer.py"}}});

  // The path matches regardless of case, and the heading repeats it exactly as given.
  const Json reply = file_brief(w.engine, "ws", w.root, "src/Parser.PY");
  std::vector<std::string> want = {"## Before touching src/Parser.PY",
                                   "\u26A0\uFE0F 7 DEAD END(S) \u2014 do not repeat:"};
  // Only the first five of the seven dead ends are listed.
  for (int i = 0; i < 5; ++i) {
    want.push_back("  \u26A0\uFE0F dead end " + std::to_string(i) + " [m:dead" + std::to_string(i) +
                   "]");
  }
  want.push_back("\u27F3 1 memory(ies) may be STALE (file changed since):");
  want.push_back("  \u27F3 dead end 0 [m:dead0]");
  want.push_back("What we know (11):");
  auto fact = [](int i) {
    return "  \u25B8 fact " + std::to_string(i) + " [m:know" + std::to_string(i) + "]";
  };
  want.push_back(fact(9));
  // Eight of the 11 facts are listed, by salience: know9 at 0.5, plain at 0.5 right after it, then
  // know8 down to know3.
  want.push_back("  \u25B8 no salience [m:plain]");  // 0.5 ties fact 9 and follows it
  for (int i : {8, 7, 6, 5, 4, 3}) want.push_back(fact(i));
  want.push_back("Edit history: 3 recorded edits; last 2025-03-04 05:06 :: parse_args()");
  EXPECT_EQ(lines(reply), want);
  // The 18 memories are 7 dead ends, 10 facts and plain. lexer's file does not match.
  EXPECT_EQ(reply["memories"], 18);
  EXPECT_EQ(reply["dead_ends"], 7);
  EXPECT_EQ(reply["stale"], 1);
  EXPECT_EQ(reply["edits"], 3);
  EXPECT_EQ(reply["coverage"]["n"], 8);
}

TEST_F(ViewsTest, FileBriefEdgeCases) {
  // A path ending in a slash has no file name left, so it counts as empty.
  EXPECT_EQ(json::dumps(file_brief(w.engine, "ws", w.root, "src/")),
            R"j({"error": "empty path"})j");
  EXPECT_EQ(json::dumps(file_brief(w.engine, "ws", w.root, "")), R"j({"error": "empty path"})j");
  EXPECT_EQ(json::dumps(file_brief(w.engine, "ws", w.root, "nothing.py")),
            R"j({"block": "## Before touching nothing.py\n(no memory or recorded activity for )j"
            R"j(this file yet)", "memories": 0, "dead_ends": 0, "stale": 0, "edits": 0, )j"
            R"j("coverage": {"n": 0}})j");
  copy_ledger();
  // With only ledger activity and no memories, the brief consists of the heading and the edit
  // history line.
  EXPECT_EQ(file_brief(w.engine, "ws", w.root, "./src/parser.py")["block"],
            "## Before touching ./src/parser.py\n"
            "Edit history: 3 recorded edits; last 2025-03-04 05:06 :: parse_args()");
}

}  // namespace
}  // namespace ostrel::lookups
