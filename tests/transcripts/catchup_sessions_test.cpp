#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/digest.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "support/tmpdir.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {
namespace {

using ostrel::testing::read_all;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

Json backfill_record(const std::string& sid, int64_t covered, int64_t total, int64_t text_bytes,
                     const std::string& at, std::optional<int64_t> live_from = std::nullopt) {
  Json r = Json::object();
  r["session"] = sid;
  r["path"] = "~/.claude/projects/-w/" + sid + ".jsonl";
  r["covered_bytes"] = covered;
  r["total_bytes"] = total;
  r["text_bytes"] = text_bytes;
  r["at"] = at;
  r["src"] = "backfill";
  if (live_from) r["live_from"] = *live_from;
  return r;
}

Json live_record(const std::string& sid, int64_t covered, int64_t live_from, int64_t size,
                 const std::string& at) {
  Json r = Json::object();
  r["session"] = sid;
  r["path"] = "/home/u/.claude/projects/-w/" + sid + ".jsonl";
  r["covered_bytes"] = covered;
  r["live_from"] = live_from;
  r["live_end"] = size;
  r["live_at"] = at;
  r["total_bytes"] = size;
  r["at"] = at;
  r["src"] = "live";
  return r;
}

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST(SessionsLedger, PathIsInTheMemoryDirectory) {
  EXPECT_EQ(sessions_ledger_path("/w/.ostrel/memory"), "/w/.ostrel/memory/sessions.jsonl");
  EXPECT_EQ(sessions_ledger_path("/w/.ostrel/memory/"), "/w/.ostrel/memory/sessions.jsonl");
}

TEST(SessionsLedger, MissingOrEmptyFileGivesNoSessions) {
  TempDir tmp;
  EXPECT_EQ(read_sessions_ledger(tmp.file("nowhere")), Json::object());
  EXPECT_EQ(read_sessions_ledger(tmp.path()), Json::object());
  write_all(tmp.file("sessions.jsonl"), "");
  EXPECT_EQ(read_sessions_ledger(tmp.path()), Json::object());
  // A folder where the file should be: an I/O error, read as no sessions.
  TempDir other;
  ASSERT_EQ(::mkdir(other.file("sessions.jsonl").c_str(), 0700), 0);
  EXPECT_EQ(read_sessions_ledger(other.path()), Json::object());
}

// Appending creates the directory and writes each record as one line exactly as given;
// the latest record of each session wins whole, so a backfill record without live_from
// after live records ends the live fence, and sessions keep the order of their first line.
TEST(SessionsLedger, BackfillAndLiveRecordsLatestWinsWhole) {
  TempDir tmp;
  const std::string mem = tmp.file("ws/.ostrel/memory");
  const std::vector<Json> records = {
      backfill_record("s1", 4000, 10000, 900, "2026-01-02T03:00:00+00:00"),
      live_record("s2", 0, 7000, 7400, "2026-01-02T03:01:00+00:00"),
      live_record("s1", 4000, 9800, 10400, "2026-01-02T03:02:00+00:00"),
      // A fenced backfill run stops at the live start and keeps the fence.
      backfill_record("s1", 9800, 10400, 1800, "2026-01-02T03:03:00+00:00", 9800),
      live_record("s2", 0, 7000, 7900, "2026-01-02T03:04:00+00:00"),
      // An unfenced run (live capture gone quiet): no live_from, the fence is gone.
      backfill_record("s1", 10400, 10400, 2100, "2026-01-02T05:00:00+00:00"),
  };
  std::string want_text;
  for (const Json& r : records) {
    ledger_append(mem, r);
    want_text += json::dumps(r) + "\n";
  }
  EXPECT_EQ(read_all(sessions_ledger_path(mem)), want_text);

  const Json got = read_sessions_ledger(mem);
  EXPECT_EQ(keys(got), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(json::dumps(got["s1"]), json::dumps(records[5]));
  EXPECT_EQ(got["s1"].find("live_from"), got["s1"].end());
  EXPECT_EQ(json::dumps(got["s2"]), json::dumps(records[4]));

  // A later fenced record brings the fence back.
  ledger_append(mem, records[3]);
  EXPECT_EQ(json::get_int(read_sessions_ledger(mem)["s1"], "live_from"), 9800);
}

TEST(SessionsLedger, BadLinesAreSkippedAndLaterLinesRead) {
  TempDir tmp;
  const std::string good_a = R"({"session": "a", "covered_bytes": 1, "src": "backfill"})";
  const std::string good_b = R"({"session": "b", "covered_bytes": 2, "src": "live"})";
  const std::string content =
      good_a + "\n" +
      "\n"                                           // blank line
      "not json\n"                                   // not JSON
      "{\"session\": \"a\", \"covered_bytes\": 9\n"  // cut short by a crash
      "[\"session\", \"a\"]\n"                       // not an object
      "42\n"                                         // not an object
      "{\"session\": \"\", \"covered_bytes\": 9}\n"  // empty session
      "{\"session\": null, \"covered_bytes\": 9}\n"  // null session
      "{\"session\": 0, \"covered_bytes\": 9}\n"     // false-like session
      "{\"session\": 7, \"covered_bytes\": 9}\n"     // session not text
      "{\"covered_bytes\": 9}\n"                     // no session
      "{\"session\": \"c\", \"path\": \"/w/caf\xE9.jsonl\", \"covered_bytes\": 3}\n"  // bad UTF-8
      "{\"session\": \"d\", \"covered_bytes\": 4}\r\n"                                // CRLF
      + good_b +  // last line without "\n"
      "";
  write_all(tmp.file("sessions.jsonl"), content);
  const Json got = read_sessions_ledger(tmp.path());
  EXPECT_EQ(keys(got), (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(json::get_int(got["a"], "covered_bytes"), 1);
  EXPECT_EQ(json::get_str(got["c"], "path"), "/w/caf\xEF\xBF\xBD.jsonl");
  EXPECT_EQ(json::get_int(got["d"], "covered_bytes"), 4);
  EXPECT_EQ(json::get_str(got["b"], "src"), "live");

  // A torn last line does not hide the records before it.
  write_all(tmp.file("sessions.jsonl"), good_a + "\n{\"session\": \"a\", \"cove");
  EXPECT_EQ(json::get_int(read_sessions_ledger(tmp.path())["a"], "covered_bytes"), 1);
}

// A record that was not written must not look written: the caller would take the
// stretch as covered.
TEST(SessionsLedger, AppendFailuresReachTheCaller) {
  TempDir tmp;
  write_all(tmp.file("file"), "x");
  const Json rec = backfill_record("s", 1, 2, 3, "2026-01-02T03:00:00+00:00");
  // The memory directory cannot be made: under a file, or it is itself a file.
  EXPECT_THROW(ledger_append(tmp.file("file/mem"), rec), std::system_error);
  EXPECT_THROW(ledger_append(tmp.file("file"), rec), std::system_error);
  EXPECT_EQ(read_all(tmp.file("file")), "x");
  // sessions.jsonl is a folder.
  ASSERT_EQ(::mkdir(tmp.file("mem").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.file("mem/sessions.jsonl").c_str(), 0700), 0);
  EXPECT_THROW(ledger_append(tmp.file("mem"), rec), std::system_error);
  // The strict reader says so too, where the lenient one sees no sessions.
  EXPECT_EQ(read_sessions_ledger(tmp.file("mem")), Json::object());
  EXPECT_THROW(read_sessions_ledger(tmp.file("mem"), LedgerRead::kStrict), std::system_error);
  EXPECT_EQ(read_sessions_ledger(tmp.file("nowhere"), LedgerRead::kStrict), Json::object());
}

TEST(SessionsLedger, AppendAfterATornLineKeepsTheNewRecord) {
  TempDir tmp;
  write_all(tmp.file("sessions.jsonl"), "{\"session\": \"a\", \"covered_bytes\": 1}\n{\"sess");
  ledger_append(tmp.path(), backfill_record("a", 50, 60, 7, "2026-01-02T03:00:00+00:00"));
  EXPECT_EQ(json::get_int(read_sessions_ledger(tmp.path())["a"], "covered_bytes"), 50);
}

// session -> covered_bytes of each latest record, in the reader's order.
std::vector<std::pair<std::string, int64_t>> covered_of(const Json& sessions) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [sid, rec] : sessions.items()) {
    out.emplace_back(sid, json::get_int(rec, "covered_bytes"));
  }
  return out;
}

std::string line_of(const std::string& sid, int64_t covered) {
  return R"({"session": ")" + sid + R"(", "covered_bytes": )" + std::to_string(covered) + "}\n";
}

// A reader that has read the file once sees it as it is now after any change by another
// writer: grown, rewritten in place (at the same size too), replaced, emptied, shrunk,
// removed, or a torn last line completed.
TEST(SessionsLedger, AReaderSeesEveryChangeOfTheFile) {
  using Covered = std::vector<std::pair<std::string, int64_t>>;
  const std::string first = line_of("a", 1000) + line_of("b", 2000) + line_of("c", 3000);
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> change;
    Covered want;
  };
  const auto replace = [](const std::string& file, const std::string& text) {
    write_all(file + ".new", text);
    std::filesystem::rename(file + ".new", file);
  };
  const Case cases[] = {
      {"grown",
       [](const std::string& f) { fsx::append_line(f, line_of("a", 1001)); },
       {{"a", 1001}, {"b", 2000}, {"c", 3000}}},
      {"a middle line rewritten in place at the same size",
       [&](const std::string& f) {
         write_all(f, line_of("a", 1000) + line_of("b", 2222) + line_of("c", 3000));
       },
       {{"a", 1000}, {"b", 2222}, {"c", 3000}}},
      {"replaced by a file of the same size",
       [&](const std::string& f) {
         replace(f, line_of("a", 1000) + line_of("d", 4444) + line_of("c", 3000));
       },
       {{"a", 1000}, {"d", 4444}, {"c", 3000}}},
      {"rewritten in place and grown past the offset read to",
       [&](const std::string& f) {
         write_all(f,
                   line_of("x", 9000) + line_of("b", 2000) + line_of("y", 3000) + line_of("z", 1));
       },
       {{"x", 9000}, {"b", 2000}, {"y", 3000}, {"z", 1}}},
      {"emptied", [](const std::string& f) { fsx::truncate_file(f, 0); }, {}},
      {"emptied and written again",
       [](const std::string& f) {
         fsx::truncate_file(f, 0);
         fsx::append_line(f, line_of("e", 5));
       },
       {{"e", 5}}},
      {"shrunk",
       [&](const std::string& f) {
         fsx::truncate_file(f, static_cast<int64_t>(line_of("a", 1000).size()));
       },
       {{"a", 1000}}},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string file = sessions_ledger_path(tmp.path());
    write_all(file, first);
    // Written long ago: a rewrite now changes the file's time whatever the clock's grain.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
    ASSERT_EQ(covered_of(read_sessions_ledger(tmp.path())),
              (Covered{{"a", 1000}, {"b", 2000}, {"c", 3000}}));
    c.change(file);
    EXPECT_EQ(covered_of(read_sessions_ledger(tmp.path())), c.want);
    EXPECT_EQ(json::get_int(latest_record(tmp.path(), c.want.empty() ? "a" : c.want[0].first),
                            "covered_bytes"),
              c.want.empty() ? 0 : c.want[0].second);
  }
}

// A last line still being written counts once it is whole, never earlier and never as
// the bytes that were there when it was first read.
TEST(SessionsLedger, ALastLineWithoutItsEndIsReadAgain) {
  TempDir tmp;
  const std::string file = sessions_ledger_path(tmp.path());
  write_all(file, line_of("a", 1) + R"({"session": "a", "cov)");
  EXPECT_EQ(covered_of(read_sessions_ledger(tmp.path())),
            (std::vector<std::pair<std::string, int64_t>>{{"a", 1}}));
  fsx::append_line(file, "");  // nothing but its line end: the torn line stays unreadable
  write_all(file, line_of("a", 1) + R"({"session": "a", "covered_bytes": 7})");
  // A whole record without its line end counts, for every reader.
  EXPECT_EQ(json::get_int(read_sessions_ledger(tmp.path())["a"], "covered_bytes"), 7);
  EXPECT_EQ(json::get_int(latest_record(tmp.path(), "a"), "covered_bytes"), 7);
  // Its writer goes on: the line it was part of is read whole.
  write_all(file, line_of("a", 1) + R"({"session": "a", "covered_bytes": 7, "x": 1})" + "\n" +
                      line_of("b", 2));
  const Json got = read_sessions_ledger(tmp.path());
  EXPECT_EQ(json::get_int(got["a"], "x"), 1);
  EXPECT_EQ(json::get_int(got["b"], "covered_bytes"), 2);
}

// Appends keep the file near the size of its sessions' latest lines; the latest record
// of each session survives every compaction, in the order of its first line.
TEST(SessionsLedger, AppendsCompactTheFileToEachSessionsLatestLine) {
  TempDir tmp;
  const std::string mem = tmp.path();
  const std::string file = sessions_ledger_path(mem);
  write_all(file, "not json\n" + line_of("keep", 42));
  int64_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string sid = "s" + std::to_string(i % 10);
    ledger_append(mem, backfill_record(sid, i, 100000, i, "2026-01-02T03:00:00+00:00"));
    largest = std::max<int64_t>(largest, static_cast<int64_t>(std::filesystem::file_size(file)));
  }
  const Json got = read_sessions_ledger(mem);
  std::vector<std::string> want_keys = {"keep"};
  int64_t latest_bytes = static_cast<int64_t>(line_of("keep", 42).size());
  for (int s = 0; s < 10; ++s) {
    want_keys.push_back("s" + std::to_string(s));
    const Json& rec = got["s" + std::to_string(s)];
    EXPECT_EQ(json::get_int(rec, "covered_bytes"), 2990 + s);
    latest_bytes += static_cast<int64_t>(json::dumps(rec).size()) + 1;
  }
  EXPECT_EQ(keys(got), want_keys);
  EXPECT_LE(largest, kLedgerCompactFactor * latest_bytes + kLedgerCompactFloor + 200);
  EXPECT_LT(std::filesystem::file_size(file), 3000u * 100u / 4u);
  // Lines are carried byte for byte.
  EXPECT_TRUE(read_all(file).starts_with(line_of("keep", 42)));
}

