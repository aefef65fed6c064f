// Compaction (also under concurrent appends and killed half-way) and whole-transcript
// ingestion.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/eventbook_test_util.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::ledger_line;
using testutil::lines_of;
using testutil::tool_result;
using testutil::tool_use;

using testutil::call;

struct MemDir : testutil::MemDir {
  MemDir() { fsx::make_dirs(mem_dir); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(mem_dir.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    if (d) ::closedir(d);
    return out;
  }
};

uint64_t inode_of(const std::string& p) { return fsx::file_ident(p).value().inode; }

TEST(RewriteLedger, LeavesALedgerThatWouldNotShrink) {
  MemDir m;
  EXPECT_EQ(rewrite_ledger(m.mem_dir), 0);  // no ledger
  const char* cases[] = {
      // Never compacted, one line per tid: each line would gain a step.
      "{\"ev\": \"command\", \"at\": \"2025\", \"tool\": \"Bash\", \"ok\": true, \"tid\": \"a\"}\n",
      // Compacted before.
      ("{\"ev\": \"command\", \"at\": \"2025\", \"tool\": \"Bash\", \"ok\": true, \"tid\": \"a\", "
       "\"step\": 0}\n"),
      // Nothing readable.
      "{broken\n[1]\n{\"tid\": \"\"}\n",
  };
  for (const char* data : cases) {
    testing::write_all(m.path, data);
    uint64_t ino = inode_of(m.path);
    EXPECT_EQ(rewrite_ledger(m.mem_dir), 0) << data;
    EXPECT_EQ(testing::read_all(m.path), data);
    EXPECT_EQ(inode_of(m.path), ino);
  }
}

TEST(RewriteLedger, KeepsOneLinePerEventWithItsStep) {
  MemDir m;
  const std::string before = ledger_line("b", "2025-01-01T00:00:02", nullptr) + "{junk\n" +
                             ledger_line("a", "2025-01-01T00:00:01", nullptr) +
                             ledger_line("b", "2025-01-01T00:00:02", true) + "\n" +
                             // What a killed append leaves: nobody will finish it.
                             R"({"ev": "command", "at": "2025-01)";
  testing::write_all(m.path, before);
  auto view_before = parsed_ledger(m.path);
  const std::string after =
      R"({"ev": "command", "at": "2025-01-01T00:00:01", "tool": "Bash", "ok": null, "tid": "a", "step": 0})"
      "\n"
      R"({"ev": "command", "at": "2025-01-01T00:00:02", "tool": "Bash", "ok": true, "tid": "b", "step": 1})"
      "\n";
  EXPECT_EQ(rewrite_ledger(m.mem_dir), static_cast<int64_t>(before.size() - after.size()));
  EXPECT_EQ(testing::read_all(m.path), after);
  EXPECT_EQ(m.files(), std::vector<std::string>{"ledger.jsonl"});
  // The next read is a full parse with the same records and steps.
  auto view_after = parsed_ledger(m.path);
  EXPECT_NE(view_after, view_before);
  ASSERT_EQ(view_after->all.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(view_after->all[i]->json(), view_before->all[i]->json());
  EXPECT_EQ(rewrite_ledger(m.mem_dir), 0);
}

// Eight threads append (each event first without, then with its outcome) while another
// compacts: no line is lost, torn or doubled.
TEST(RewriteLedger, ConcurrentAppendsSurviveCompaction) {
  MemDir m;
  constexpr int kThreads = 8;
  constexpr int kEvents = 60;
  std::atomic<int> running{kThreads};
  std::atomic<int64_t> saved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(ingest_raw(m.mem_dir, call(id)), 1);
        EXPECT_EQ(ingest_raw(m.mem_dir, call(id) + tool_result(id)), 1);
      }
      --running;
    });
  }
  std::thread compactor([&] {
    while (running > 0) saved += rewrite_ledger(m.mem_dir);
  });
  for (auto& th : threads) th.join();
  compactor.join();
  saved += rewrite_ledger(m.mem_dir);
  EXPECT_GT(saved.load(), 0);

  const auto lines = lines_of(testing::read_all(m.path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  std::set<std::string> tids;
  for (const std::string& line : lines) {
    auto rec = json::loads(line);
    ASSERT_TRUE(rec && rec->is_object()) << line;
    EXPECT_TRUE(tids.insert(json::get_str(*rec, "tid")).second) << line;
    EXPECT_EQ((*rec)["ok"], true) << line;
  }
  EXPECT_EQ(m.files(), std::vector<std::string>{"ledger.jsonl"});
}

constexpr const char* kRoleEnv = "OSTREL_TEST_LEDGER_ROLE";
constexpr const char* kRoleDirEnv = "OSTREL_TEST_LEDGER_DIR";
constexpr int kProcEvents = 250;

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Run by LedgerProcesses.AppendersAndACompactorLoseNothing as each of its children.
// "w<n>": appends kProcEvents events, each first without and then with its outcome.
// "compact": compacts until the file "stop" appears, then once more, and says how
// many compactions changed the file.
TEST(LedgerProcesses, Child) {
  auto role = env::get(kRoleEnv);
  auto mem_dir = env::get(kRoleDirEnv);
  if (!role || !mem_dir) GTEST_SKIP() << "runs only as a child of the ledger process test";
  if (*role == "compact") {
    const std::string stop = pathx::join(*mem_dir, "stop");
    int changed = 0;
    for (bool last = false; !last;) {
      last = pathx::exists(stop);
      changed += rewrite_ledger(*mem_dir) > 0;
    }
    std::printf("compactions %d\n", changed);
    return;
  }
  KnownMap known;
  for (int i = 0; i < kProcEvents; ++i) {
    const std::string id = *role + "-" + std::to_string(i);
    ASSERT_EQ(ingest_raw(*mem_dir, call(id), false, &known), 1);
    ASSERT_EQ(ingest_raw(*mem_dir, call(id) + tool_result(id), false, &known), 1);
  }
}

// Writer processes append to one ledger while another process compacts it, in several
// rounds: afterwards every event is there once, with its outcome.
TEST(LedgerProcesses, AppendersAndACompactorLoseNothing) {
  MemDir m;
  const std::string exe = self_exe();
  ASSERT_FALSE(exe.empty());
  constexpr int kWriters = 4, kRounds = 3;
  auto spawn = [&](const std::string& role) {
    proc::Options opts;
    opts.out = proc::Stream::kPipe;
    opts.env_set = {{kRoleEnv, role}, {kRoleDirEnv, m.mem_dir}};
    return proc::Child::spawn({exe, "--gtest_filter=LedgerProcesses.Child"}, opts);
  };
  for (int round = 0; round < kRounds; ++round) {
    proc::Child compactor = spawn("compact");
    std::vector<proc::Child> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(spawn("r" + std::to_string(round) + "w" + std::to_string(w)));
    }
    for (proc::Child& w : writers) EXPECT_EQ(w.wait(300), 0) << "round " << round;
    testing::write_all(pathx::join(m.mem_dir, "stop"), "");
    EXPECT_EQ(compactor.wait(300), 0) << "round " << round;
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(compactor.stdout_fd(), buf, sizeof buf)) > 0;) said.append(buf, n);
    int changed = 0;
    size_t at = said.find("compactions ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(std::sscanf(said.c_str() + at, "compactions %d", &changed), 1);
    EXPECT_GE(changed, 1) << "round " << round;
    fsx::remove_file(pathx::join(m.mem_dir, "stop"));
  }

  auto view = parsed_ledger(m.path);
  EXPECT_EQ(view->all.size(), static_cast<size_t>(kRounds * kWriters * kProcEvents));
  size_t with_outcome = 0;
  for (const Record* rec : view->all) with_outcome += rec->json()["ok"] == true;
  EXPECT_EQ(with_outcome, view->all.size());
  rewrite_ledger(m.mem_dir);
  EXPECT_EQ(lines_of(testing::read_all(m.path)).size(), view->all.size());
}

