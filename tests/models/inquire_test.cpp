/*
 * Tests how the ask reader model is picked, found and downloaded. The tests cover the tier chosen
 * from total memory, the order in which existing GGUF files are searched under the
 * environment-configured folders, ensure_reader returning a found file without any hub request,
 * and its download path against a local hub server whose reply varies per case. SetUp points HOME
 * and OSTREL_MEMORY_MODELS into a temp dir and clears both overrides, so no reader exists at the
 * start of a test. tier_path and start_line derive the expected request path and first log line
 * from the same tier pick on this host, so the assertions hold whatever the machine's memory.
 */
#include "models/inquire.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "models/stub_harness.hpp"
#include "realms/realms.hpp"
#include "support/hub_fixture.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::inquire {
namespace {

using ostrel::testing::HubServer;
using ostrel::testing::LogSink;
using ostrel::testing::model_bytes;
using ostrel::testing::read_all;
using ostrel::testing::Route;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

// 2^30 bytes; the tier cases sit exactly on each threshold and one byte below it.
constexpr int64_t kGiB = 1073741824;

class InquireTest : public ::testing::Test {
 protected:
  // env_ restores every variable when the fixture is destroyed; clearing the two overrides keeps
  // the caller's shell from steering the search.
  void SetUp() override {
    env_.set("HOME", tmp_.file("home"));
    env_.set("OSTREL_MEMORY_MODELS", tmp_.file("models"));
    env_.unset("OSTREL_MODELS_ROOT");
    env_.unset("OSTREL_READER_GGUF");
  }
  // Cleared after each test so a later test never reaches a hub server that this test's scope has
  // already destroyed.
  void TearDown() override { weightpull::testing::override_hub(std::nullopt); }

  // Parent folders are made first so a file can be placed at any depth; the one-byte content is
  // enough because only the file's presence matters to the search.
  void touch(const std::string& rel) {
    fsx::make_dirs(pathx::dirname(tmp_.file(rel)));
    write_all(tmp_.file(rel), "x");
  }
  // Where a download lands; the download tests also check its ".part" sibling.
  std::string dest() const { return tmp_.file("models") + "/reader/model.gguf"; }
  // The address path and start message of the tier this machine gets.
  static std::string tier_path() {
    const std::string name = pick_reader_tier(total_ram_bytes()).name;
    // Cuts the name at its last "-Q"; for example "A-8B-Q4_K_M" gives the folder "A-8B-GGUF" and
    // the file "A-8B-Q4_K_M.gguf".
    return "/Qwen/" + name.substr(0, name.rfind("-Q")) + "-GGUF/resolve/main/" + name + ".gguf";
  }
  static std::string start_line() {
    // sizes.at throws for a tier missing from this map, so a new tier fails here instead of
    // producing a wrong expected line.
    const std::map<std::string, std::string> sizes = {
        {"Qwen3-32B-Q4_K_M", "20.0"}, {"Qwen3-8B-Q4_K_M", "5.0"}, {"Qwen3-4B-Q4_K_M", "2.5"}};
    const std::string name = pick_reader_tier(total_ram_bytes()).name;
    return "ostrel-memory: downloading ask reader (" + name + ", ~" + sizes.at(name) +
           " GB, one-time)...\n";
  }

  TempDir tmp_;
  ScopedEnv env_;
  LogSink log_;
};

// 48 GiB and up picks the largest tier, [24, 48) GiB the middle one, and anything lower, including
// 0 and negative values, the smallest.
TEST_F(InquireTest, TierByTotalMemory) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {48 * kGiB, "Qwen3-32B-Q4_K_M"}, {48 * kGiB - 1, "Qwen3-8B-Q4_K_M"},
      {24 * kGiB, "Qwen3-8B-Q4_K_M"},  {24 * kGiB - 1, "Qwen3-4B-Q4_K_M"},
      {0, "Qwen3-4B-Q4_K_M"},          {-5, "Qwen3-4B-Q4_K_M"},
  };
  for (const auto& [ram, name] : cases) EXPECT_EQ(pick_reader_tier(ram).name, name) << ram;
  EXPECT_GT(total_ram_bytes(), 0);
}

