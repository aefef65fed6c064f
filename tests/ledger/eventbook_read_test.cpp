// Ledger reading: merge by tid, order, steps, coverage, the memo, incremental reads and
// the durable view.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/eventbook_test_util.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::ledger_line;

template <class Rec>
std::string tids_of(const std::vector<const Rec*>& recs) {
  std::string out;
  for (const Rec* r : recs) {
    if (!out.empty()) out += ",";
    out += json::get_str(testutil::tree(r), "tid");
  }
  return out;
}

std::string steps_of(const LedgerView& v) {
  std::string out;
  for (const Record* r : v.all) {
    if (!out.empty()) out += ",";
    out += json::py_str(r->json()["step"]);
  }
  return out;
}

enum class Steps { kShow, kHide };

// Everything a reader can see, as one text. Steps of records carried over from an
// earlier read may differ from a full parse by design, so they can be left out.
std::string render(const LedgerView& v, Steps steps = Steps::kShow) {
  auto line = [&](const Record* r) {
    Json rec = r->json();
    if (steps == Steps::kHide) {
      EXPECT_TRUE(rec["step"].is_number_integer()) << json::dumps(rec);
      rec.erase("step");
    }
    return json::dumps(rec) + "\n";
  };
  std::string out = json::dumps(*v.coverage) + "\n";
  for (const Record* r : v.all) out += line(r);
  out += "durable:\n";
  for (const Record* r : v.durable) out += line(r);
  return out;
}

// A parse of the file's current content that shares nothing with the memo's entry.
std::string render_fresh(const testing::TempDir& dir, const std::string& data,
                         Steps steps = Steps::kShow) {
  static int n = 0;
  std::string copy = dir.file("fresh-" + std::to_string(++n) + ".jsonl");
  testing::write_all(copy, data);
  std::string out = render(*parsed_ledger(copy), steps);
  ::unlink(copy.c_str());
  return out;
}

struct LedgerFile {
  testing::TempDir dir;
  std::string path = dir.file("ledger.jsonl");
  void append(std::string_view data) { fsx::append_lines(path, data); }
};

TEST(ParsedLedger, MissingAndEmptyFiles) {
  LedgerFile f;
  auto missing = parsed_ledger(f.path);
  EXPECT_TRUE(missing->all.empty());
  EXPECT_EQ(json::dumps(*missing->coverage), R"({"n": 0})");
  testing::write_all(f.path, "");
  auto empty = parsed_ledger(f.path);
  EXPECT_TRUE(empty->all.empty() && empty->durable.empty());
  EXPECT_EQ(json::dumps(*empty->coverage),
            R"({"n": 0, "observed_from": null, "observed_to": null})");
  EXPECT_EQ(parsed_ledger(f.path), empty);
}

TEST(ParsedLedger, BadLinesYieldNoRecords) {
  LedgerFile f;
  const char* bad[] = {
      "",                                 // blank line
      "   ",                              // white space only
      "{not json",                        // does not parse
      "[1, 2]",                           // not an object
      R"({"ev": "command", "at": "x"})",  // no tid
      R"({"tid": ""})",                   // empty tid
      R"({"tid": null})",                 // null tid
      R"({"tid": 0})",                    // false-like tid
      R"({"tid": []})",                   // false-like tid
  };
  std::string data;
  for (const char* b : bad) data += std::string(b) + "\n";
  data += ledger_line("good", "2025-01-01T00:00:00");
  data += "\xff\xfe{garbage\r\n";
  data += R"({"tid": "cr", "at": "2025-01-01T00:00:01", "note": "caf)"
          "\xc3"
          R"("})"
          "\r";
  testing::write_all(f.path, data);
  auto v = parsed_ledger(f.path);
  EXPECT_EQ(tids_of(v->all), "good,cr");
  EXPECT_EQ(v->all[1]->json()["note"], "caf\uFFFD");
}

