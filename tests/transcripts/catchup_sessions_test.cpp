#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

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

}  // namespace
}  // namespace ostrel::catchup
