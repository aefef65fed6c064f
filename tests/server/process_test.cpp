// The server program as a process: its command line, shutdown by signal and by
// request, a live endpoint it refuses to take over, and a kill -9 in the middle of
// heavy writing followed by a restart on the same endpoint.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "scoring/entrylog.hpp"
#include "server/server_harness.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

bool pid_gone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() { fsx::make_dirs(data_); }

  proc::Options options(std::vector<std::pair<string, string>> extra = {}) const {
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kNull;
    o.env_set = {{"OSTREL_DATA_DIR", data_}, {"OSTREL_NO_PARENT_WATCH", "1"}};
    for (auto& kv : extra) o.env_set.push_back(std::move(kv));
    o.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_MEMORY_DISABLED", "OSTREL_LLM_URL",
                   "OSTREL_LLM_BIN",     "OSTREL_EMBED_URL",       "OSTREL_EMBED_GGUF",
                   "OSTREL_RERANK_URL",  "OSTREL_RERANK_GGUF",     "OSTREL_EXTRACTOR_GGUF",
                   "OSTREL_READER_GGUF"};
    return o;
  }
  proc::Child start(std::vector<std::pair<string, string>> extra = {}) {
    return proc::Child::spawn({recalld_program(), sock_}, options(std::move(extra)));
  }
  // Pings until the server answers (bounded).
  bool answers() const {
    return ostrel::testing::wait_until(
        [&] {
          try {
            return call(sock_, Json{{"op", "ping"}})["ok"] == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        30);
  }
  Json request(Json r) const {
    r["root"] = root_;
    return call(sock_, r);
  }
  // One turn of a session in the workspace, as ingest_events takes it.
  string transcript() const {
    return text::replace(
        ostrel::testing::read_all(ostrel::testing::fixture_path("engine/ingest/turn.jsonl")),
        "@ROOT@", root_);
  }

  ostrel::testing::TempDir tmp_;
  string data_ = tmp_.file("data");
  string sock_ = tmp_.file("data/memory.sock");
  string root_ = tmp_.file("ws");
};

TEST_F(ProcessTest, WithoutAnEndpointItPrintsTheUsageAndExitsWithTwo) {
  proc::Options o = options();
  o.err = proc::Stream::kPipe;
  const proc::Result r = proc::run({recalld_program()}, 20, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: recalld <socket-path>\n");
  EXPECT_FALSE(pathx::exists(sock_));
}

TEST_F(ProcessTest, ShutdownRequestIsAnsweredThenTheProcessEnds) {
  proc::Child server = start();
  ASSERT_TRUE(answers());
  EXPECT_EQ(call(sock_, Json{{"op", "shutdown"}}), Json({{"ok", true}, {"shutdown", true}}));
  EXPECT_EQ(server.wait(20), std::optional<int>(0));
  EXPECT_FALSE(pathx::exists(sock_));
}

TEST_F(ProcessTest, ALiveServerKeepsItsEndpoint) {
  proc::Child first = start();
  ASSERT_TRUE(answers());
  proc::Options o = options();
  o.err = proc::Stream::kPipe;
  const proc::Result second = proc::run({recalld_program(), sock_}, 20, o);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err.find("listening on"), string::npos) << second.err;
  EXPECT_TRUE(answers());
}

TEST_F(ProcessTest, SigtermStopsTheModelServersItStartedAndRemovesTheEndpoint) {
  const string log = tmp_.file("stub.log");
  proc::Child server = start({{"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
                              {"OSTREL_EMBED_GGUF", ostrel::testing::tiny_model()},
                              {"OSTREL_RERANK_GGUF", ostrel::testing::tiny_model()},
                              {"OSTREL_STUB_LOG", log}});
  ASSERT_TRUE(answers());
  // The warm-up starts both in the background; the status shows them once up.
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        const Json st = call(sock_, Json{{"op", "ping"}})["status"];
        return st["embedder"] == true && st["reranker"] == true;
      },
      90));
  std::vector<int64_t> stubs;
  for (const Json& rec : ostrel::testing::read_log(log)) {
    if (json::get_str(rec, "event") == "start") stubs.push_back(json::get_int(rec, "pid"));
  }
  ASSERT_EQ(stubs.size(), 2u);
  server.terminate();
  EXPECT_EQ(server.wait(20), std::optional<int>(0));
  EXPECT_FALSE(pathx::exists(sock_));
  for (int64_t pid : stubs) {
    EXPECT_TRUE(ostrel::testing::wait_until([&] { return pid_gone(pid); }, 10)) << pid;
  }
}