// The cases fix the search order: a set OSTREL_READER_GGUF is returned without checking;
// OSTREL_MODELS_ROOT is searched before the models folder; "reader" is searched before "reader32";
// within a folder model.gguf comes first, then the first name by byte order that ends in
// lower-case ".gguf"; a plain file named reader is passed over.
TEST_F(InquireTest, ReaderSearch) {
  struct Case {
    const char* name;
    std::vector<std::string> files;   // created, relative to the temp dir
    std::optional<std::string> root;  // OSTREL_MODELS_ROOT, relative
    std::optional<std::string> reader_env;
    std::string want;  // relative; "" for none
  };
  const std::vector<Case> cases = {
      {"override returned unchecked",
       {},
       std::nullopt,
       "/no/such/reader.gguf",
       "/no/such/reader.gguf"},
      {"nothing anywhere", {}, std::nullopt, std::nullopt, ""},
      {"model.gguf first",
       {"models/reader/a.gguf", "models/reader/model.gguf"},
       std::nullopt,
       std::nullopt,
       "models/reader/model.gguf"},
      {"first gguf by name, case-sensitive",
       {"models/reader/b.gguf", "models/reader/a.gguf", "models/reader/0.GGUF"},
       std::nullopt,
       std::nullopt,
       "models/reader/a.gguf"},
      {"upper-case ending never counts", {"models/reader/x.GGUF"}, std::nullopt, std::nullopt, ""},
      {"reader before reader32",
       {"models/reader32/model.gguf", "models/reader/z.gguf"},
       std::nullopt,
       std::nullopt,
       "models/reader/z.gguf"},
      {"roots before folders",
       {"alt/reader32/m.gguf", "models/reader/model.gguf"},
       "alt",
       std::nullopt,
       "alt/reader32/m.gguf"},
      {"a file where the folder should be",
       {"models/reader", "models/reader32/q.gguf"},
       std::nullopt,
       std::nullopt,
       "models/reader32/q.gguf"},
      {"empty root override is unset",
       {"models/reader/model.gguf"},
       "",
       std::nullopt,
       "models/reader/model.gguf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own dir and env, which are restored at the end of the iteration.
    TempDir dir;
    ScopedEnv env;
    env.set("OSTREL_MEMORY_MODELS", dir.file("models"));
    // An empty root is set as "" instead of being joined to the dir, so the case really tests the
    // empty value.
    if (c.root) env.set("OSTREL_MODELS_ROOT", c.root->empty() ? "" : dir.file(*c.root));
    if (c.reader_env) env.set("OSTREL_READER_GGUF", *c.reader_env);
    for (const std::string& f : c.files) {
      fsx::make_dirs(pathx::dirname(dir.file(f)));
      write_all(dir.file(f), "x");
    }
    // Absolute wants (the override case) and "" are compared as they are; relative wants are
    // joined to this case's dir.
    std::string want = c.want.empty() || pathx::isabs(c.want) ? c.want : dir.file(c.want);
    EXPECT_EQ(reader_gguf(), want);
  }
}

// The override is returned even though that file is missing; then a file under reader32 is found.
// Because the hub is installed, any download attempt would show up in total_requests.
TEST_F(InquireTest, FoundReaderIsReturnedWithoutNetwork) {
  HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
  weightpull::testing::override_hub(weightpull::testing::Hub{hub.base(), ""});
  env_.set("OSTREL_READER_GGUF", tmp_.file("missing.gguf"));
  EXPECT_EQ(ensure_reader(log_.callback()), tmp_.file("missing.gguf"));
  env_.unset("OSTREL_READER_GGUF");
  touch("models/reader32/tiny.gguf");
  EXPECT_EQ(ensure_reader(log_.callback()), tmp_.file("models/reader32/tiny.gguf"));
  EXPECT_EQ(hub.total_requests(), 0);
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(InquireTest, DownloadKeepsOnlyACompleteGgufModel) {
  // A 1,200,000-byte body beginning with "GGUF"; it is the only body the cases expect to be kept.
  const std::string good = model_bytes(1200000, "GGUF\x03");
  struct Case {
    const char* name;
    HubServer::Scheme scheme;
    Route route;
    // For example "FAILED: *" only requires the line to start with "FAILED: ", because the message
    // for a cut transfer is not fixed.
    std::vector<std::string> tail;  // log lines after the start line; "*" ends a prefix
  };
  const std::vector<Case> cases = {
      {"kept", HubServer::Scheme::kHttp, Route::body_of(good), {"ostrel-memory: reader ready.\n"}},
      {"kept over https",
       HubServer::Scheme::kHttps,
       Route::body_of(good),
       {"ostrel-memory: reader ready.\n"}},
      {"not a model",
       HubServer::Scheme::kHttp,
       Route::body_of(model_bytes(1200000, "<html>")),
       {"ostrel-memory: reader download FAILED: not a GGUF model file\n"}},
      {"one million bytes",
       HubServer::Scheme::kHttp,
       Route::body_of(model_bytes(1000000)),
       {"ostrel-memory: reader 0 MB...\n",
        "ostrel-memory: reader download FAILED: only 1000000 bytes\n"}},
      {"not found",
       HubServer::Scheme::kHttp,
       Route::body_of("gone", 404),
       {"ostrel-memory: reader download FAILED: HTTP Error 404\n"}},
      {"cut short",
       HubServer::Scheme::kHttp,
       Route::cut(good, 1100000),
       {"ostrel-memory: reader download FAILED: *"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dest().c_str());
    HubServer hub(c.scheme, tmp_.path());
    hub.route(tier_path(), c.route);
    // Passing ca_file lets the https case trust the local server's certificate.
    weightpull::testing::override_hub(weightpull::testing::Hub{hub.base(), hub.ca_file()});

    const std::string got = ensure_reader(log_.callback());

    // Success is read off the expected last line, so every other case expects an empty result.
    const bool kept = c.tail.back() == "ostrel-memory: reader ready.\n";
    EXPECT_EQ(got, kept ? dest() : "");
    EXPECT_EQ(hub.requests(tier_path()), 1);
    std::vector<std::string> lines = log_.take();
    // The extra line is the start line, which every case logs first.
    ASSERT_EQ(lines.size(), c.tail.size() + 1);
    EXPECT_EQ(lines[0], start_line());
    for (size_t i = 0; i < c.tail.size(); ++i) {
      const std::string& want = c.tail[i];
      if (want.back() == '*') {
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(lines[i + 1].rfind(want.substr(0, want.size() - 1), 0), 0u) << lines[i + 1];
      } else {
        EXPECT_EQ(lines[i + 1], want);
      }
    }
    // No partial file may remain, whether the download succeeds or fails.
    EXPECT_FALSE(pathx::exists(dest() + ".part"));
    if (kept) {
      EXPECT_TRUE(read_all(dest()) == good);
      // Once downloaded, the plain search finds the file at dest.
      EXPECT_EQ(reader_gguf(), dest());
    } else {
      EXPECT_FALSE(pathx::exists(dest()));
      // A later call starts again from the first byte.
      EXPECT_EQ(ensure_reader(log_.callback()), "");
      EXPECT_EQ(hub.requests(tier_path()), 2);
      // Drains the second call's log so the next case starts with an empty sink.
      log_.take();
    }
  }
}

// OSTREL_MEMORY_MODELS names a regular file, so the reader folder cannot be made; the error must
// propagate as std::system_error before any log line is written.
TEST_F(InquireTest, ReaderFolderThatCannotBeMadeIsRaised) {
  write_all(tmp_.file("blocker"), "file");
  env_.set("OSTREL_MEMORY_MODELS", tmp_.file("blocker"));
  weightpull::testing::override_hub(weightpull::testing::Hub{"http://127.0.0.1:9", ""});
  EXPECT_THROW(ensure_reader(log_.callback()), std::system_error);
  EXPECT_TRUE(log_.take().empty());
}

}  // namespace
}  // namespace ostrel::inquire