// Records are held compactly: each one's JSON form and fields must be exactly what
// json::loads reads from its line, with the reader's step where the line has none.
TEST(ParsedLedger, RecordsGiveBackTheTreeOfTheirLine) {
  std::string many_keys = R"({"tid": "wide", "at": "2025-01-09")";
  for (int i = 0; i < 66000; ++i)
    many_keys += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  many_keys += "}";
  const std::vector<std::string> lines = {
      R"({"ev": "file_edit", "at": "2025-01-01", "tool": "Edit", "ok": true, "tid": "a", "path": "./x.py", "old": "a\n\"b\"", "new": "", "symbol": "f"})",
      R"({"tid": "b", "at": "2025-01-02", "ev": 3, "path": ["./x", 1], "cmd": null, "ok": "yes", "extra": {"n": [1, 2.5, -0.0]}, "result": "r", "obs": false})",
      R"({"tid": "c", "at": "2025-01-03", "step": null, "ev": "command", "ev": "test_run", "scaffold": 1, "zz": "é"})",
      R"({"step": 41, "tid": "d", "at": "2025-01-04", "new": 1e400, "old": 12345678901234567890123})",
      R"({"tid": "e", "at": "2025-01-05", "tool": "\u00e9\ud800", "unknown": null, "other": "x"})",
      many_keys,
  };
  LedgerFile f;
  for (const std::string& line : lines) f.append(line + "\n");
  auto v = parsed_ledger(f.path);
  ASSERT_EQ(v->all.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    Json want = *json::loads(lines[i]);
    if (!want.contains("step") || want["step"].is_null()) want["step"] = static_cast<int64_t>(i);
    const Record& rec = *v->all[i];
    EXPECT_EQ(json::dumps(rec.to_json()), json::dumps(want)) << i;
    EXPECT_EQ(json::dumps(rec.json()), json::dumps(want)) << i;
    EXPECT_EQ(&rec.json(), &rec.json());
    const std::pair<Record::Key, const char*> keys[] = {{Record::kEv, "ev"},
                                                        {Record::kAt, "at"},
                                                        {Record::kTool, "tool"},
                                                        {Record::kOk, "ok"},
                                                        {Record::kTid, "tid"},
                                                        {Record::kPath, "path"},
                                                        {Record::kCmd, "cmd"},
                                                        {Record::kOld, "old"},
                                                        {Record::kNew, "new"},
                                                        {Record::kSymbol, "symbol"},
                                                        {Record::kScaffold, "scaffold"},
                                                        {Record::kStep, "step"},
                                                        {Record::kResult, "result"},
                                                        {Record::kObs, "obs"}};
    Record::Fields all;
    rec.fields(&all);
    for (const auto& [key, name] : keys) {
      const Json* w = json::find(want, name);
      const Record::Field got = rec.field(key);
      EXPECT_EQ(all[key].found, got.found);
      EXPECT_EQ(all[key].json, got.json);
      EXPECT_EQ(all[key].text, got.text);
      ASSERT_EQ(got.found, w != nullptr) << i << " " << name;
      if (!w) continue;
      EXPECT_EQ(got.is_text() ? Json(std::string(got.text)) : *got.json, *w) << i << " " << name;
    }
  }
}