TEST_F(ProcessTest, KilledDuringHeavyWritingRestartsOnTheSameEndpointWithNothingTorn) {
  proc::Child server = start();
  ASSERT_TRUE(answers());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> upserted{0};  // each answered upsert must survive the kill
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        try {
          Json r{
              {"op", i % 2 ? "upsert" : "ingest_events"},
              {"entry", {{"text", "writer " + std::to_string(t) + " fact " + std::to_string(i)}}},
              {"transcript", ""}};
          const Json reply = request(r);
          ++answered;
          if (i % 2 && reply.value("ok", false)) ++upserted;
        } catch (const std::exception&) {
          // The server is gone: the writer keeps trying until told to stop.
        }
      }
    });
  }
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return answered.load() > 200; }, 60));
  server.kill();
  server.wait(10);
  stop = true;
  for (std::thread& w : writers) w.join();

  EXPECT_TRUE(pathx::exists(sock_));  // stale: nobody removed it
  proc::Child again = start();
  ASSERT_TRUE(answers());
  ASSERT_EQ(request(Json{{"op", "upsert"}, {"entry", {{"text", "after the restart"}}}})["ok"],
            true);
  const string mem = entrylog::project_memory_dir(root_);
  const string data = ostrel::testing::read_all(entrylog::jsonl_path(mem));
  size_t n = 0;
  for (std::string_view line : text::split_records(data)) {
    ++n;
    EXPECT_TRUE(json::loads(line).has_value()) << line;
  }
  EXPECT_GE(n, static_cast<size_t>(upserted.load()) + 1);
  EXPECT_GT(upserted.load(), 0);
  EXPECT_TRUE(data.ends_with("\n"));
  EXPECT_EQ(request(Json{{"op", "rebuild"}})["n"], static_cast<int64_t>(n));
}

TEST_F(ProcessTest, ServerWhoseParentDiesEndsItselfAndLeavesTheEndpoint) {
  proc::Options o = options();
  o.env_unset.push_back("OSTREL_NO_PARENT_WATCH");
  o.env_set.erase(o.env_set.begin() + 1);  // the watch stays on
  o.out = proc::Stream::kPipe;
  // The shell starts the server and ends at once: the server loses its parent.
  const proc::Result r = proc::run(
      {"/bin/sh", "-c", "\"$0\" \"$1\" >/dev/null 2>&1 & echo $!", recalld_program(), sock_}, 20,
      o);
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_TRUE(answers());
  EXPECT_TRUE(ostrel::testing::wait_until(
      [&] {
        try {
          call(sock_, Json{{"op", "ping"}});
          return false;
        } catch (const std::exception&) {
          return true;  // nobody listens any more
        }
      },
      30));
  EXPECT_TRUE(pathx::exists(sock_));
}

// Every name below dir (links not followed) with its type and permission bits.
string tree_of(const string& dir) {
  proc::Options o;
  return proc::run({"find", dir, "-printf", "%P %y %m\n"}, 20, o).out;
}

