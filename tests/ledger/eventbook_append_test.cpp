// Ledger append: what is new, the known map, file creation and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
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

struct Ledger : testutil::MemDir {
  std::string content() const { return pathx::exists(path) ? testing::read_all(path) : ""; }
};

TEST(IngestRaw, NothingToWriteCreatesNothing) {
  Ledger l;
  EXPECT_EQ(ingest_raw(l.mem_dir, ""), 0);
  EXPECT_EQ(ingest_raw(l.mem_dir, "user: hi\nassistant: hello\n"), 0);
  EXPECT_EQ(ingest_raw(l.mem_dir, tool_result("a")), 0);
  EXPECT_FALSE(pathx::exists(l.mem_dir));
}

TEST(IngestRaw, WritesOnlyWhatTheLedgerLacks) {
  Ledger l;
  // Call without outcome, then the same call with its result, then again.
  EXPECT_EQ(ingest_raw(l.mem_dir, call("a")), 1);
  EXPECT_EQ(ingest_raw(l.mem_dir, call("a") + tool_result("a")), 1);
  EXPECT_EQ(ingest_raw(l.mem_dir, call("a") + tool_result("a")), 0);
  // A known outcome is never written again, whatever the new one.
  EXPECT_EQ(ingest_raw(l.mem_dir, call("a") + tool_result("a", true)), 0);
  // A result alone adds nothing.
  EXPECT_EQ(ingest_raw(l.mem_dir, tool_result("a", true)), 0);
  auto lines = lines_of(l.content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::loads(lines[0])->at("ok"), nullptr);
  EXPECT_EQ(json::loads(lines[1])->at("ok"), true);
  // The result counts lines: one id twice, first without and then with an outcome.
  EXPECT_EQ(ingest_raw(l.mem_dir, call("b", "x") + call("b", "y") + tool_result("b")), 2);
}

TEST(IngestRaw, CreatesTheDirectoryEvenWhenNothingIsNewAndTheFileWith0644) {
  Ledger l;
  KnownMap known = {{"a", true}};
  EXPECT_EQ(ingest_raw(l.mem_dir, call("a") + tool_result("a"), false, &known), 0);
  EXPECT_TRUE(pathx::isdir(l.mem_dir));
  EXPECT_FALSE(pathx::exists(l.path));
  mode_t old_mask = ::umask(022);
  EXPECT_EQ(ingest_raw(l.mem_dir, call("b")), 1);
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(l.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(IngestRaw, AGivenKnownMapIsUsedInsteadOfTheLedgerAndReceivesTheWrittenTids) {
  Ledger l;
  fsx::make_dirs(l.mem_dir);
  testing::write_all(l.path, ledger_line("a", "2025", true));
  KnownMap known = {{"c", std::nullopt}};
  EXPECT_EQ(
      ingest_raw(l.mem_dir, call("a") + tool_result("a") + call("b") + call("c"), true, &known), 2);
  EXPECT_EQ(known.size(), 3u);
  EXPECT_EQ(known.at("a"), true);
  EXPECT_EQ(known.at("b"), std::nullopt);
  EXPECT_EQ(known.at("c"), std::nullopt);
}

TEST(IngestRaw, AFailedWriteLeavesTheKnownMapAsItWas) {
  Ledger l;
  fsx::make_dirs(l.path);  // a directory where the ledger should be
  KnownMap known;
  EXPECT_EQ(ingest_raw(l.mem_dir, call("a") + tool_result("a"), true, &known), 0);
  EXPECT_TRUE(known.empty());
}

TEST(IngestRaw, AnAppendAfterATornLastLineIsKept) {
  Ledger l;
  fsx::make_dirs(l.mem_dir);
  // A writer died half-way through its line.
  testing::write_all(l.path, ledger_line("a", "2025") + R"({"ev": "command", "at": "20)");
  EXPECT_EQ(ingest_raw(l.mem_dir, call("b")), 1);
  auto view = parsed_ledger(l.path);
  ASSERT_EQ(view->all.size(), 2u);
  EXPECT_EQ(view->all[1]->json()["tid"], "b");
}

TEST(KnownTids, ReadsOnlyTheTailOfTheLedger) {
  Ledger l;
  fsx::make_dirs(l.mem_dir);
  std::string data = ledger_line("old", "2025", true);
  const std::string filler = ledger_line("f", "2025", true);
  while (data.size() < static_cast<size_t>(LEDGER_TAIL_CAP) + 1000) data += filler;
  data += ledger_line("new", "2025", nullptr);
  data += "{not json\n[1]\n{\"tid\": \"\"}\n";
  testing::write_all(l.path, data);
  KnownMap known = known_tids(l.path);
  EXPECT_EQ(known.count("old"), 0u);
  EXPECT_EQ(known.at("f"), true);
  EXPECT_EQ(known.at("new"), std::nullopt);
  EXPECT_EQ(known.size(), 2u);
  // An event whose line left the tail is written again.
  EXPECT_EQ(ingest_raw(l.mem_dir, call("old") + tool_result("old")), 1);
  EXPECT_TRUE(known_tids(l.dir.file("missing")).empty());
}

}  // namespace
}  // namespace ostrel::eventbook
