// The standalone start: recall_mcp launching its own memory server, as real processes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "mcp/mcp_harness.hpp"
#include "models/stub_harness.hpp"
#include "platform/ipc.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::mcp::testing {
namespace {

using std::string;

// Memory servers launched for sock: their pids, found by their argument list.
std::vector<pid_t> servers_on(const string& sock) {
  const string want = string("__memory-server") + '\0' + sock + '\0';
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::optional<string> cmd;
    try {
      cmd = fsx::read_file("/proc/" + string(e->d_name) + "/cmdline");
    } catch (const std::system_error&) {
      // The process ended between the listing and the read.
    }
    if (cmd && cmd->find(want) != string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::map<string, string> environ_of(pid_t pid) {
  std::map<string, string> out;
  std::optional<string> raw = fsx::read_file("/proc/" + std::to_string(pid) + "/environ");
  for (const string& kv : text::split(raw.value_or(""), string(1, '\0'))) {
    if (size_t eq = kv.find('='); eq != string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

class StandaloneTest : public ::testing::Test {
 protected:
  StandaloneTest() {
    fsx::make_dirs(root_);
    // Model files already in place: nothing is downloaded.
    for (const char* key : {"embed", "reranker", "extractor"}) {
      fsx::make_dirs(pathx::join(models_, key));
      ostrel::testing::write_all(pathx::join({models_, key, "model.gguf"}), string(1000001, 'g'));
    }
  }
  ~StandaloneTest() override {
    for (pid_t pid : servers_on(sock_)) {
      try {
        ipc::Connection c = ipc::connect(sock_, 5);
        c.sendall("{\"op\": \"shutdown\"}\n");
        c.recv_to_eof(1 << 16);
      } catch (const std::exception&) {
      }
      if (!ostrel::testing::wait_until([&] { return ::kill(pid, 0) != 0; }, 20)) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  Env env(bool with_sock = true) const {
    Env e = {{"OSTREL_STANDALONE", "1"},
             {"OSTREL_DATA_DIR", data_},
             {"OSTREL_MEMORY_MODELS", models_},
             {"CLAUDE_PROJECT_DIR", root_}};
    if (with_sock) e.emplace_back("OSTREL_MEMORY_SOCK", sock_);
    return e;
  }
  static std::vector<string> session() {
    return {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
            call_msg(2, "list", Json::object())};
  }

  ostrel::testing::TempDir tmp_;
  string data_ = tmp_.file("data");
  string models_ = tmp_.file("models");
  string root_ = tmp_.file("ws");
  string sock_ = tmp_.file("data/memory.sock");
};

TEST_F(StandaloneTest, TwoStartingTogetherLaunchExactlyOneServer) {
  Session a, b;
  std::thread other([&] { b = run_mcp(session(), env()); });
  a = run_mcp(session(), env());
  other.join();
  for (const Session* s : {&a, &b}) {
    ASSERT_EQ(s->run.exit_code, 0) << s->run.err;
    auto [text, failed] = tool_text(s->by_id.at("2"));
    EXPECT_FALSE(failed) << text;
  }
  const std::vector<pid_t> servers = servers_on(sock_);
  ASSERT_EQ(servers.size(), 1u);
  std::map<string, string> child_env = environ_of(servers[0]);
  EXPECT_EQ(child_env["OSTREL_NO_PARENT_WATCH"], "1");
  EXPECT_EQ(child_env["OSTREL_MEMORY_SOCK"], sock_);
  EXPECT_EQ(child_env["OSTREL_EMBED_GGUF"], pathx::join({models_, "embed", "model.gguf"}));
  EXPECT_EQ(child_env["OSTREL_RERANK_GGUF"], pathx::join({models_, "reranker", "model.gguf"}));
  EXPECT_EQ(child_env["OSTREL_EXTRACTOR_GGUF"], pathx::join({models_, "extractor", "model.gguf"}));
  EXPECT_TRUE(pathx::exists(sock_ + ".spawnlock"));

  // A later start finds it listening: no second launch, no new lock taken.
  fsx::remove_file(sock_ + ".spawnlock");
  const Session c = run_mcp(session(), env());
  EXPECT_FALSE(tool_text(c.by_id.at("2")).second);
  EXPECT_EQ(servers_on(sock_), servers);
  EXPECT_FALSE(pathx::exists(sock_ + ".spawnlock"));
}

TEST_F(StandaloneTest, AStaleEndpointOfTheDataRootIsReplaced) {
  fsx::make_dirs(data_);
  // A socket file nobody listens on, as a killed server leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(pathx::exists(sock_));

  // No OSTREL_MEMORY_SOCK: the endpoint is the data root's.
  const Session s = run_mcp(session(), env(false));
  ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
  auto [text, failed] = tool_text(s.by_id.at("2"));
  EXPECT_FALSE(failed) << text;
  EXPECT_EQ(servers_on(sock_).size(), 1u);
}

TEST_F(StandaloneTest, HandshakeIsAnsweredWhileTheStartIsStillRunning) {
  // A model setup that blocks (a download in progress holds the lock of its ".part"
  // file) keeps the start busy; initialize and tools/list must not wait for it.
  const string part = pathx::join({models_, "embed", "model.gguf.part"});
  fsx::remove_file(pathx::join({models_, "embed", "model.gguf"}));
  fsx::FileLock held(part, fsx::FileLock::kAppend);
  const Session s = run_mcp({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
                            env(), 30);
  EXPECT_FALSE(s.run.timed_out);
  EXPECT_EQ(s.by_id.at("2")["result"]["tools"].size(), 21u);
  EXPECT_TRUE(servers_on(sock_).empty());
}

// Under a file-size limit (RLIMIT_FSIZE) that a memory does not fit in, a tool that
// stores one fails as on a full disk, and both the MCP server and the memory server it
// started answer the next call.
TEST_F(StandaloneTest, AFileSizeLimitFailsAToolsWriteAndBothProcessesLiveOn) {
  const Session s = run_mcp(
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       call_msg(2, "remember", Json{{"text", "Deploys need the cache warmed before traffic"}}),
       call_msg(3, "list", Json::object())},
      env(), 60, {"prlimit", "--fsize=64", "--"});
  EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
  ASSERT_TRUE(s.by_id.contains("2")) << s.run.out;
  const auto [said, failed] = tool_text(s.by_id.at("2"));
  EXPECT_TRUE(failed) << said;
  EXPECT_TRUE(text::contains(said, "File too large")) << said;
  ASSERT_TRUE(s.by_id.contains("3")) << s.run.out;
  EXPECT_FALSE(tool_text(s.by_id.at("3")).second) << tool_text(s.by_id.at("3")).first;
  EXPECT_FALSE(servers_on(sock_).empty());
}

}  // namespace
}  // namespace ostrel::mcp::testing
