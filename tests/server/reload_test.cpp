// A long entry list reloaded under the server's feet: writes, rewrites of the whole log
// (erase, consolidate) and reads in turn, on the server program with the stand-in
// embedder. Every reply comes, and the reads answer as a server started afresh on the
// same files answers them.
#include <cmath>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/proc.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

// Past the length whose words are worked out on a thread of their own.
constexpr int kEntries = 2100;

constexpr const char* kWords[] = {
    "retry",  "cache",  "token",  "parser", "deploy", "socket", "queue",  "schema",
    "ledger", "vector", "mutex",  "thread", "buffer", "commit", "branch", "merge",
    "config", "daemon", "signal", "stream", "header", "cursor", "lexer",  "render",
    "route",  "proxy",  "shard",  "index",  "batch",  "fence",  "kernel", "module"};
constexpr size_t kWordCount = std::size(kWords);

class ReloadTest : public ProgramTest {
 protected:
  // The workspace's entry log with kEntries entries, each naming a few words and a token
  // of its own; their ids in order.
  std::vector<string> seed_entries() {
    const string mem = entrylog::project_memory_dir(root_);
    fsx::make_dirs(mem);
    std::vector<string> ids;
    string lines;
    for (int i = 0; i < kEntries; ++i) {
      string text = "Note " + std::to_string(i) + " about tok" + std::to_string(i) + ":";
      for (int k = 0; k < 6; ++k)
        text += string(" ") + kWords[(i * 7 + k * k * 5 + k) % kWordCount];
      const Json e = entrylog::new_entry(text, "semantic");
      ids.push_back(json::get_str(e, "id"));
      json::dump_to(&lines, e);
      lines += '\n';
    }
    fsx::write_file_atomic(entrylog::jsonl_path(mem), lines);
    return ids;
  }

  // A server on the stand-in embedder at sock over the data root data, answering.
  proc::Child start_ready(const string& sock, const string& data) {
    proc::Child server =
        proc::Child::spawn({recalld_program(), sock}, options(stub_embedder(), data));
    EXPECT_TRUE(answers(sock));
    EXPECT_TRUE(embedder_up(sock));
    return server;
  }
  static void stop(const string& sock, proc::Child& server) {
    EXPECT_EQ(call(sock, Json{{"op", "shutdown"}})["ok"], true);
    EXPECT_EQ(server.wait(20), std::optional<int>(0));
  }

  // What a read answers: the block, or the ids in order with their scores.
  static Json read_reply(const string& sock, const string& root, Json r) {
    r["root"] = root;
    const Json reply = call(sock, r);
    if (json::get_str(r, "op") == "retrieve") {
      EXPECT_TRUE(reply.contains("block")) << reply;
      return reply;
    }
    EXPECT_TRUE(reply.contains("entries")) << reply;
    Json out = Json::array();
    for (const Json& e : reply.value("entries", Json::array())) {
      out.push_back(Json::array({e.value("id", ""), e.value("score", 0.0)}));
    }
    return out;
  }
  // Scores are rounded where the two servers' clocks differ by a moment.
  static bool same_reply(const Json& a, const Json& b) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i][0] != b[i][0]) return false;
      if (std::abs(a[i][1].get<double>() - b[i][1].get<double>()) > 0.002) return false;
    }
    return true;
  }
  // The running server's replies to a few reads equal those of a server started afresh
  // on a copy of the workspace, each asked in turn from the same files (a read records
  // uses, which later reads see).
  void expect_fresh_server_agrees() {
    const string n = std::to_string(++copies_);
    const string root = tmp_.file("copy" + n), data = tmp_.file("data" + n);
    const string sock = data + "/memory.sock";
    std::filesystem::copy(root_, root, std::filesystem::copy_options::recursive);
    fsx::make_dirs(data);
    proc::Child fresh = start_ready(sock, data);
    for (const char* q : {"deploy cache token", "tok17 parser", "schema ledger vector"}) {
      for (const char* op : {"search", "retrieve"}) {
        const Json r{{"op", op}, {"query", q}, {"limit", 20}};
        const Json seen = read_reply(sock_, root_, r), want = read_reply(sock, root, r);
        EXPECT_TRUE(same_reply(seen, want)) << r << "\n" << seen << "\n" << want;
      }
    }
    stop(sock, fresh);
  }
  // Whether the request was answered, without an error.
  ::testing::AssertionResult answered(const Json& r) const {
    const Json reply = request(r);
    if (reply.is_object() && !reply.contains("error")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r << " -> " << reply;
  }

  int copies_ = 0;
};

TEST_F(ReloadTest, ReadsAfterARewriteOfALongListAnswerAsAFreshServer) {
  for (const char* rewrite : {"erase", "consolidate"}) {
    SCOPED_TRACE(rewrite);
    const std::vector<string> ids = seed_entries();
    proc::Child server = start_ready(sock_, data_);
    const Json remember1{{"op", "remember"}, {"text", "The deploy queue drops a retry token"}};
    const Json remember2{{"op", "remember"}, {"text", "A stale cursor breaks the ledger render"}};
    const Json search{{"op", "search"}, {"query", "deploy retry token"}};
    const Json retrieve{{"op", "retrieve"}, {"query", "deploy retry token"}};
    const Json rewrite_req = string(rewrite) == "erase" ? Json{{"op", "erase"}, {"id", ids[5]}}
                                                        : Json{{"op", "consolidate"}};
    for (const Json& r :
         {retrieve, remember1, search, remember2, search, rewrite_req, search, retrieve}) {
      ASSERT_TRUE(answered(r));
    }
    ASSERT_TRUE(answers());
    expect_fresh_server_agrees();
    stop(sock_, server);
  }
}

TEST_F(ReloadTest, SeededWritesRewritesAndReadsAnswerAsAFreshServer) {
  const std::vector<string> ids = seed_entries();
  std::mt19937 rng(1);
  proc::Child server = start_ready(sock_, data_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int step = 0; step < 40; ++step) {
      const auto pick = rng() % 20;
      const string q =
          string(kWords[rng() % kWordCount]) + " tok" + std::to_string(rng() % kEntries);
      if (pick < 7) {
        ASSERT_TRUE(answered(Json{{"op", "remember"},
                                  {"text", "Learned: " + q + " " + kWords[rng() % kWordCount]}}));
      } else if (pick < 9) {
        ASSERT_TRUE(answered(Json{{"op", "erase"}, {"id", ids[rng() % ids.size()]}}));
      } else if (pick < 10) {
        ASSERT_TRUE(answered(Json{{"op", "consolidate"}}));
      } else {
        ASSERT_TRUE(answered(Json{{"op", pick < 16 ? "search" : "retrieve"}, {"query", q}}));
      }
    }
    ASSERT_TRUE(answers());
    expect_fresh_server_agrees();
  }
  stop(sock_, server);
}

}  // namespace
}  // namespace ostrel::recalld::testing