// The reader takes the usual lines apart itself and leaves the rest to json::loads: the
// records, and which lines count, must be exactly those of json::loads either way.
TEST(ParsedLedger, LinesReadAsJsonLoadsReadsThem) {
  const std::vector<std::string> lines = {
      R"({"tid": "t", "ev": "a\nb\t\"c\"\\d\/e\b\f\r", "ok": null})",
      R"({"tid": "t", "ev": "\u00e9\ud83d\ude00 \u0000"})",
      R"(  {"tid":"t","n":-0,"m":0,"big":123456789012345678,"bigger":1234567890123456789}  )",
      R"({"tid": "t", "huge": 123456789012345678901234567890, "neg": -9223372036854775808})",
      R"({"tid": "t", "f": 1.5, "e": 1e5, "E": 2E-3, "nan": NaN, "inf": -Infinity})",
      R"({"tid": "t", "x": 01})",
      R"({"tid": "t", "x": -})",
      R"({"tid": "t", "x": 1.})",
      R"({"tid": "t", "x": tru})",
      R"({"tid": "t", "x": "a)"
      "\x01"
      R"(b"})",
      R"({"tid": "t", "x": "a\qb"})",
      R"({"tid": "t", "k\"ey": 1, "k\u0041": 2})",
      R"({"tid": "t", "tid": "u", "ev": "x", "ev": "y"})",
      R"({"tid": "t", "nested": {"a": [1, {"b": null}]}, "list": []})",
      R"({"tid": "t"} x)",
      R"({"tid": "t",})",
      R"({"tid": "t" "ev": "x"})",
      R"({"tid": "t", "ev": "x")",
      R"(["tid", "t"])",
      R"({"tid": ""})",
      R"({"tid": 0})",
      R"({"tid": false})",
      R"({"tid": null})",
      R"({"tid": 7, "at": 5})",
      R"({"tid": true, "at": null})",
      R"({"tid": [1]})",
      R"({})",
      "\xEF\xBB\xBF{\"tid\": \"bom\"}",
      "{\"tid\": \"t\"}\t ",
  };
  for (const std::string& line : lines) {
    LedgerFile f;
    f.append(line + "\n");
    auto v = parsed_ledger(f.path);
    std::optional<Json> want = json::loads(line);
    const Json* tid = want && want->is_object() ? json::find(*want, "tid") : nullptr;
    if (!tid || !json::truthy(*tid)) {
      EXPECT_TRUE(v->all.empty()) << line;
      continue;
    }
    ASSERT_EQ(v->all.size(), 1u) << line;
    if (!want->contains("step") || (*want)["step"].is_null()) (*want)["step"] = 0;
    EXPECT_EQ(json::dumps(v->all[0]->json()), json::dumps(*want)) << line;
  }
}

TEST(ParsedLedger, MergesByTidKeepingTheFirstPlaceAndTheLastLine) {
  LedgerFile f;
  testing::write_all(f.path, ledger_line("a", "2025-01-01T00:00:00", nullptr) +
                                 ledger_line("b", "2025-01-01T00:00:00", true) +
                                 ledger_line("a", "2025-01-01T00:00:00", true) +
                                 ledger_line("c", "", true) +
                                 R"({"tid": "d", "step": 7})"
                                 "\n");
  auto v = parsed_ledger(f.path);
  // No at sorts first; equal at keeps the order of the first lines.
  EXPECT_EQ(tids_of(v->all), "c,d,a,b");
  EXPECT_EQ(v->all[2]->json()["ok"], true);
  EXPECT_EQ(steps_of(*v), "0,7,2,3");
  EXPECT_EQ(
      json::dumps(*v->coverage),
      R"({"n": 4, "observed_from": "2025-01-01T00:00:00", "observed_to": "2025-01-01T00:00:00"})");
}

TEST(ParsedLedger, StoredStepsSurviveAndLateOldEventsShareANumber) {
  std::string compacted;
  for (int i = 0; i < 10; ++i) {
    Json rec =
        json::loads(ledger_line("t" + std::to_string(i), "2025-01-01T00:00:1" + std::to_string(i)))
            .value();
    rec["step"] = i;
    compacted += json::dumps(rec) + "\n";
  }
  {
    LedgerFile f;
    testing::write_all(f.path, compacted);
    parsed_ledger(f.path);
    f.append(ledger_line("late", "2025-01-01T00:00:59"));
    EXPECT_EQ(steps_of(*parsed_ledger(f.path)), "0,1,2,3,4,5,6,7,8,9,10");
  }
  {
    LedgerFile f;
    testing::write_all(f.path, compacted);
    parsed_ledger(f.path);
    f.append(ledger_line("early", "2024-12-31T00:00:00"));
    auto v = parsed_ledger(f.path);
    EXPECT_EQ(tids_of(v->all).substr(0, 8), "early,t0");
    EXPECT_EQ(steps_of(*v), "0,0,1,2,3,4,5,6,7,8,9");
  }
}