constexpr int kCrashEvents = 20000;
constexpr const char* kCrashDirEnv = "OSTREL_TEST_COMPACT_CRASH_DIR";

std::string crash_events() {
  std::string data;
  for (int i = 0; i < kCrashEvents; ++i) {
    data += ledger_line("e" + std::to_string(i), "2025-01-01T00:00:00");
  }
  return data;
}

// Run by CompactionCrash.KilledCompactionLeavesAWholeLedger as its child: grows the
// ledger and compacts it until killed, saying "x" before each compaction.
TEST(CompactionCrash, ChildLoop) {
  auto mem_dir = env::get(kCrashDirEnv);
  if (!mem_dir) GTEST_SKIP() << "runs only as the child of the crash test";
  const std::string dup = crash_events();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(LEDGER_WRITE_LOCK);
      fsx::append_lines(ledger_path(*mem_dir), dup);
    }
    ASSERT_EQ(::write(1, "x\n", 2), 2);
    rewrite_ledger(*mem_dir);
  }
}

// Reads from fd until `count` lines "x" arrived (the test framework writes its own
// lines too); false on time-out or end of stream.
bool await_marks(int fd, int count, int timeout_ms) {
  int seen = 0;
  std::string line;
  char buf[256];
  while (seen < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      seen += line == "x";
      line.clear();
    }
  }
  return true;
}