// A cloned repository or a data root may ship links out of the store: a write through
// one must be refused, naming the link, with nothing written on either side of it.
TEST_F(ProcessTest, WritesToALinkedStoreAreRefusedNamingTheLinkAndWriteNothing) {
  const string outside = tmp_.file("outside");
  fsx::make_dirs(outside);
  const string mem = entrylog::project_memory_dir(root_);
  const Json remember{{"op", "remember"}, {"text", "Deploys need the cache warmed"}};
  const Json ingest{{"op", "ingest_events"}, {"transcript", transcript()}};
  Json remember_user = remember;
  remember_user["scope"] = "user";
  struct Case {
    const char* name;
    string link;
    bool to_file;
    std::vector<Json> requests;
  };
  const std::vector<Case> cases = {
      {"entry log", mem + "/memory.jsonl", true, {remember}},
      {"ledger", mem + "/ledger.jsonl", true, {ingest}},
      {"memory dir", mem, false, {remember, ingest}},
      {".ostrel dir", root_ + "/.ostrel", false, {remember, ingest}},
      {"data root store", data_ + "/user-memory", false, {remember_user}},
  };
  proc::Child server = start();
  ASSERT_TRUE(answers());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(data_ + "/user-memory");
    std::filesystem::remove_all(outside);
    fsx::make_dirs(outside);
    ostrel::testing::write_all(outside + "/memory.jsonl",
                               R"({"id": "theirs", "text": "planted", "type": "semantic"})"
                               "\n");
    fsx::make_dirs(pathx::dirname(c.link));
    const string target = c.to_file ? outside + "/memory.jsonl" : outside;
    ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
    const string outside_before = tree_of(outside) + ostrel::testing::read_all(target + (c.to_file ? "" : "/memory.jsonl"));
    const string ws_before = tree_of(root_);
    for (const Json& r : c.requests) {
      const Json reply = request(r);
      EXPECT_NE(reply.value("error", "").find(c.link), string::npos) << r["op"] << ": " << reply;
    }
    EXPECT_EQ(tree_of(outside) + ostrel::testing::read_all(target + (c.to_file ? "" : "/memory.jsonl")),
              outside_before);
    EXPECT_EQ(tree_of(root_), ws_before);
    // Reads see a linked store as absent: nothing of the link's target is listed.
    for (const char* scope : {"", "user"}) {
      const Json listed = request(Json{{"op", "list"}, {"scope", scope}});
      ASSERT_TRUE(listed.contains("entries")) << listed;
      EXPECT_EQ(json::dumps(listed).find("theirs"), string::npos) << listed;
    }
  }
}

TEST_F(ProcessTest, NothingItCreatesIsGroupOrOtherWritableUnderUmaskZero) {
  // A data root the server makes itself; the endpoint stays in the test's directory.
  const string fresh = tmp_.file("fresh/data");
  proc::Child server = proc::Child::spawn({"/bin/sh", "-c",
                                           "umask 000 && OSTREL_DATA_DIR=\"$2\" exec \"$0\" \"$1\"",
                                           recalld_program(), sock_, fresh},
                                          options());
  ASSERT_TRUE(answers());
  ASSERT_EQ(request(Json{{"op", "remember"}, {"text", "Deploys need the cache warmed"}})["ok"], true);
  ASSERT_EQ(request(Json{{"op", "remember"}, {"text", "Prefers tabs"}, {"scope", "user"}})["ok"],
            true);
  ASSERT_EQ(request(Json{{"op", "ingest_events"}, {"transcript", transcript()}})["ok"], true);
  ASSERT_TRUE(pathx::isfile(entrylog::jsonl_path(entrylog::project_memory_dir(root_))));
  ASSERT_TRUE(pathx::isfile(entrylog::jsonl_path(fresh + "/user-memory")));
  for (const string& top : {tmp_.file("fresh"), data_, root_}) {
    const string tree = tree_of(top);
    for (std::string_view line : text::split_records(tree)) {
      const auto fields = text::split(line, " ");
      ASSERT_EQ(fields.size(), 3u) << line;
      const int mode = std::stoi(string(fields[2]), nullptr, 8);
      if (fields[1] == "s") {
        EXPECT_EQ(mode, 0600) << top << ": " << line;
      } else {
        EXPECT_EQ(mode & 022, 0) << top << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::recalld::testing