// Callers on many threads ask for the same records' trees at once: each record makes
// one tree that all of them get.
TEST(ParsedLedger, ConcurrentCallersShareOneTreePerRecord) {
  LedgerFile f;
  std::string data;
  for (int i = 0; i < 200; ++i)
    data += testutil::ledger_line("t" + std::to_string(i), "2025-01-01T00:00:00");
  f.append(data);
  auto v = parsed_ledger(f.path);
  constexpr int kThreads = 4;
  std::vector<std::vector<const Json*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const Record* r : v->all) seen[t].push_back(&r->json());
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(json::get_str(*seen[0][7], "tid"), "t7");
}

TEST(ParsedLedger, MemoReturnsTheSameViewUntilTheFileChanges) {
  LedgerFile f;
  f.append(ledger_line("a", "2025-01-01T00:00:00"));
  auto first = parsed_ledger(f.path);
  EXPECT_EQ(parsed_ledger(f.path), first);
  // A file replaced by a smaller one, or rewritten with the same size: a full parse.
  testing::write_all(f.path, ledger_line("b", "2025-01-01T00:00:00"));
  auto second = parsed_ledger(f.path);
  EXPECT_EQ(tids_of(second->all), "b");
  testing::write_all(f.path, ledger_line("c", "2025-01-01T00:00:00"));
  EXPECT_EQ(tids_of(parsed_ledger(f.path)->all), "c");
  // The earlier views are untouched.
  EXPECT_EQ(tids_of(first->all), "a");
  EXPECT_EQ(tids_of(second->all), "b");
}

TEST(ParsedLedger, MemoHoldsTheEightLedgersUsedLast) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 9; ++i) {
    paths.push_back(dir.file("l" + std::to_string(i) + ".jsonl"));
    testing::write_all(paths.back(), ledger_line("a", "2025"));
  }
  clear_ledger_memo();
  std::vector<std::shared_ptr<const LedgerView>> views;
  for (int i = 0; i < 8; ++i) views.push_back(parsed_ledger(paths[i]));
  EXPECT_EQ(parsed_ledger(paths[0]), views[0]);
  parsed_ledger(paths[8]);  // drops the one used longest ago: paths[1]
  EXPECT_EQ(parsed_ledger(paths[0]), views[0]);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(parsed_ledger(paths[i]), views[i]) << i;
  EXPECT_NE(parsed_ledger(paths[1]), views[1]);
}

TEST(ParsedLedger, ATornLastLineIsReadAgainOnceComplete) {
  LedgerFile f;
  f.append(ledger_line("a", "2025-01-01T00:00:00"));
  const std::string line = ledger_line("b", "2025-01-01T00:00:01", true);
  {
    int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line.data(), 20), 20);
    EXPECT_EQ(tids_of(parsed_ledger(f.path)->all), "a");
    ASSERT_EQ(::write(fd, line.data() + 20, line.size() - 20),
              static_cast<ssize_t>(line.size() - 20));
    ::close(fd);
  }
  auto v = parsed_ledger(f.path);
  EXPECT_EQ(tids_of(v->all), "a,b");
  EXPECT_EQ(render(*v), render_fresh(f.dir, testing::read_all(f.path)));
  // A complete last line without its line feed is read, and read again once finished.
  f.append("");
  {
    int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
    const std::string c = ledger_line("c", "2025-01-01T00:00:02");
    ASSERT_EQ(::write(fd, c.data(), c.size() - 1), static_cast<ssize_t>(c.size() - 1));
    EXPECT_EQ(tids_of(parsed_ledger(f.path)->all), "a,b,c");
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  v = parsed_ledger(f.path);
  EXPECT_EQ(tids_of(v->all), "a,b,c");
  EXPECT_EQ(render(*v), render_fresh(f.dir, testing::read_all(f.path)));
}

