// The session coverage ledger as the memory server reads and writes it over a real
// endpoint: a ledger changed by another writer while the server runs, compaction beside
// appends of others, after a rewrite in place and in a directory that refuses it, and
// damaged records that count for their own session alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/text.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"
#include "support/frozen_file.hpp"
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
  // A history of n lines of three sessions, old0 to old2, the latest of each last.
  static string history(int n) {
    string out;
    for (int i = 0; i < n; ++i) out += line("old" + std::to_string(i % 3), i);
    return out;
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
  ostrel::testing::write_all(file, history(3000));
  // A ledger the user keeps to themselves stays so through every compaction.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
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
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The old sessions keep their place before the others.
  const Json v = view();
  EXPECT_EQ(keys_of(v)[0], "old0");
  EXPECT_EQ(keys_of(v)[2], "old2");
}

// Bytes this process has read through read(2) and its kin, sockets included.
int64_t bytes_read() {
  const string io = fsx::read_regular("/proc/self/io", 0, 4096);
  const size_t at = io.find("rchar: ");
  return at == string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// A record another process rewrote in place in the two ways that keep every byte the
// server compares (the file's head and the bytes before the offset it read to): the
// server's own read lags, but the compaction its next append makes writes the record as
// the file holds it, never the copy read before.
TEST_F(SessionsLedgerTest, CompactionKeepsARecordRewrittenInPlace) {
  const string file = ledger();
  fsx::make_dirs(pathx::dirname(file));
  // Covered: [0, 1000) and [from, 5000). The two records differ past their first 64 bytes.
  const auto spanned = [](int64_t from) {
    return json::dumps(Json{{"session", "x"},
                            {"path", "/nowhere/x.jsonl"},
                            {"covered_bytes", 1000},
                            {"total_bytes", 1000000},
                            {"src", "backfill"},
                            {"spans", Json::array({Json::array({from, 5000})})}}) +
           "\n";
  };
  const string old = history(3000);  // far past the size that makes compaction due
  const string live = transcript("y", 5000);
  struct Case {
    const char* name;
    bool grow;  // else the same size, its modification time put back
  };
  int pieces = 0;
  for (const Case& c : {Case{"grown", true}, Case{"same size, time put back", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    ostrel::testing::write_all(file, spanned(2000) + old);
    age();
    ASSERT_EQ(covered()["x"], 4000);
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);

    ostrel::testing::write_all(file, spanned(1500) + old + (c.grow ? line("z", 7) : ""));
    if (!c.grow) {
      const struct timespec times[2] = {was.st_atim, was.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    ASSERT_EQ(piece(live, 10 * pieces, 10 * pieces + 10)["ok"], true);
    ++pieces;

    const string held = ostrel::testing::read_all(file);
    EXPECT_LT(held.size(), old.size()) << "not compacted";
    EXPECT_NE(held.find(spanned(1500)), string::npos) << held;
    EXPECT_EQ(held.find(spanned(2000)), string::npos) << held;
    Covered want = {{"x", 4500}, {"old0", 2997}, {"old1", 2998}, {"old2", 2999}, {"y", 10}};
    if (c.grow) want["z"] = 7;
    EXPECT_EQ(covered(), want);
  }
}

// A directory where no file can be made refuses the compaction: every append is still
// answered and kept, the log says so once, and until the file has grown enough for
// another try an append reads what is new, not the whole file again. Once the file has
// doubled, the next append compacts it.
TEST_F(SessionsLedgerTest, ACompactionTheDirectoryRefusesIsLoggedOnceAndAppendsReadWhatIsNew) {
  const string file = ledger();
  const string dir = pathx::dirname(file);
  fsx::make_dirs(dir);
  const string old = history(3000);
  ostrel::testing::write_all(file, old);
  const string live = transcript("live", 5000);

  // Root makes files whatever the mode says: for root the directory is marked immutable.
  std::optional<ostrel::testing::FrozenFile> frozen;
  if (::geteuid() == 0) {
    frozen.emplace(dir);
    if (!frozen->held()) GTEST_SKIP() << "this file system cannot mark a directory immutable";
  } else {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }
  struct Writable {
    string dir;
    ~Writable() { (void)::chmod(dir.c_str(), 0755); }
  } writable{dir};

  constexpr int kPieces = 20;
  int failed = 0;
  ::testing::internal::CaptureStderr();
  // The first append tries and fails.
  if (piece(live, 0, 10).value("ok", Json()) != true) ++failed;
  const int64_t before = bytes_read();
  for (int i = 1; i <= kPieces; ++i) {
    if (piece(live, 10 * i, 10 * i + 10).value("ok", Json()) != true) ++failed;
  }
  const int64_t read = bytes_read() - before;
  const string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(text::count(err, "session ledger " + file + " not compacted: "), 1u) << err;
  EXPECT_NE(err.find(::geteuid() == 0 ? "Operation not permitted" : "Permission denied"),
            string::npos)
      << err;
  // Judging the compaction afresh, each append alone would read the whole file.
  EXPECT_LT(read, static_cast<int64_t>(old.size())) << "bytes read by " << kPieces << " appends";
  const int64_t grown = static_cast<int64_t>(std::filesystem::file_size(file));
  EXPECT_GT(grown, static_cast<int64_t>(old.size()));
  EXPECT_EQ(covered()["live"], 10 * (kPieces + 1));

  if (frozen) frozen->release();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Another writer doubles the file: the next append tries again.
  fsx::append_lines(file, string(static_cast<size_t>(grown), '\n'));
  ASSERT_EQ(piece(live, 10 * (kPieces + 1), 10 * (kPieces + 2))["ok"], true);
  EXPECT_LT(std::filesystem::file_size(file), old.size());
  EXPECT_EQ(
      covered(),
      (Covered{{"old0", 2997}, {"old1", 2998}, {"old2", 2999}, {"live", 10 * (kPieces + 2)}}));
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
