// The session coverage ledger as the memory server reads and writes it over a real
// endpoint: a ledger changed by another writer while the server runs, compaction beside
// appends of others, and damaged records that count for their own session alone.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;
using Covered = std::map<string, int64_t>;

class SessionsLedgerTest : public ServerTest {
 protected:
  SessionsLedgerTest() { w_.add("a memory keeps the coverage ledger"); }

  string ledger() const {
    return catchup::sessions_ledger_path(entrylog::scope_dir("", w_.root, "channel"));
  }
  // A transcript file of n bytes named after its session.
  string transcript(const string& session, size_t n) const {
    const string path = sockdir_.file(session + ".jsonl");
    ostrel::testing::write_all(path, string(n, 'x'));
    return path;
  }
  // A backfill record of a transcript that is gone: the view takes it as stated.
  static string line(const string& session, int64_t covered) {
    return json::dumps(Json{{"session", session},
                            {"path", "/nowhere/" + session + ".jsonl"},
                            {"covered_bytes", covered},
                            {"total_bytes", 1000000},
                            {"src", "backfill"}}) +
           "\n";
  }
  Json view() const {
    const Json reply = call(req("sessions"));
    EXPECT_TRUE(reply.contains("sessions")) << reply;
    return reply.value("sessions", Json::object());
  }
  Covered covered() const {
    Covered out;
    const Json sessions = view();
    for (const auto& [sid, rec] : sessions.items()) out[sid] = json::get_int(rec, "covered_bytes");
    return out;
  }
  Json piece(const string& path, int64_t from, int64_t to) const {
    return call(req("extract", {{"transcript", ""},
                                {"candidates", Json::array()},
                                {"transcript_path", path},
                                {"transcript_from", from},
                                {"transcript_end", to}}));
  }
  // The file's time set back, so a write at any grain of the clock changes it.
  void age() const {
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ledger().c_str(), past, 0), 0);
  }
};

// Every change another writer makes while the server runs shows in the next view: each
// session's latest record as the file now holds it.
TEST_F(SessionsLedgerTest, ALedgerChangedByAnotherWriterIsReadAfresh) {
  const string file = ledger();
  fsx::make_dirs(pathx::dirname(file));
  ostrel::testing::write_all(file, line("a", 1000) + line("b", 2000) + line("c", 3000));
  ASSERT_EQ(covered(), (Covered{{"a", 1000}, {"b", 2000}, {"c", 3000}}));
  struct Step {
    const char* name;
    std::function<void()> change;
    Covered want;
  };
  const auto replace = [&](const string& text) {
    ostrel::testing::write_all(file + ".new", text);
    std::filesystem::rename(file + ".new", file);
  };
  const Step steps[] = {
      {"grown",
       [&] { fsx::append_lines(file, line("a", 1001)); },
       {{"a", 1001}, {"b", 2000}, {"c", 3000}}},
      {"a middle line rewritten in place at the same size",
       [&] {
         ostrel::testing::write_all(
             file, line("a", 1000) + line("b", 2222) + line("c", 3000) + line("a", 1001));
       },
       {{"a", 1001}, {"b", 2222}, {"c", 3000}}},
      {"replaced through a rename, the same size",
       [&] { replace(line("a", 1000) + line("d", 4444) + line("c", 3000) + line("a", 1001)); },
       {{"a", 1001}, {"d", 4444}, {"c", 3000}}},
      {"emptied", [&] { fsx::truncate_file(file, 0); }, {}},
      {"written again",
       [&] { fsx::append_lines(file, line("e", 5) + line("f", 6)); },
       {{"e", 5}, {"f", 6}}},
      {"cut back to its first line",
       [&] { fsx::truncate_file(file, static_cast<int64_t>(line("e", 5).size())); },
       {{"e", 5}}},
      {"removed", [&] { std::filesystem::remove(file); }, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (pathx::exists(file)) {
      // The server has read the file as of its (old) time.
      age();
      covered();
    }
    s.change();
    EXPECT_EQ(covered(), s.want);
  }
}

// Live pieces of several sessions and another writer's lines all land while the server
// compacts the ledger, which holds a long history: each session's latest record stays,
// the file shrinks to the size of those records.
TEST_F(SessionsLedgerTest, CompactionKeepsEveryLatestRecordAndEveryAppendMadeMeanwhile) {
  const string file = ledger();
  fsx::make_dirs(pathx::dirname(file));
  string history;
  for (int i = 0; i < 3000; ++i) history += line("old" + std::to_string(i % 3), i);
  ostrel::testing::write_all(file, history);
  const auto before = std::filesystem::file_size(file);

  constexpr int kSessions = 4;
  constexpr int kPieces = 250;
  std::vector<string> paths;
  for (int s = 0; s < kSessions; ++s) paths.push_back(transcript("live" + std::to_string(s), 5000));
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSessions; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPieces; ++i) {
        if (piece(paths[static_cast<size_t>(s)], 10 * i, 10 * i + 10).value("ok", Json()) != true) {
          ++failed;
        }
      }
    });
  }
  // Another writer appends under the file's lock meanwhile, a session per line.
  constexpr int kOthers = 300;
  for (int i = 0; i < kOthers; ++i) fsx::append_lines(file, line("ext" + std::to_string(i), i));
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(failed.load(), 0);

  const Covered got = covered();
  Covered want = {{"old0", 2997}, {"old1", 2998}, {"old2", 2999}};
  for (int s = 0; s < kSessions; ++s) want["live" + std::to_string(s)] = 10 * kPieces;
  for (int i = 0; i < kOthers; ++i) want["ext" + std::to_string(i)] = i;
  EXPECT_EQ(got, want);
  EXPECT_LT(std::filesystem::file_size(file), before);
  // The old sessions keep their place before the others.
  const Json v = view();
  EXPECT_EQ(keys_of(v)[0], "old0");
  EXPECT_EQ(keys_of(v)[2], "old2");
}