// A record read from an unterminated last line is provisional: once the line is
// finished, an incremental read shows what a full read of the same bytes shows, the
// record dropped when the finished line is none and an earlier line of its tid back.
TEST(ParsedLedger, ARecordFromATornLineGivesWayToTheFinishedLine) {
  const std::string a = ledger_line("a", "2025-01-01T00:00:00");
  const std::string b = ledger_line("b", "2025-01-01T00:00:01");
  const std::string a_done = ledger_line("a", "2025-01-01T00:00:00", true);
  const std::string c = ledger_line("c", "2025-01-01T00:00:02");
  auto unterminated = [](const std::string& line) { return line.substr(0, line.size() - 1); };
  struct Case {
    const char* name;
    std::string torn;  // a whole record without its line end
    std::string rest;
    std::string shown_torn, shown_done;  // tids of all
  };
  const Case cases[] = {
      {"vertical tab", unterminated(c), "\x0b\n", "a,b,c", "a,b"},
      {"garbage", unterminated(c), "x\n", "a,b,c", "a,b"},
      {"earlier line of the tid back", unterminated(a_done), "}\n", "a,b", "a,b"},
      {"white space", unterminated(c), " \t\n", "a,b,c", "a,b,c"},
      {"line end only", unterminated(c), "\n", "a,b,c", "a,b,c"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LedgerFile f;
    f.append(a + b);
    ASSERT_EQ(tids_of(parsed_ledger(f.path)->all), "a,b");
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, k.torn.data(), k.torn.size()), static_cast<ssize_t>(k.torn.size()));
    auto torn_view = parsed_ledger(f.path);
    EXPECT_EQ(tids_of(torn_view->all), k.shown_torn);
    EXPECT_EQ(render(*torn_view), render_fresh(f.dir, testing::read_all(f.path)));
    ASSERT_EQ(::write(fd, k.rest.data(), k.rest.size()), static_cast<ssize_t>(k.rest.size()));
    ::close(fd);
    auto v = parsed_ledger(f.path);
    EXPECT_EQ(tids_of(v->all), k.shown_done);
    EXPECT_EQ(render(*v), render_fresh(f.dir, testing::read_all(f.path)));
    // The next increment builds on the finished line, not on the torn one.
    f.append(ledger_line("d", "2025-01-01T00:00:03"));
    EXPECT_EQ(render(*parsed_ledger(f.path)), render_fresh(f.dir, testing::read_all(f.path)));
  }
}

// A file rewritten in place keeps its inode: grown past the point read before, it is
// still another file, never an increment of the old one.
TEST(ParsedLedger, AFileRewrittenInPlaceIsReadWhole) {
  LedgerFile f;
  f.append(ledger_line("a", "2025-01-01T00:00:00") + ledger_line("b", "2025-01-01T00:00:01"));
  ASSERT_EQ(tids_of(parsed_ledger(f.path)->all), "a,b");
  const std::string other = ledger_line("x", "2025-01-01T00:00:00") +
                            ledger_line("y", "2025-01-01T00:00:01") +
                            ledger_line("z", "2025-01-01T00:00:02");
  const int fd = ::open(f.path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
  ::close(fd);
  EXPECT_EQ(tids_of(parsed_ledger(f.path)->all), "x,y,z");
}

// Readers beside an appender and a compactor: no view holds fewer records than one the
// same reader saw before, and the last view holds every event written.
TEST(ParsedLedger, ViewsNeverShrinkWhileACompactionRuns) {
  testing::TempDir dir;
  const std::string mem = dir.file("mem");
  ASSERT_EQ(::mkdir(mem.c_str(), 0755), 0);
  const std::string path = ledger_path(mem);
  constexpr int kEvents = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> shrunk{0};
  std::thread appender([&] {
    for (int i = 0; i < kEvents; ++i) {
      const std::string tid = "t" + std::to_string(i);
      const std::string at = "2025-01-01T" + std::to_string(100000 + i);
      // Each event twice (without and with its outcome), so compaction always saves bytes.
      std::lock_guard<std::mutex> lock(LEDGER_WRITE_LOCK);
      fsx::append_lines(path, ledger_line(tid, at) + ledger_line(tid, at, true));
    }
    done = true;
  });
  std::thread compactor([&] {
    while (!done) rewrite_ledger(mem);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      size_t last = 0;
      while (!done) {
        const size_t n = parsed_ledger(path)->all.size();
        if (n < last) ++shrunk;
        last = std::max(last, n);
      }
    });
  }
  appender.join();
  compactor.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(shrunk.load(), 0);
  EXPECT_EQ(parsed_ledger(path)->all.size(), static_cast<size_t>(kEvents));
}