// The child is killed somewhere in its loop of appends and compactions. Wherever the
// kill lands the reader must find every event: a killed compaction leaves the old or
// the new ledger whole, never a mix, and a killed append leaves at most one torn line,
// which the reader skips and the next append does not glue to. The delays below only
// spread the kills over a compaction's parse, write, sync and rename; no check relies
// on where a kill lands.
TEST(CompactionCrash, KilledCompactionLeavesAWholeLedger) {
  MemDir m;
  const std::string exe = self_exe();
  ASSERT_FALSE(exe.empty());
  double span_sec;
  {
    MemDir probe;
    testing::write_all(probe.path, crash_events() + crash_events());
    const double t0 = timeutil::monotonic();
    EXPECT_GT(rewrite_ledger(probe.mem_dir), 0);
    span_sec = timeutil::monotonic() - t0;
  }
  // A torn line to begin with, as a killed append leaves it.
  testing::write_all(m.path, crash_events() + R"({"ev": "command", "at": "2025-01)");
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    proc::Options opts;
    opts.out = proc::Stream::kPipe;
    opts.env_set = {{kCrashDirEnv, m.mem_dir}};
    proc::Child child = proc::Child::spawn({exe, "--gtest_filter=CompactionCrash.ChildLoop"}, opts);
    ASSERT_TRUE(await_marks(child.stdout_fd(), 1 + round % 2, 120000)) << "round " << round;
    const double delay = span_sec * (round - 1) / (kRounds - 1);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    child.kill();
    ASSERT_TRUE(child.wait(30).has_value());

    int torn = 0;
    for (const std::string& line : lines_of(testing::read_all(m.path))) {
      auto rec = json::loads(line);
      torn += !(rec && rec->is_object());
    }
    EXPECT_LE(torn, round + 1) << "round " << round;
    EXPECT_EQ(parsed_ledger(m.path)->all.size(), static_cast<size_t>(kCrashEvents))
        << "round " << round;
  }
  // Compaction still works afterwards, leaves one line per event and sweeps the
  // temporaries of the killed children.
  rewrite_ledger(m.mem_dir);
  EXPECT_EQ(lines_of(testing::read_all(m.path)).size(), static_cast<size_t>(kCrashEvents));
  EXPECT_EQ(m.files(), std::vector<std::string>{"ledger.jsonl"});
}

// ---- Transcript files ----------------------------------------------------------------

