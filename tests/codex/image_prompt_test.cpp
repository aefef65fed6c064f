// A Codex prompt with an image attached, as the real host wrote it (`codex exec -i`;
// tests/fixtures/hosts/records, made by scripts/host-fixtures/host-records): the typed
// words inside the host's image wrapper (its opener, which names the file's path, the
// image, its closer) in the response item, and alone in the completed item. Captured
// live (the notify command as Codex runs it) and in a backfill, against a real memory
// server with the stand-in models: the words reach the extractor once, the wrapper and
// the path never.
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "hooks/hook_harness.hpp"

namespace ostrel::hostlinks {
namespace {

using hooks::testing::call;
using hooks::testing::LiveServer;
using std::string;

const string kTyped =
    "The build fails with the error in this screenshot; the build server is orion-7.";
const string kClosing = "assistant: Created calc.py, which prints the sum";

class ImagePromptTest : public ::testing::Test {
 protected:
  // One server for the suite; each test has a project and a rollout of its own.
  static void SetUpTestSuite() {
    tmp_ = new ostrel::testing::TempDir();
    server_ = new LiveServer(data(), {{"HOME", home()}, {"OSTREL_STUB_LOG", stub_log()}});
    ASSERT_TRUE(server_->warm());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
  }
  static string data() { return tmp_->file("data"); }
  static string home() { return tmp_->file("home"); }
  static string stub_log() { return tmp_->file("stub.log"); }

  void SetUp() override {
    const string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = tmp_->file("ws-" + name);
    fsx::make_dirs(root_);
    const string dir = pathx::join({home(), ".codex", "sessions", "2026", "12", "16"});
    fsx::make_dirs(dir);
    path_ = pathx::join(dir, "rollout-" + name + ".jsonl");
    log_from_ = ostrel::testing::read_log(stub_log()).size();
    string raw = ostrel::testing::read_all(
        ostrel::testing::fixture_path("hosts/records/rollout-codex-image.jsonl"));
    raw = text::replace(text::replace(raw, "@BASE@/proj", root_), "@BASE@/home", home());
    ASSERT_TRUE(text::contains(raw, R"("type":"input_image")")) << "fixture";
    ASSERT_TRUE(text::contains(raw, R"({"type":"input_text","text":"</image>"})")) << "fixture";
    ostrel::testing::write_all(path_, raw);
  }

  std::vector<string> windows() const {
    return ostrel::testing::extraction_windows(stub_log(), log_from_);
  }

  // Whether the turn's last line reached the extractor within 60 s.
  bool turn_sent() const {
    return ostrel::testing::wait_until(
        [&] {
          for (const string& w : windows()) {
            if (text::contains(w, kClosing)) return true;
          }
          return false;
        },
        60);
  }

  // The typed words once, as the user's, and nothing of the wrapper or the image.
  void expect_words_once(const string& when) const {
    const std::vector<string> seen = windows();
    size_t n = 0;
    size_t as_user = 0;
    for (const string& w : seen) {
      n += text::count(w, kTyped);
      as_user += text::count(w, "user: " + kTyped);
      for (const char* host : {"<image", "</image>", "shot.png", "[Image #1]", "base64"}) {
        EXPECT_FALSE(text::contains(w, host)) << when << ": " << host << "\n" << w;
      }
    }
    EXPECT_EQ(n, 1u) << when << "\n" << json::dumps(Json(seen));
    EXPECT_EQ(as_user, 1u) << when;
  }

  static inline ostrel::testing::TempDir* tmp_ = nullptr;
  static inline LiveServer* server_ = nullptr;
  string root_;
  string path_;
  size_t log_from_ = 0;  // the stand-in's log before this test
};

TEST_F(ImagePromptTest, LiveCaptureSendsTheTypedWordsOnceWithoutTheHostsImageWrapper) {
  proc::Options o;
  o.out = proc::Stream::kNull;
  o.err = proc::Stream::kPipe;
  o.cwd = root_;
  o.env_unset = hooks::testing::kHookVars;
  o.env_set = {{"OSTREL_DATA_DIR", data()}, {"HOME", home()}};
  const proc::Result r = proc::run({ostrel::testing::built_program("ostrel-memory"), "codex-notify",
                                    R"({"type": "agent-turn-complete"})"},
                                   60, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(turn_sent());
  expect_words_once("live");
}

TEST_F(ImagePromptTest, BackfillReadsTheTypedWordsOnceWithoutTheHostsImageWrapper) {
  const Json job = call(
      server_->sock(), Json{{"op", "backfill"}, {"ws", "codex"}, {"root", root_}, {"path", path_}});
  ASSERT_EQ(job["ok"], true) << job;
  ASSERT_TRUE(turn_sent());
  // The job is over once it left the queue: no window comes after.
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        const Json st = call(server_->sock(),
                             Json{{"op", "sessions"}, {"ws", "codex"}, {"root", root_}})["job"];
        return st["running"].is_null() && st["queue"].empty();
      },
      60));
  expect_words_once("backfill");
}

}  // namespace
}  // namespace ostrel::hostlinks