Json edit(std::string_view tid, std::string_view path, std::string_view old_text,
          std::string_view new_text, bool scaffold = false, std::string_view ev = "file_edit") {
  Json rec = {{"ev", ev},        {"at", "2025-01-01T00:00:00"},
              {"tool", "Edit"},  {"ok", true},
              {"tid", tid},      {"path", path},
              {"old", old_text}, {"new", new_text}};
  if (scaffold) rec["scaffold"] = 1;
  return rec;
}

TEST(NetReverts, PairsOfEditsThatUndoEachOther) {
  const std::string long_text(400, 'q');
  struct Row {
    std::vector<Json> events;
    const char* durable;
  } rows[] = {
      {{edit("1", "a.py", "a = 1", "a = 2"), edit("2", "a.py", "a = 2", "a = 1")}, ""},
      {{edit("1", "a.py", "a = 1", "a = 2"), edit("2", "b.py", "a = 2", "a = 1")}, "1,2"},
      {{edit("1", "a.py", "x", "y"), edit("2", "a.py", "y", "x"), edit("3", "a.py", "x", "y")},
       "3"},
      // An insertion, then the edit that removes it.
      {{edit("1", "a.py", "", "print(x)"), edit("2", "a.py", "  print(x)\n", "")}, ""},
      // A 400-character new text is never found undone; it can undo an earlier edit.
      {{edit("1", "a.py", "x", long_text), edit("2", "a.py", long_text, "x")}, "1,2"},
      {{edit("1", "a.py", "q", "x"), edit("2", "a.py", "x", long_text)}, ""},
      // Scaffold edits are out before the pairing.
      {{edit("1", "a.py", "a = 1", "a = 2", true), edit("2", "a.py", "a = 2", "a = 1")}, "2"},
      {{edit("1", "a.py", "", "abc", false, "file_create"), edit("2", "a.py", "abc", "")}, "1,2"},
  };
  for (const Row& r : rows) {
    testing::TempDir dir;
    std::string data;
    for (const Json& e : r.events) data += json::dumps(e) + "\n";
    testing::write_all(dir.file("l.jsonl"), data);
    auto v = parsed_ledger(dir.file("l.jsonl"));
    EXPECT_EQ(v->all.size(), r.events.size());
    EXPECT_EQ(tids_of(v->durable), r.durable) << data;
  }
  // Nothing dropped: the list itself comes back.
  Json a = edit("1", "a.py", "a", "b");
  std::vector<const Json*> one = {&a};
  EXPECT_EQ(net_reverts(one), one);
  Json b = edit("2", "a.py", "b", "a");
  EXPECT_TRUE(net_reverts({&a, &b}).empty());
}

// Large groups pair through an index of their texts: the same pairs as comparing every
// edit with every later one, for whole parses and for groups grown by appends.
TEST(NetReverts, LargeGroupsPairAsThePlainScan) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* pieces[] = {"ab", "abc", "x = 1", "x = 2", " ", "\n", "yz", "bca"};
  auto text = [&] {
    std::string t;
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) t += pieces[rng() % 8];
    return t;
  };
  std::vector<Json> events;
  for (int i = 0; i < 400; ++i) events.push_back(edit(std::to_string(i), "a.py", text(), text()));
  // The plain scan, written out.
  std::vector<char> dropped(events.size(), 0);
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string n(text::strip(json::get_str(events[i], "new")));
    const std::string o(text::strip(json::get_str(events[i], "old")));
    if (dropped[i] || n.empty()) continue;
    for (size_t j = i + 1; j < events.size(); ++j) {
      if (!dropped[j] && json::get_str(events[j], "old").find(n) != std::string::npos &&
          json::get_str(events[j], "new").find(o) != std::string::npos) {
        dropped[i] = dropped[j] = 1;
        break;
      }
    }
  }
  std::vector<const Json*> all, kept;
  for (size_t i = 0; i < events.size(); ++i) {
    all.push_back(&events[i]);
    if (!dropped[i]) kept.push_back(&events[i]);
  }
  ASSERT_LT(kept.size(), all.size());
  EXPECT_EQ(tids_of(net_reverts(all)), tids_of(kept));
  LedgerFile f;
  for (size_t i = 0; i < events.size(); i += 100) {
    std::string chunk;
    for (size_t k = i; k < i + 100; ++k) chunk += json::dumps(events[k]) + "\n";
    f.append(chunk);
    parsed_ledger(f.path);
  }
  EXPECT_EQ(tids_of(parsed_ledger(f.path)->durable), tids_of(kept));
}

