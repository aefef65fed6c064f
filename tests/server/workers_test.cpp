// The connection workers: the pool grows under slow requests up to its maximum, clients
// beyond it wait for a free worker, and destroying the server is bounded whatever its
// connections are doing.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "models/genclient.hpp"
#include "server/server_harness.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

// The reply to an "ask" from a client thread; null when the exchange failed.
Json ask_from_thread(const string& sock, const Json& req) {
  try {
    return json::loads(send_raw(sock, json::dumps(req) + "\n", Close::kKeepOpen, 90))
        .value_or(Json(nullptr));
  } catch (const std::exception&) {
    return Json(nullptr);
  }
}

// Threads of this process.
int thread_count() {
  std::ifstream in("/proc/self/status");
  for (string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class WorkersTest : public ServerTest {
 protected:
  // n clients ask at once; every retrieval waits at the gate.
  void ask_concurrently(int n) {
    w_.engine.seams.retrieve_iter = [gate = gate_](auto&&...) {
      gate->pass();
      return string();  // nothing to answer from: "no-context"
    };
    replies_.assign(static_cast<size_t>(n), Json());
    for (int i = 0; i < n; ++i) {
      clients_.emplace_back([this, i] {
        replies_[static_cast<size_t>(i)] = ask_from_thread(sock_, req("ask", {{"question", "q?"}}));
      });
    }
  }
  void finish() {
    gate_->open();
    for (std::thread& t : clients_) t.join();
    for (const Json& r : replies_) EXPECT_EQ(json::get_str(r, "error"), "no-context") << r;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<std::thread> clients_;
  std::vector<Json> replies_;
};

TEST_F(WorkersTest, ConcurrentSlowRequestsBeyondTheWarmWorkersAreAllHeldAtOnce) {
  const int n = 2 * CONNECTION_WORKERS_WARM;
  ask_concurrently(n);
  EXPECT_TRUE(gate_->wait_entered(n, 60));
  finish();
}

TEST_F(WorkersTest, ConcurrentClientsBeyondTheMaximumWaitForAFreeWorker) {
  ask_concurrently(CONNECTION_WORKERS_MAX + 1);
  ASSERT_TRUE(gate_->wait_entered(CONNECTION_WORKERS_MAX, 60));
  // A moment for a worker past the maximum to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gate_->entered(), CONNECTION_WORKERS_MAX);
  gate_->open(1);
  EXPECT_TRUE(gate_->wait_entered(CONNECTION_WORKERS_MAX + 1, 60));
  finish();
}

// A grace far longer than any test may wait: only cancelling ends the reader call.
class ShutdownTest : public ServerTest {
 protected:
  ShutdownTest() : ServerTest(grace(600)) {}
  static Timings grace(double sec) {
    Timings t;
    t.shutdown_grace = sec;
    return t;
  }
  ~ShutdownTest() override { genclient::kill_spawned_llms(); }
};

TEST_F(ShutdownTest, AskWaitingForTheReaderIsCancelled) {
  ostrel::testing::ScopedEnv env{{"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
                                 {"OSTREL_READER_GGUF", ostrel::testing::tiny_model()}};
  w_.engine.seams.memory_role_allowed = [](const string&, std::optional<int64_t>) {
    return capability::RoleAdmission{};
  };
  w_.engine.seams.retrieve_iter = [](auto&&...) { return string("## Memories\n- something"); };
  auto gate = std::make_shared<Gate>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  w_.engine.seams.reader_completion = [gate, cancelled](std::string_view, std::string_view, double,
                                                        int, const std::atomic<bool>* cancel) {
    gate->open();  // the reader call never ends on its own
    gate->pass();
    while (cancel != nullptr && !cancel->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancelled->store(true);
    return genclient::Completion{std::nullopt, genclient::CompletionFailure::kCancelled, 0, ""};
  };
  Json reply;
  std::thread client([&] { reply = ask_from_thread(sock_, req("ask", {{"question", "q?"}})); });
  ASSERT_TRUE(gate->wait_entered(1, 60));
  EXPECT_LT(stop_server(), 60.0);
  client.join();
  EXPECT_TRUE(cancelled->load());
  EXPECT_TRUE(reply.is_null()) << reply;  // closed unanswered
}

TEST(ServerShutdown, ThreadStuckPastTheGraceIsLeftToFinish) {
  engine::testing_world::World w;
  ostrel::testing::TempDir dir;
  const string sock = dir.file("memory.sock");
  const int baseline = thread_count();
  auto gate = std::make_shared<Gate>();
  // Retrieval cannot be cancelled: this one ends only when the test lets it.
  w.engine.seams.retrieve_iter = [gate](auto&&...) {
    gate->pass();
    return string("## Memories\n- something");
  };
  Timings t;
  t.shutdown_grace = 0.3;
  auto server = std::make_unique<Server>(w.engine, sock, t, [] {});
  server->listen();
  std::thread accept([&] { server->accept_loop(); });
  Json reply;
  std::thread client([&] {
    reply = ask_from_thread(sock, Json{{"op", "ask"}, {"root", w.root}, {"question", "q?"}});
  });
  ASSERT_TRUE(gate->wait_entered(1, 60));
  server->close();
  accept.join();
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 30.0);
  client.join();
  EXPECT_TRUE(reply.is_null()) << reply;
  // Released, the stuck thread finishes on its own while the engine still lives.
  gate->open();
  EXPECT_TRUE(ostrel::testing::wait_until([&] { return thread_count() == baseline; }, 30))
      << thread_count() << " threads, " << baseline << " before the server";
  EXPECT_EQ(gate->entered(), 1);  // also orders the seam's last use before the World ends
}

}  // namespace
}  // namespace ostrel::recalld::testing