// Pieces of one session of which every other one failed: each record carries all the
// spans so far, yet the file stays near the size of the last one.
TEST(SessionsLedger, ASessionOfGappedPiecesKeepsTheFileNearItsLatestRecord) {
  TempDir tmp;
  const std::string path = tmp.file("s1.jsonl");
  write_all(path, std::string(100000, 'x'));
  const auto recent = [](const Json&) { return true; };
  for (int64_t i = 0; i < 1000; i += 2)
    append_live_turn(tmp.path(), path, 100 * i + 100, 100, recent, 100 * i);
  const Json rec = read_sessions_ledger(tmp.path())["s1"];
  ASSERT_EQ(rec["spans"].size(), 499u);  // the first piece is the prefix
  const auto last = static_cast<int64_t>(json::dumps(rec).size()) + 1;
  EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(sessions_ledger_path(tmp.path()))),
            kLedgerCompactFactor * last + kLedgerCompactFloor);
}

// Writers in two processes append while each compacts the file: no record is lost,
// neither one appended while the other process waited for the lock nor one appended to
// the file a compaction replaced.
TEST(SessionsLedger, CompactionLosesNoAppendOfAnotherProcess) {
  TempDir tmp;
  const std::string mem = tmp.path();
  constexpr int kAppends = 20000;
  // Every 50th record a session of its own (a lost append shows as a missing session),
  // the others updates of a few sessions (so compactions are due again and again).
  const auto session = [](const char* who, int i) {
    return std::string(who) + (i % 50 == 0 ? "u" + std::to_string(i) : std::to_string(i % 7));
  };
  const auto write = [&](const char* who) {
    for (int i = 0; i < kAppends; ++i)
      ledger_append(mem, backfill_record(session(who, i), i, 0, 0, "t"));
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write("c");
    ::_exit(0);
  }
  write("p");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Json got = read_sessions_ledger(mem);
  std::map<std::string, int64_t> want;
  for (const char* who : {"c", "p"}) {
    for (int i = 0; i < kAppends; ++i) want[session(who, i)] = i;
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [sid, i] : want) EXPECT_EQ(json::get_int(got[sid], "covered_bytes"), i) << sid;
  // Compactions ran: the file holds far less than was appended.
  EXPECT_LT(std::filesystem::file_size(sessions_ledger_path(mem)),
            static_cast<uintmax_t>(2 * kAppends) * 100u / 2u);
}