// A ledger of several MiB is parsed in pieces side by side; the pieces must join as if
// one reader had gone through it: the same result as reading it as it grew.
TEST(ParsedLedger, LargeFilesReadInPiecesEqualAReadAsTheyGrew) {
  LedgerFile grown;
  std::string whole;
  std::string chunk;
  std::vector<Json> written;
  for (int i = 0; i < 40000; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
    Json rec = edit("t" + std::to_string(i), "p" + std::to_string(i % 97) + ".py",
                    "v = " + std::to_string(i % 5), "v = " + std::to_string((i + 1) % 5));
    rec["at"] = at;
    rec["ok"] = nullptr;
    chunk += json::dumps(rec) + (i % 3 ? "\n" : "\r\n");
    written.push_back(rec);
    if (i % 7 == 0 && i >= 20000) {
      // The outcome of an event far back: its first line lies in another piece.
      Json back = written[static_cast<size_t>(i - 20000)];
      back["ok"] = true;
      chunk += json::dumps(back) + "\n";
    }
    if (chunk.size() > 500000) {
      grown.append(chunk);
      parsed_ledger(grown.path);
      whole += chunk;
      chunk.clear();
    }
  }
  grown.append(chunk);
  whole += chunk;
  ASSERT_GT(whole.size(), 4u << 20);
  auto v = parsed_ledger(grown.path);
  EXPECT_EQ(v->all.size(), 40000u);
  EXPECT_EQ(render(*v), render_fresh(grown.dir, whole));
}

// Random ledgers grown by random appends: every incremental read equals a full parse.
TEST(ParsedLedger, IncrementalReadsEqualFullParses) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* texts[] = {"a = 1", "a = 2", "", "print(x)", "b"};
  for (int round = 0; round < 20; ++round) {
    LedgerFile f;
    int clock = 0;
    int next_tid = 0;
    std::vector<Json> history;
    for (int step = 0; step < 15; ++step) {
      std::string chunk;
      int lines = 1 + pick(4);
      for (int i = 0; i < lines; ++i) {
        if (!history.empty() && pick(4) == 0) {
          // The outcome of an earlier event arrives: the same record, another ok.
          Json again = history[static_cast<size_t>(pick(static_cast<int>(history.size())))];
          again["ok"] = pick(2) == 0;
          chunk += json::dumps(again) + "\n";
          continue;
        }
        clock += pick(3) == 0 ? 0 : 1;
        int at = pick(8) == 0 ? clock - 5 : clock;  // sometimes an older event
        std::string tid = pick(5) == 0 && next_tid > 0 ? "t" + std::to_string(pick(next_tid))
                                                       : "t" + std::to_string(next_tid++);
        Json rec = edit(tid, pick(2) ? "a.py" : "b.py", texts[pick(5)], texts[pick(5)],
                        pick(6) == 0, pick(5) == 0 ? "command" : "file_edit");
        rec["at"] = at < 0 ? "" : "2025-01-01T00:" + std::to_string(1000 + at);
        if (pick(10) == 0) rec.erase("old");
        chunk += json::dumps(rec) + "\n";
        history.push_back(rec);
      }
      if (pick(10) == 0) chunk += "{torn\n";
      f.append(chunk);
      auto v = parsed_ledger(f.path);
      ASSERT_EQ(render(*v, Steps::kHide),
                render_fresh(f.dir, testing::read_all(f.path), Steps::kHide))
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace ostrel::eventbook
