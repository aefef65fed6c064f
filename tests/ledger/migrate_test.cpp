/*
 * Tests migrate_paths, which rewrites absolute workspace paths in a memory directory's stores into
 * relative "./" form and returns a JSON object of per-file counts. The fixture makes a workspace
 * root containing capitals under a temp directory and copies fixture files into its memory
 * directory after filling placeholders for the root, its casefolded form, the root without its
 * leading slash and the home directory. Results are compared with the filled "after" fixtures. A
 * count is the number of lines rewritten, 0 for a store left as is, or -1 for a cache file that
 * was deleted; the same JSON is written to .paths-migrated.
 */
#include "ledger/migrate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

namespace fs = std::filesystem;
using testing::fixture_path;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// A workspace whose root has capitals, with its memory directory inside.
class MigrateTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test can write into mem_ at once. Because root_ contains
  // capitals ("Work/App"), its casefolded value differs from it, letting fixtures hold a spelling
  // of the root that differs only by case.
  void SetUp() override {
    fs::create_directories(mem_);
    subs_ = {{"@ROOTCF@", text::casefold(root_)},
             {"@ROOTNOSLASH@", root_.substr(1)},
             {"@ROOT@", root_},
             {"@HOME@", pathx::expanduser("~")}};
  }

  // Applied to both the input fixtures and the expected outputs, so both name the same per-test
  // temp root.
  std::string fill(std::string s) const {
    for (const auto& [from, to] : subs_) s = text::replace(s, from, to);
    return s;
  }

  // Copies the fixture directory `which` into the memory directory.
  void install(const std::string& which) const {
    // Only the top-level entries of the fixture directory are copied, each under its own file
    // name.
    for (const auto& entry : fs::directory_iterator(fixture_path("ledger/migrate/" + which))) {
      write_all(mem_ + "/" + entry.path().filename().string(), fill(read_all(entry.path())));
    }
  }

  std::string expected(const std::string& name) const {
    return fill(read_all(fixture_path("ledger/migrate/after/" + name)));
  }

  // Declaration order matters: root_ and mem_ are built from tmp_ in their initializers, so tmp_
  // must be declared first.
  TempDir tmp_;
  std::string root_ = tmp_.file("Work/App");
  std::string mem_ = root_ + "/.ostrel/mem";
  std::vector<std::pair<std::string, std::string>> subs_;
};

TEST_F(MigrateTest, RewritesEveryStoreOfTheDirectory) {
  install("before");
  Json counts = migrate_paths(mem_);

  // Only files present in the directory appear, in a fixed order. The four -1 entries are caches
  // that were deleted after the entry logs changed.
  const std::string want_counts =
      R"({"ledger.jsonl": 2, "graph.jsonl": 2, "memory.jsonl": 1, "sessions.jsonl": 1, )"
      R"("memory.md": 1, "ledger-vec.jsonl": -1, "embeddings.f32": -1, "embeddings.ids": -1, )"
      R"("embeddings.meta.json": -1})";
  EXPECT_EQ(json::dumps(counts), want_counts);
  EXPECT_EQ(read_all(mem_ + "/.paths-migrated"), want_counts);
  // core.md has no count, yet it is still compared with its "after" fixture.
  for (const char* name :
       {"ledger.jsonl", "graph.jsonl", "memory.jsonl", "sessions.jsonl", "memory.md", "core.md"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_all(mem_ + "/" + name), expected(name));
  }
  for (const char* gone :
       {"ledger-vec.jsonl", "embeddings.f32", "embeddings.ids", "embeddings.meta.json"}) {
    EXPECT_FALSE(fs::exists(mem_ + "/" + gone)) << gone;
  }
  // No temporary file is left behind.
  size_t files = 0;
  // 7 = the five counted stores + core.md + .paths-migrated. Any temporary file left by a rewrite
  // would raise the total.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(mem_)) ++files;
  EXPECT_EQ(files, 7u);

  // The ledger reader sees the rewritten paths.
  auto view = parsed_ledger(ledger_path(mem_));
  ASSERT_FALSE(view->all.empty());
  EXPECT_EQ(view->all[0]->json()["path"], "./src/app.py");
}

TEST_F(MigrateTest, SecondPassChangesNothing) {
  install("before");
  migrate_paths(mem_);
  std::vector<std::string> before;
  for (const char* name : {"ledger.jsonl", "graph.jsonl", "memory.jsonl", "sessions.jsonl"}) {
    before.push_back(read_all(mem_ + "/" + name));
  }
  // The vector index was rebuilt in between; nothing else was.
  write_all(mem_ + "/ledger-vec.jsonl", "{}\n");
  Json counts = migrate_paths(mem_);
  EXPECT_EQ(json::dumps(counts),
            R"({"ledger.jsonl": 0, "graph.jsonl": 0, "memory.jsonl": 0, "sessions.jsonl": 0, )"
            R"("ledger-vec.jsonl": -1})");
  size_t i = 0;
  for (const char* name : {"ledger.jsonl", "graph.jsonl", "memory.jsonl", "sessions.jsonl"}) {
    EXPECT_EQ(read_all(mem_ + "/" + name), before[i++]) << name;
  }
  // The marker file is overwritten with the latest pass's counts.
  EXPECT_EQ(read_all(mem_ + "/.paths-migrated"), json::dumps(counts));
}