// A record whose offsets cannot be read counts as nothing covered for its own session;
// the view still reports the workspace's other sessions, and a piece of the damaged
// session is extracted and writes a sound record.
TEST_F(SessionsLedgerTest, ADamagedRecordCountsForItsSessionAlone) {
  const string good_path = transcript("good", 1000);
  const Json base{{"session", "good"},    {"path", good_path},
                  {"covered_bytes", 400}, {"total_bytes", 1000},
                  {"src", "backfill"},    {"spans", Json::array({Json::array({600, 700})})}};
  string text = json::dumps(base) + "\n";
  Covered want = {{"good", 500}};
  std::vector<string> damaged;
  const std::vector<string> keys = {"covered_bytes", "live_from", "live_end", "spans",
                                    "total_bytes"};
  const std::vector<string> values = {"1e+300", R"("abc")", "[1, 2, 3]"};
  for (const string& key : keys) {
    for (size_t v = 0; v < values.size(); ++v) {
      const string sid = "d-" + key + "-" + std::to_string(v);
      Json rec = base;
      rec["session"] = sid;
      rec["path"] = transcript(sid, 1000);
      if (key == "live_end") {
        // live_end counts only in a record without spans.
        rec.erase("spans");
        rec["live_from"] = 600;
      }
      rec[key] = *json::loads(values[v]);
      text += json::dumps(rec) + "\n";
      // The stored size stands in only for a file that cannot be read.
      want[sid] = key == "total_bytes" ? 500 : 0;
      if (key != "total_bytes") damaged.push_back(sid);
    }
  }
  fsx::make_dirs(pathx::dirname(ledger()));
  ostrel::testing::write_all(ledger(), text);
  EXPECT_EQ(covered(), want);

  for (const string& sid : damaged) {
    const Json r = piece(sockdir_.file(sid + ".jsonl"), 0, 100);
    EXPECT_EQ(r.value("ok", Json()), true) << sid << r;
    EXPECT_FALSE(r.contains("skipped")) << sid << r;
    want[sid] = 100;
  }
  EXPECT_EQ(covered(), want);
}

// 100,000 spans stored in reverse order: the view and a piece read them at once.
TEST_F(SessionsLedgerTest, ARecordOfManyReversedSpansIsReadWhole) {
  constexpr int64_t n = 100000;
  const string path = transcript("many", 300000);
  Json spans = Json::array();
  for (int64_t i = n - 1; i >= 0; --i) spans.push_back(Json::array({10 + 2 * i, 11 + 2 * i}));
  fsx::make_dirs(pathx::dirname(ledger()));
  ostrel::testing::write_all(ledger(), json::dumps(Json{{"session", "many"},
                                                        {"path", path},
                                                        {"covered_bytes", 0},
                                                        {"total_bytes", 300000},
                                                        {"src", "live"},
                                                        {"spans", spans}}) +
                                           "\n");
  EXPECT_EQ(covered(), (Covered{{"many", n}}));
  EXPECT_EQ(piece(path, 12, 13)["skipped"], "covered");
  ASSERT_EQ(piece(path, 0, 10)["ok"], true);
  EXPECT_EQ(covered(), (Covered{{"many", n + 10}}));
}

}  // namespace
}  // namespace ostrel::recalld::testing