// Emptying takes the file's lock and leaves nothing to read; a missing file stays missing.
TEST(SessionsLedger, ClearingEmptiesTheFile) {
  TempDir tmp;
  ledger_append(tmp.path(), backfill_record("a", 1, 2, 3, "t"));
  ASSERT_EQ(read_sessions_ledger(tmp.path()).size(), 1u);
  clear_sessions_ledger(tmp.path());
  EXPECT_EQ(read_all(sessions_ledger_path(tmp.path())), "");
  EXPECT_EQ(read_sessions_ledger(tmp.path()), Json::object());
  TempDir none;
  clear_sessions_ledger(none.path());
  EXPECT_FALSE(std::filesystem::exists(sessions_ledger_path(none.path())));
}

}  // namespace
}  // namespace ostrel::catchup

namespace ostrel::catchup {
namespace {

Json rec_of(const char* text) { return *json::loads(text); }

TEST(CoverageRules, RecordIntReadsStoredOffsets) {
  const Json rec = rec_of(
      R"({"a": 12, "b": 12.9, "c": " 34 ", "d": null, "e": "", "f": 0, "g": true, "h": -7})");
  const std::vector<std::pair<const char*, int64_t>> cases = {{"a", 12}, {"b", 12}, {"c", 34},
                                                              {"d", 0},  {"e", 0},  {"f", 0},
                                                              {"g", 1},  {"h", -7}, {"absent", 0}};
  for (const auto& [key, want] : cases) EXPECT_EQ(record_int(rec, key), want) << key;
  // A value that is no integer reads as 0: one damaged record must not stop its readers.
  for (const char* bad :
       {R"({"a": "12.5"})", R"({"a": "many"})", R"({"a": [1]})", R"({"a": 1e300})"}) {
    EXPECT_EQ(record_int(rec_of(bad), "a"), 0) << bad;
  }
}

TEST(CoverageRules, RecordIntReadsTextAsIntDoes) {
  const Json rec = rec_of(R"({"a": "1_000", "b": "+5", "c": "-9223372036854775808"})");
  EXPECT_EQ(record_int(rec, "a"), 1000);
  EXPECT_EQ(record_int(rec, "b"), 5);
  EXPECT_EQ(record_int(rec, "c"), INT64_MIN);
  EXPECT_EQ(record_int(rec_of(R"({"a": "1__0"})"), "a"), 0);
}

TEST(CoverageRules, SessionIdIsTheBaseNameWithoutItsLastExtension) {
  EXPECT_EQ(session_of_path("/h/.claude/projects/-w/abc-123.jsonl"), "abc-123");
  EXPECT_EQ(session_of_path("/h/.codex/sessions/rollout-x.v1.jsonl"), "rollout-x.v1");
  EXPECT_EQ(session_of_path("/h/plain"), "plain");
}

TEST(CoverageRules, CodexSessionIdIsTheRolloutsOwnUuid) {
  TempDir tmp;
  const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string meta =
      R"({"timestamp": "2024-06-02T10:00:00.000Z", "type": "session_meta", "payload": {"id": )";
  struct Case {
    const char* name;
    const char* file;     // under tmp
    std::string content;  // empty: the file is not written
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // The name's tail wins without the file being read.
      {"uuid tail", "rollout-2024-06-02T10-00-00-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl",
       meta + R"("other"}})" + "\n", uuid},
      {"uuid tail of a missing file",
       "rollout-2024-06-02T10-00-00-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.jsonl", "",
       "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
      {"session_meta id", "rollout-a.jsonl", meta + R"("c0dex-1"}})" + "\n{}\n", "c0dex-1"},
      {"session_meta without end of line", "rollout-b.jsonl", meta + R"("c0dex-2"}})", "c0dex-2"},
      {"id that is no plain name", "rollout-c.jsonl", meta + R"("../x y"}})" + "\n", std::nullopt},
      {"id that is no string", "rollout-d.jsonl", meta + "7}}\n", std::nullopt},
      {"first line of another type", "rollout-e.jsonl", "{}\n" + meta + R"("late"}})" + "\n",
       std::nullopt},
      {"first line that is no JSON", "rollout-f.jsonl", "rollout\n", std::nullopt},
      // Past the cap the reader skips the line; the next one is not taken for it.
      {"first line too long", "rollout-g.jsonl",
       meta + R"("x", "pad": ")" + std::string(kMaxSessionMetaLine, 'p') + "\"}}\n" + meta +
           R"("late"}})" + "\n",
       std::nullopt},
      {"missing file", "rollout-h.jsonl", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.file(c.file);
    if (!c.content.empty()) write_all(path, c.content);
    EXPECT_EQ(codex_session_id(path), c.want) << c.name;
  }
  // A directory where the rollout should be is not read.
  fsx::make_dirs(tmp.file("rollout-i.jsonl"));
  EXPECT_EQ(codex_session_id(tmp.file("rollout-i.jsonl")), std::nullopt);
}

// The fence holds only while live capture is on and its last turn is recent; the
// record's live_at decides, else its at.
TEST(CoverageRules, LiveFenceHoldsOnlyForRecentCaptureWithCaptureOn) {
  const auto recent = [](const Json& ts) {
    return ts.is_string() && ts.get<std::string>() == "now";
  };
  struct Case {
    const char* rec;
    bool capture_on;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {R"({"live_from": 5000, "live_at": "now", "at": "old"})", true, 5000},
      {R"({"live_from": 5000, "live_at": "now"})", false, std::nullopt},  // capture off
      {R"({"live_from": 5000, "live_at": "old", "at": "now"})", true, std::nullopt},
      {R"({"live_from": 5000, "live_at": "", "at": "now"})", true, 5000},  // at stands in
      {R"({"live_from": "5000", "at": "now"})", true, 5000},
      {R"({"live_from": null, "at": "now"})", true, std::nullopt},
      {R"({"covered_bytes": 10, "at": "now"})", true, std::nullopt},
      // A live_from that is no integer fences nothing.
      {R"({"live_from": "x", "at": "now"})", true, std::nullopt},
      {R"({"live_from": 1e300, "at": "now"})", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live_fence(rec_of(c.rec), {[&] { return c.capture_on; }, recent}), c.want) << c.rec;
  }
}

// The turns of one session as the capture route records them.
TEST(CoverageRules, LiveRecordOpensExtendsClosesAndReopensItsRange) {
  int clock_calls = 0;
  const auto now = [&] { return "t" + std::to_string(++clock_calls); };
  struct Case {
    const char* name;
    const char* prior;
    int64_t size, turn_bytes;
    bool recent;
    int64_t covered, live_from;
  };
  const Case cases[] = {
      {"first turn", "{}", 900, 120, false, 0, 780},
      // Its text reaches byte 0: the covered prefix.
      {"turn longer than the file", "{}", 100, 120, false, 100, 0},
      {"next turn within the gap",
       R"({"src": "live", "covered_bytes": 0, "live_from": 780, "live_end": 900})", 960, 40, true,
       0, 780},
      {"after an hour, covered reaches the range",
       R"({"src": "live", "covered_bytes": 800, "live_from": 780, "live_end": 960})", 990, 20,
       false, 960, 970},
      {"after an hour, a gap before the range stays",
       R"({"src": "live", "covered_bytes": 0, "live_from": 780, "live_end": 960})", 990, 20, false,
       0, 970},
      {"after an hour without growth the range stays",
       R"({"src": "live", "covered_bytes": 0, "live_from": 780, "live_end": 960})", 960, 20, false,
       0, 780},
      {"live record without a range", R"({"src": "live", "covered_bytes": 500, "live_end": 960})",
       990, 20, false, 0, 970},
      {"backfill record without a range", R"({"src": "backfill", "covered_bytes": 500})", 990, 20,
       false, 500, 970},
  };
  for (const Case& c : cases) {
    const Json rec = next_live_record(Coverage::of_record(rec_of(c.prior)), "s1", "/t/s1.jsonl",
                                      c.size, c.turn_bytes, c.recent, now);
    EXPECT_EQ(rec["covered_bytes"], c.covered) << c.name;
    EXPECT_EQ(rec["live_from"], c.live_from) << c.name;
    EXPECT_EQ(rec["live_end"], c.size) << c.name;
  }
  clock_calls = 0;
  // No file at the path: no mark.
  const Json rec = next_live_record(Coverage(), "s1", "/t/s1.jsonl", 900, 120, false, now);
  EXPECT_EQ(json::dumps(rec),
            R"({"session": "s1", "path": "/t/s1.jsonl", "covered_bytes": 0, "live_from": 780, )"
            R"("live_end": 900, "live_at": "t1", "total_bytes": 900, "at": "t2", "src": "live", )"
            R"("spans": [[780, 900]]})");
}

TEST(CoverageRules, LiveTurnIsRecordedOnlyWhenExtractionSucceededOnAnExistingFile) {
  TempDir tmp;
  const std::string mem = tmp.file("mem");
  const std::string transcript = tmp.file("abc.jsonl");
  write_all(transcript, std::string(900, 'x'));
  const auto recent = [](const Json&) { return true; };

  EXPECT_FALSE(record_live_turn(mem, "", 120, 0, recent));
  EXPECT_FALSE(record_live_turn(mem, transcript, 120, 2, recent));  // failed windows
  EXPECT_FALSE(record_live_turn(mem, tmp.file("gone.jsonl"), 120, 0, recent));
  EXPECT_EQ(read_sessions_ledger(mem), Json::object());

  ASSERT_TRUE(record_live_turn(mem, transcript, 120, 0, recent));
  write_all(transcript, std::string(960, 'x'));
  ASSERT_TRUE(record_live_turn(mem, transcript, 60, 0, recent));
  const Json got = read_sessions_ledger(mem)["abc"];
  EXPECT_EQ(got["path"], transcript);
  EXPECT_EQ(got["live_from"], 780);
  EXPECT_EQ(got["live_end"], 960);
  EXPECT_EQ(got["src"], "live");

  // An unwritable ledger loses the record quietly: the turn stays backfillable.
  write_all(tmp.file("file"), "x");
  EXPECT_FALSE(record_live_turn(tmp.file("file/mem"), transcript, 60, 0, recent));
  // A damaged record covers nothing; the next turn writes a sound one.
  fsx::append_line(sessions_ledger_path(mem), R"({"session": "abc", "live_from": "x"})");
  ASSERT_TRUE(record_live_turn(mem, transcript, 60, 0, recent));
  const Json fresh = read_sessions_ledger(mem)["abc"];
  EXPECT_EQ(fresh["live_from"], 900);
  EXPECT_EQ(fresh["spans"], Json::parse("[[900, 960]]"));
}

}  // namespace
}  // namespace ostrel::catchup

namespace ostrel::catchup {
namespace {

using ostrel::testing::TempDir;
using ostrel::testing::write_all;

using Spans = std::vector<Coverage::Span>;

Json rec_from(const char* text) { return *json::loads(text); }

// Records written before spans existed read as the covered prefix and the live range.
TEST(Coverage, OlderRecordsReadAsThePrefixAndTheLiveRange) {
  struct Case {
    const char* rec;
    Spans want;
  };
  const Case cases[] = {
      {R"({"src": "backfill", "covered_bytes": 500})", {{0, 500}}},
      // A fenced backfill without live_end: its range is empty.
      {R"({"src": "backfill", "covered_bytes": 500, "live_from": 800})", {{0, 500}}},
      {R"({"src": "live", "covered_bytes": 0, "live_from": 780, "live_end": 960})", {{780, 960}}},
      // The prefix reaches the range: one range.
      {R"({"src": "live", "covered_bytes": 800, "live_from": 780, "live_end": 960})", {{0, 960}}},
      // A live record without a range carries no coverage.
      {R"({"src": "live", "covered_bytes": 500, "live_end": 960})", {}},
      {R"({"src": "live", "covered_bytes": 100, "live_from": 700, "live_end": 600})", {{0, 100}}},
      {R"({"covered_bytes": "300", "live_from": null})", {{0, 300}}},
      {"{}", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Coverage::of_record(rec_from(c.rec)).ranges(), c.want) << c.rec;
}

TEST(Coverage, SpansAddUpAndHoldWhatEndsInsideThem) {
  const Json rec = rec_from(
      R"({"covered_bytes": 100, "spans": [[400, 500], [150, 200], [190, 260], [260, 300]]})");
  const Coverage c = Coverage::of_record(rec);
  EXPECT_EQ(c.ranges(), (Spans{{0, 100}, {150, 300}, {400, 500}}));
  EXPECT_EQ(c.prefix(), 100);
  EXPECT_EQ(c.frontier(), 500);
  EXPECT_EQ(c.bytes(1000), 350);
  EXPECT_EQ(c.bytes(450), 300);
  // A line ending at a range's start lies before it; one ending at its end inside it.
  EXPECT_EQ(c.holding(150), std::nullopt);
  EXPECT_EQ(c.holding(151), (Coverage::Span{150, 300}));
  EXPECT_EQ(c.holding(300), (Coverage::Span{150, 300}));
  EXPECT_EQ(c.holding(301), std::nullopt);
  EXPECT_TRUE(c.covers(150, 300));
  EXPECT_FALSE(c.covers(99, 101));
  EXPECT_FALSE(c.covers(300, 300));
}

// A record that cannot be read covers nothing, and says so (stale), whichever offset is
// damaged and however.
TEST(Coverage, ADamagedRecordCoversNothing) {
  const std::string good =
      R"({"src": "live", "covered_bytes": 100, "live_from": 200, "live_end": 300, )"
      R"("spans": [[200, 300]], "mark": "m")";
  const char* keys[] = {"covered_bytes", "live_from", "live_end", "spans"};
  const char* values[] = {"1e+300", R"("abc")", "[1, 2, 3]", R"({"a": 1})"};
  for (const char* key : keys) {
    for (const char* value : values) {
      Json rec = rec_from((good + "}").c_str());
      rec[key] = *json::loads(value);
      // live_end counts only in records without spans.
      if (std::string_view(key) == "live_end") rec.erase("spans");
      const Coverage c = Coverage::of_record(rec);
      EXPECT_TRUE(c.ranges().empty()) << json::dumps(rec);
      EXPECT_TRUE(c.stale()) << json::dumps(rec);
      EXPECT_EQ(c.live_from(), std::nullopt) << json::dumps(rec);
    }
  }
  for (const char* bad : {R"({"spans": "x"})", R"({"spans": [[1]]})", R"({"spans": [["a", 2]]})",
                          R"({"spans": [3, 4]})", R"({"spans": [[1, 1e300]]})"}) {
    EXPECT_TRUE(Coverage::of_record(rec_from(bad)).stale()) << bad;
  }
  EXPECT_FALSE(Coverage::of_record(rec_from((good + "}").c_str())).stale());
}

// Spans stored in any order, overlapping, touching or empty merge into the same ranges,
// at the cost of one sort: 100,000 of them in reverse order read at once.
TEST(Coverage, StoredSpansInAnyOrderMergeInOnePass) {
  Json spans = Json::array();
  const int64_t n = 100000;
  for (int64_t i = n - 1; i >= 0; --i) spans.push_back(Json::array({4 * i + 10, 4 * i + 12}));
  spans.push_back(Json::array({9, 9}));     // empty
  spans.push_back(Json::array({12, 13}));   // touches [10, 12): one range [10, 13)
  spans.push_back(Json::array({-5, 3}));    // below 0, joins the prefix
  spans.push_back(Json::array({21, 100}));  // swallows the 20 from [22, 24) to [98, 100)
  Json rec = Json::object();
  rec["covered_bytes"] = 2;
  rec["spans"] = spans;
  const Coverage c = Coverage::of_record(rec);
  ASSERT_EQ(c.ranges().size(), static_cast<size_t>(n) - 18);
  const std::vector<Coverage::Span> first = {{0, 3},   {10, 13},  {14, 16},
                                             {18, 20}, {21, 100}, {102, 104}};
  EXPECT_EQ(std::vector<Coverage::Span>(c.ranges().begin(), c.ranges().begin() + 6), first);
  EXPECT_EQ(c.frontier(), 4 * (n - 1) + 12);
  EXPECT_TRUE(std::is_sorted(c.ranges().begin(), c.ranges().end()));
}

// The pieces of one send recorded in every order, one of them failed (not recorded):
// after each, the ledger's coverage is exactly the pieces recorded so far, and each
// record is written in the stored form.
TEST(Coverage, PiecesRecordedInAnyOrderCoverExactlyTheirUnion) {
  TempDir tmp;
  const std::string path = tmp.file("s1.jsonl");
  std::string content;
  for (int i = 0; i < 40; ++i) content += "{\"line\": " + std::to_string(i) + "}\n";
  write_all(path, content);
  const int64_t size = static_cast<int64_t>(content.size());
  const Spans pieces = {{0, 150}, {150, 300}, {300, 420}, {420, size}};
  const size_t failed = 1;
  std::vector<size_t> order = {0, 1, 2, 3};
  const auto recent = [](const Json&) { return true; };
  int orders = 0;
  do {
    const std::string mem = tmp.file("mem" + std::to_string(orders++));
    std::vector<bool> in(static_cast<size_t>(size), false);
    for (size_t i : order) {
      if (i == failed) continue;
      append_live_turn(mem, path, pieces[i].second, 10, recent, pieces[i].first);
      for (int64_t b = pieces[i].first; b < pieces[i].second; ++b)
        in[static_cast<size_t>(b)] = true;
      Spans want;
      for (int64_t b = 0; b < size; ++b) {
        if (!in[static_cast<size_t>(b)]) continue;
        if (!want.empty() && want.back().second == b) {
          ++want.back().second;
        } else {
          want.emplace_back(b, b + 1);
        }
      }
      const Json rec = read_sessions_ledger(mem)["s1"];
      const Coverage got = Coverage::of_file(rec, path);
      ASSERT_EQ(got.ranges(), want) << json::dumps(rec);
      // Stored: the prefix, the spans past it, the range ending at the frontier, the mark.
      EXPECT_EQ(rec["covered_bytes"], got.prefix());
      EXPECT_EQ(rec["live_from"], want.back().first);
      EXPECT_EQ(rec["live_end"], want.back().second);
      Json spans = Json::array();
      for (const auto& [from, to] : want) {
        if (from > 0) spans.push_back(Json::array({from, to}));
      }
      EXPECT_EQ(rec["spans"], spans);
      const int64_t frontier = want.back().second;
      EXPECT_EQ(rec["mark"],
                digest::sha1_hex(content.substr(static_cast<size_t>(frontier - 64), 64)));
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
}

// A transcript replaced by a shorter file, or truncated in place and grown again, is
// another file: the old coverage is not its.
TEST(Coverage, ARecordOfAnotherFileCoversNothing) {
  TempDir tmp;
  const std::string path = tmp.file("s1.jsonl");
  const std::string old_text = std::string(300, 'a') + "\n";
  const auto recent = [](const Json&) { return true; };
  struct Case {
    const char* name;
    std::string now;  // the file's content when read back; empty: removed
    bool marked;      // the record has a mark
    bool covered;
  };
  const Case cases[] = {
      {"unchanged and grown", old_text + "{\"more\": 1}\n", true, true},
      {"replaced by a shorter file", "{\"x\": 1}\n", true, false},
      {"truncated and grown with other text", std::string(300, 'b') + "\n{}\n", true, false},
      {"grown again with the same text", old_text, true, true},
      // Without a mark only the size tells.
      {"older record, other text of the size", std::string(301, 'c'), false, true},
      {"older record, shorter file", "{}\n", false, false},
      {"file gone: no evidence", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, old_text);
    const std::string mem = tmp.file(std::string("mem-") + c.name);
    append_live_turn(mem, path, 301, 301, recent, 0);
    Json rec = read_sessions_ledger(mem)["s1"];
    ASSERT_TRUE(rec.contains("mark"));
    if (!c.marked) {
      rec.erase("mark");
      rec.erase("spans");
    }
    if (c.now.empty()) {
      std::filesystem::remove(path);
    } else {
      write_all(path, c.now);
    }
    const Coverage got = Coverage::of_file(rec, path);
    EXPECT_EQ(got.ranges(), c.covered ? (Spans{{0, 301}}) : Spans());
    EXPECT_EQ(got.stale(), !c.covered);
    EXPECT_EQ(got.live_from().has_value(), c.covered);
  }

  // A live piece of the new file starts a coverage of its own.
  write_all(path, "{\"new\": 1}\n{\"new\": 2}\n");
  const std::string mem = tmp.file("mem-new");
  append_live_turn(mem, path, 301, 301, recent, 0);
  append_live_turn(mem, path, 11, 11, recent, 0);
  EXPECT_EQ(Coverage::of_file(read_sessions_ledger(mem)["s1"], path).ranges(), (Spans{{0, 11}}));
}

}  // namespace
}  // namespace ostrel::catchup