TEST_F(MigrateTest, UnchangedFilesAreNotTouched) {
  // Lines already in written form, blank lines included, stay byte-identical; an
  // unchanged entry log keeps the embedding cache.
  const std::string ledger =
      "{\"ev\": \"command\", \"at\": \"t\", \"tool\": \"Bash\", \"ok\": true, \"tid\": \"a\", "
      "\"cmd\": \"ls\"}\n\n   \n";
  write_all(mem_ + "/ledger.jsonl", ledger);
  write_all(mem_ + "/memory.jsonl", "{\"id\": \"m\", \"text\": \"plain\"}\n");
  write_all(mem_ + "/embeddings.ids", "m\n");
  write_all(mem_ + "/embeddings.f32", std::string(4, '\0'));
  Json counts = migrate_paths(mem_);
  // The embeddings files are absent from the counts: with memory.jsonl unchanged they are neither
  // deleted nor reported.
  EXPECT_EQ(json::dumps(counts), R"({"ledger.jsonl": 0, "memory.jsonl": 0})");
  EXPECT_EQ(read_all(mem_ + "/ledger.jsonl"), ledger);
  EXPECT_TRUE(fs::exists(mem_ + "/embeddings.ids"));
  EXPECT_TRUE(fs::exists(mem_ + "/embeddings.f32"));
}

// A line without a path to fix stays as written even where a rewrite would alter it
// (integers beyond 64 bits, other spacing, a repeated key), and does not count.
TEST_F(MigrateTest, LinesWithoutPathChangesKeepTheirBytes) {
  // A 30-digit integer, compact spacing and a duplicate "text" key would all change if the line
  // were parsed and dumped again, so the bytes show the line was left alone.
  const std::string kept =
      "{\"id\": \"m\", \"text\": \"plain\", \"n\": 123456789012345678901234567890}\n"
      "{\"id\":\"k\",\"text\":\"tight\",\"text\":\"twice\"}\n";
  const std::string moved = "{\"id\": \"p\", \"text\": \"at " + root_ + "/a\"}\n";
  write_all(mem_ + "/memory.jsonl", kept);
  write_all(mem_ + "/embeddings.ids", "m\n");
  EXPECT_EQ(json::dumps(migrate_paths(mem_)), R"({"memory.jsonl": 0})");
  EXPECT_EQ(read_all(mem_ + "/memory.jsonl"), kept);
  EXPECT_TRUE(fs::exists(mem_ + "/embeddings.ids"));

  write_all(mem_ + "/memory.jsonl", kept + moved);
  // One path-bearing line makes memory.jsonl count 1 and drops embeddings.ids (-1), while the two
  // earlier lines still keep their exact bytes.
  EXPECT_EQ(json::dumps(migrate_paths(mem_)), R"({"memory.jsonl": 1, "embeddings.ids": -1})");
  EXPECT_EQ(read_all(mem_ + "/memory.jsonl"), kept + "{\"id\": \"p\", \"text\": \"at ./a\"}\n");
}

TEST_F(MigrateTest, DamagedLinesAndTextsAreKeptVerbatim) {
  // The byte 0xff makes this string invalid UTF-8. The line before it is an array, not an object,
  // though it holds the root.
  const std::string bad_line = "{\"src\": \"" + root_ + "/x\xff\", \"dst\": \"y\", \"rel\": \"r\"}";
  write_all(mem_ + "/graph.jsonl", "[\"" + root_ + "\"]\n" + bad_line + "\n" + "{\"src\": \"" +
                                       root_ + "/z\", \"dst\": \"y\", \"rel\": \"r\"}\n");
  const std::string bad_md = "see " + root_ + "/x \xfe\n";
  write_all(mem_ + "/memory.md", bad_md);
  Json counts = migrate_paths(mem_);
  // Only the valid third graph line is rewritten. memory.md, with an invalid byte 0xfe, is left
  // out of the counts entirely.
  EXPECT_EQ(json::dumps(counts), R"({"graph.jsonl": 1})");
  EXPECT_EQ(read_all(mem_ + "/graph.jsonl"),
            "[\"" + root_ + "\"]\n" + bad_line + "\n" +
                "{\"src\": \"./z\", \"dst\": \"y\", \"rel\": \"r\"}\n");
  EXPECT_EQ(read_all(mem_ + "/memory.md"), bad_md);
}

TEST_F(MigrateTest, RootGivenOrDerived) {
  // A directory outside any workspace: only an explicit root is rewritten.
  std::string other = tmp_.file("elsewhere");
  fs::create_directories(other);
  const std::string line = "{\"session\": \"s\", \"path\": \"" + root_ + "/t.jsonl\"}\n";
  write_all(other + "/sessions.jsonl", line);
  // "elsewhere" is not a memory directory inside a workspace, so no root is derived and the line
  // stays; passing root_ explicitly rewrites it.
  EXPECT_EQ(json::dumps(migrate_paths(other)), R"({"sessions.jsonl": 0})");
  EXPECT_EQ(json::dumps(migrate_paths(other, root_)), R"({"sessions.jsonl": 1})");
  EXPECT_EQ(read_all(other + "/sessions.jsonl"), "{\"session\": \"s\", \"path\": \"./t.jsonl\"}\n");
}

TEST_F(MigrateTest, EmptyOrMissingDirectory) {
  // An existing but empty directory still gets a marker holding "{}". A missing directory also
  // returns "{}".
  EXPECT_EQ(json::dumps(migrate_paths(mem_)), "{}");
  EXPECT_EQ(read_all(mem_ + "/.paths-migrated"), "{}");
  EXPECT_EQ(json::dumps(migrate_paths(tmp_.file("missing/.ostrel/m"))), "{}");
}

}  // namespace
}  // namespace ostrel::eventbook
