// The wire over a real endpoint: framing, limits, malformed requests, the silent
// client, the cancel watcher of "ask".
#include <chrono>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "models/genclient.hpp"
#include "server/server_harness.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

class ProtocolTest : public ServerTest {};

TEST_F(ProtocolTest, PingIsOneReplyLineThenTheServerCloses) {
  const string reply = send_raw(sock_, "{\"op\": \"ping\"}\n", Close::kKeepOpen);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
  const Json r = json::loads(reply).value();
  EXPECT_EQ(keys_of(r), (std::vector<string>{"ok", "status", "embedder", "reranker"}));
  EXPECT_EQ(keys_of(r["status"]),
            (std::vector<string>{"online", "embedder", "reranker", "extractor", "warming",
                                 "disabled", "dormant", "availableNow", "missing"}))
      << "no model files in a fresh data root: each role says what it misses";
  EXPECT_EQ(r["embedder"], true);
}

TEST_F(ProtocolTest, RequestWithoutNewlineIsServedAtEndOfStream) {
  const Json r = json::loads(send_raw(sock_, "{\"op\": \"ping\"}", Close::kHalfClose)).value();
  EXPECT_EQ(r["ok"], true);
}

// Each row: what the client sends (then half-closes), and the error text expected
// (a substring); "" for a request that must be answered without "error".
struct WireCase {
  const char* name;
  string bytes;
  string error;
};

string nested(int depth) {
  return "{\"op\": \"ping\", \"x\": " + string(depth - 1, '[') + string(depth - 1, ']') + "}\n";
}

TEST_F(ProtocolTest, MalformedRequestsGetAnErrorReply) {
  const WireCase cases[] = {
      // Nothing at all counts as the empty object, which names no op.
      {"empty", "", "unknown op: None"},
      {"blanks only", " \t \n", "unknown op: None"},
      {"not JSON", "{\"op\": ping}\n", "not one JSON value"},
      {"an array", "[1, 2]\n", "not a JSON object"},
      {"a string", "\"ping\"\n", "not a JSON object"},
      {"two objects on one line", "{\"op\": \"ping\"} {\"op\": \"ping\"}\n", "not one JSON value"},
      {"bytes that are not UTF-8", "{\"op\": \"ping\", \"q\": \"\xff\xfe\"}\n", "not valid UTF-8"},
      {"a cut object", "{\"op\": \"pi", "not one JSON value"},
      {"nesting over 256 levels", nested(257), "nests deeper than 256"},
      {"nesting at 256 levels", nested(256), ""},
      {"unknown op", "{\"op\": \"fly\"}\n", "unknown op: fly"},
      {"op in another case", "{\"op\": \"Ping\"}\n", "unknown op: Ping"},
      {"op that is no string", "{\"op\": 7}\n", "unknown op: 7"},
      {"null op", "{\"op\": null}\n", "unknown op: None"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    const string reply = send_raw(sock_, c.bytes);
    std::optional<Json> r = json::loads(reply);
    ASSERT_TRUE(r && r->is_object()) << reply;
    if (c.error.empty()) {
      EXPECT_FALSE(r->contains("error")) << reply;
    } else {
      EXPECT_EQ(keys_of(*r), std::vector<string>{"error"}) << reply;
      EXPECT_NE(json::get_str(*r, "error").find(c.error), string::npos) << reply;
    }
  }
}

TEST_F(ProtocolTest, ReadingStopsAtTheCapAndParsesWhatItHas) {
  // Exactly the cap, no newline, write side left open: a server that read on would
  // wait for more and answer with a time-out instead of a parse error.
  string big = "{\"op\": \"ping\", \"x\": \"" + string(REQUEST_CAP - 20, 'a');
  big.resize(REQUEST_CAP, 'a');
  const Json r = json::loads(send_raw(sock_, big, Close::kKeepOpen)).value();
  EXPECT_NE(json::get_str(r, "error").find("not one JSON value"), string::npos) << r;
}

TEST_F(ProtocolTest, SilentClientGetsTheTimeOutAfterTwoSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const Json r = json::loads(send_raw(sock_, "{\"op\": \"ping\"", Close::kKeepOpen)).value();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.contains("error")) << r;
  EXPECT_NE(text::lower(json::get_str(r, "error")).find("timed out"), string::npos) << r;
  EXPECT_GE(waited, 1.9);
}

TEST_F(ProtocolTest, RepliesKeepNonAsciiTextRaw) {
  ASSERT_EQ(call(req("remember", {{"text", "Der Cache-Schlüssel nutzt café-Zeit"}}))["ok"], true);
  const string reply = send_raw(sock_, json::dumps(req("list")) + "\n");
  EXPECT_NE(reply.find("Schlüssel"), string::npos) << reply;
  EXPECT_EQ(reply.find("\\u00fc"), string::npos);
}

TEST_F(ProtocolTest, AskIsCancelledWhenTheClientClosesItsWriteSide) {
  ostrel::testing::ScopedEnv env{{"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
                                 {"OSTREL_READER_GGUF", ostrel::testing::tiny_model()}};
  w_.engine.seams.memory_role_allowed = [](const string&, std::optional<int64_t>) {
    return capability::RoleAdmission{};
  };
  w_.add("The deploy script needs the cache warmed first");
  std::atomic<int> retrievals{0};
  w_.engine.seams.retrieve_iter = [&](auto&&...) {
    ++retrievals;
    return string("## Memories\n- The deploy script needs the cache warmed first");
  };
  // The reader never answers: only the end of the client's stream ends the call, seen
  // before the reader is asked or while it is.
  w_.engine.seams.reader_completion = [](std::string_view, std::string_view, double, int,
                                         const std::atomic<bool>* cancel) {
    const bool seen =
        ostrel::testing::wait_until([&] { return cancel != nullptr && cancel->load(); }, 60);
    return genclient::Completion{
        std::nullopt,
        seen ? genclient::CompletionFailure::kCancelled : genclient::CompletionFailure::kTimeout, 0,
        ""};
  };
  const Json r = call(req("ask", {{"question", "how to deploy?"}}), Close::kHalfClose);
  EXPECT_EQ(r, Json({{"error", "cancelled"}}));
  EXPECT_EQ(retrievals.load(), 1);
  genclient::kill_spawned_llms();
}

TEST_F(ProtocolTest, AskClientThatHangsUpLeavesTheServerServing) {
  auto gate = std::make_shared<Gate>();
  w_.engine.seams.retrieve_iter = [gate](auto&&...) {
    gate->pass();
    return string("## Memories\n- something");
  };
  {
    ipc::Connection c = ipc::connect(sock_, 5.0);
    c.sendall(json::dumps(req("ask", {{"question", "q?"}})) + "\n");
    // Until the server holds the question the connection may not even be counted yet.
    ASSERT_TRUE(gate->wait_entered(1));
  }  // hung up before the answer
  gate->open();
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return server_->active_connections() == 0; }, 20));
  EXPECT_EQ(call(req("ping"))["ok"], true);
}

TEST_F(ProtocolTest, AskWithItsWriteSideOpenIsAnswered) {
  w_.engine.seams.retrieve_iter = [](auto&&...) { return string(); };
  const Json r = call(req("ask", {{"question", "anything?"}}), Close::kKeepOpen);
  EXPECT_EQ(json::get_str(r, "error"), "no-context") << r;
}

}  // namespace
}  // namespace ostrel::recalld::testing
