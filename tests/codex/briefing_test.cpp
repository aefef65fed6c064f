// The project briefing in AGENTS.md: the engine's own briefing served over a real
// endpoint, and the real memory server's replies.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "codex/hostlinks.hpp"
#include "core/text.hpp"
#include "engine/lookups.hpp"
#include "server/server_harness.hpp"

namespace ostrel::hostlinks {
namespace {

using ostrel::testing::read_all;
using ostrel::testing::write_all;

class BriefingTest : public recalld::testing::ServerTest {
 protected:
  BriefingTest() { env_.set("OSTREL_MEMORY_SOCK", sock_); }
  std::string agents_md() const { return w_.root + "/AGENTS.md"; }
  ostrel::testing::ScopedEnv env_;
};

// Answers one request on its own endpoint with the engine's briefing for it.
class BriefingEndpoint {
 public:
  BriefingEndpoint(engine::MemoryEngine& e, const std::string& sock)
      : srv_(ipc::listen(sock)), thread_([this, &e] {
          try {
            auto c = ipc::accept(srv_, std::nullopt, 20.0);
            if (!c) return;
            c->settimeout(20.0);
            Json req = json::loads(c->recv_line(1 << 20)).value_or(Json::object());
            request_ = req;
            Json reply = lookups::briefing(e, json::get_str(req, "ws"), json::get_str(req, "root"),
                                           json::get_str(req, "agent"));
            c->sendall(json::dumps(reply) + "\n");
          } catch (const std::exception&) {
            // The test sees no briefing and fails on its own assertion.
          }
        }) {}
  ~BriefingEndpoint() {
    srv_.close();
    thread_.join();
  }
  Json request_;

 private:
  ipc::Listener srv_;
  std::thread thread_;
};

TEST_F(BriefingTest, TheEnginesBriefingLandsInTheManagedBlock) {
  entrylog::NewEntryOptions pinned;
  pinned.pinned = true;
  w_.add("Always run the parser tests before committing.", pinned);
  write_all(agents_md(), "# Agents\n\nOur own notes.\n");
  const std::string sock = sockdir_.file("brief.sock");
  env_.set("OSTREL_MEMORY_SOCK", sock);
  {
    BriefingEndpoint endpoint(w_.engine, sock);
    ASSERT_TRUE(refresh_inject("codex", w_.root));
    EXPECT_EQ(endpoint.request_,
              (Json{{"op", "briefing"}, {"ws", "codex"}, {"root", w_.root}, {"agent", "codex"}}));
  }
  const std::string txt = read_all(agents_md());
  EXPECT_TRUE(txt.starts_with("# Agents\n\nOur own notes.\n\n" + std::string(MD_BEGIN) +
                              "\n## Project memory (Ostrel)\n"))
      << txt;
  EXPECT_NE(txt.find("search deeper.\n\n## "), std::string::npos) << txt;
  EXPECT_NE(txt.find("Always run the parser tests before committing."), std::string::npos) << txt;
  EXPECT_TRUE(txt.ends_with(std::string(MD_END) + "\n"));

  // Switched off: the block goes, no server needed.
  set_flag("codex", "inject", "off");
  EXPECT_TRUE(refresh_inject("codex", w_.root));
  EXPECT_EQ(read_all(agents_md()), "# Agents\n\nOur own notes.\n");
  set_flag("codex", "inject", "on");
}

TEST_F(BriefingTest, AnErrorReplyOrNoServerLeavesTheFileAlone) {
  write_all(agents_md(), "keep\n");
  // The real server over an empty memory: no briefing text, so nothing is written.
  EXPECT_FALSE(refresh_inject("codex", w_.root));
  EXPECT_FALSE(refresh_inject("claude", w_.root));
  env_.set("OSTREL_MEMORY_SOCK", w_.root + "/no-such.sock");
  EXPECT_FALSE(refresh_inject("codex", w_.root));
  EXPECT_EQ(read_all(agents_md()), "keep\n");
}

}  // namespace
}  // namespace ostrel::hostlinks