TEST(IngestFile, PiecesOf400LinesShareTheKnownMapAndPendingCalls) {
  MemDir m;
  std::string transcript;
  for (int i = 0; i < 1000; ++i) {
    if (i == 399) {
      transcript += call("split");
    } else if (i == 400) {
      transcript += tool_result("split");
    } else {
      transcript += call("c" + std::to_string(i));
    }
  }
  const std::string tpath = m.dir.file("t.jsonl");
  testing::write_all(tpath, transcript);
  EXPECT_EQ(ingest_file(m.mem_dir, tpath), 1000);
  // The call ended the first piece, its result began the second.
  int split_lines = 0;
  for (const std::string& line : lines_of(testing::read_all(m.path))) {
    split_lines += text::contains(line, "\"split\"");
  }
  EXPECT_EQ(split_lines, 2);
  auto v = parsed_ledger(m.path);
  EXPECT_EQ(v->all.size(), 999u);
  for (const Record* r : v->all) {
    if (r->json()["tid"] == "split") {
      EXPECT_EQ(r->json()["ok"], true);
    }
  }
  EXPECT_EQ(ingest_file(m.mem_dir, tpath), 0);
}

TEST(IngestFile, LineEndingsInvalidBytesAndMissingFiles) {
  MemDir m;
  EXPECT_EQ(ingest_file(m.mem_dir, m.dir.file("missing.jsonl")), 0);
  testing::write_all(m.dir.file("empty.jsonl"), "");
  EXPECT_EQ(ingest_file(m.mem_dir, m.dir.file("empty.jsonl")), 0);
  EXPECT_FALSE(pathx::exists(m.path));

  // The fixture holds "\r\n", invalid UTF-8 and U+2028 inside a command.
  const std::string root = m.dir.path() + "/ws";
  std::string raw = testing::read_all(testing::fixture_path("ledger/transcript.jsonl"));
  raw = text::replace(text::replace(raw, "@ROOT@", root), "@HOME@", pathx::expanduser("~"));
  testing::write_all(m.dir.file("t.jsonl"), raw);
  EXPECT_EQ(ingest_file(m.mem_dir, m.dir.file("t.jsonl")), 21);
  std::string expect;
  for (const std::string& line :
       lines_of(testing::read_all(testing::fixture_path("ledger/transcript.expected.jsonl")))) {
    Json rec = *json::loads(line);
    rec.erase("symbol");  // backfill reads no source file
    expect += json::dumps(rec) + "\n";
  }
  EXPECT_EQ(testing::read_all(m.path), expect);
}

TEST(IngestFile, CarriageReturnsSplitAcrossReadsEndOneLine) {
  MemDir m;
  // 401 lines ending in "\r\n", the call on line 400 and its result on line 401, and
  // one "\r\n" straddling the reader's 64 KiB chunks: an extra empty line would move
  // the call into the piece of its result.
  std::vector<std::string> lines;
  for (int i = 0; i < 401; ++i) {
    if (i == 399) {
      lines.push_back(call("split"));
    } else if (i == 400) {
      lines.push_back(tool_result("split"));
    } else {
      lines.push_back(call("c" + std::to_string(i)));
    }
    lines.back().pop_back();  // drop "\n"
  }
  size_t cr_of_line_100 = 0;
  for (int i = 0; i <= 100; ++i) cr_of_line_100 += lines[i].size() + 2;
  cr_of_line_100 -= 2;
  const size_t pad = 65535 - cr_of_line_100;
  lines[0] = call("c0" + std::string(pad, 'p'));
  lines[0].pop_back();
  std::string transcript;
  for (const auto& l : lines) transcript += l + "\r\n";
  ASSERT_EQ(transcript[65535], '\r');
  // A lone "\r" ends a line too.
  transcript += call("lone");
  transcript.back() = '\r';
  testing::write_all(m.dir.file("t.jsonl"), transcript);
  EXPECT_EQ(ingest_file(m.mem_dir, m.dir.file("t.jsonl")), 402);
}

}  // namespace
}  // namespace ostrel::eventbook
