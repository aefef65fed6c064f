// The server program as a process: its command line, shutdown by signal and by
// request, a live endpoint it refuses to take over, and a kill -9 in the middle of
// heavy writing followed by a restart on the same endpoint.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "hooks/hook_harness.hpp"
#include "server/server_harness.hpp"
#include "stores/embedbank.hpp"
#include "stores/entrylog.hpp"
#include "support/file_access.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

bool pid_gone(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Sends the request (as much of it as the server reads: it answers one over its size cap
// at once and hangs up) and reads the reply, each step within timeout_sec.
string exchange(const string& sock, const string& bytes, double timeout_sec) {
  ipc::Connection c = ipc::connect(sock, timeout_sec);
  try {
    c.sendall(bytes);
  } catch (const std::system_error&) {
    // The server stopped reading; its reply is waiting all the same.
  }
  c.shutdown_write();
  return c.recv_to_eof(1 << 26);
}

// Threads of the process that are running or waiting for a processor, from /proc.
int busy_threads(pid_t pid) {
  const string tasks = "/proc/" + std::to_string(pid) + "/task";
  int busy = 0;
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    try {
      const string stat = ostrel::testing::read_all(t.path().string() + "/stat");
      // The state letter follows the parenthesised program name.
      if (stat.substr(stat.rfind(')') + 2, 1) == "R") ++busy;
    } catch (const std::exception&) {
      // The thread has ended.
    }
  }
  return busy;
}

class ProcessTest : public ProgramTest {
 protected:
  void TearDown() override {
    if (stop_models_) genclient::kill_spawned_llms();
  }
  // The stand-in model server as embedder and reranker, stopped with every model server
  // this process spawned when the test ends: the server program's environment for it
  // (empty when it did not start).
  Env stub_models() {
    stop_models_ = true;
    const auto stub = ostrel::testing::start_stub();
    if (!stub) return {};
    return {{"OSTREL_EMBED_URL", stub->url}, {"OSTREL_RERANK_URL", stub->url}};
  }
  // The server program with its standard error piped (stderr_of reads it).
  proc::Child start_logged(Env extra = {}) {
    proc::Options o = options(std::move(extra));
    o.err = proc::Stream::kPipe;
    return proc::Child::spawn({recalld_program(), sock_}, o);
  }
  // Waits (bounded) until the status shows the embedder and the reranker up: the warm-up
  // starts both in the background.
  bool models_up() const {
    return ostrel::testing::wait_until(
        [&] {
          const Json st = call(sock_, Json{{"op", "ping"}})["status"];
          return st["embedder"] == true && st["reranker"] == true;
        },
        90);
  }
  // One turn of a session in the workspace, as ingest_events takes it.
  string transcript() const {
    return text::replace(
        ostrel::testing::read_all(ostrel::testing::fixture_path("engine/ingest/turn.jsonl")),
        "@ROOT@", root_);
  }
  // Live (not zombie) processes that run one of this test's model files.
  std::vector<pid_t> model_servers() const {
    const string marker = tmp_.file("models") + "/";
    std::vector<pid_t> pids;
    for (const auto& ent : std::filesystem::directory_iterator("/proc")) {
      const string name = ent.path().filename();
      if (name.find_first_not_of("0123456789") != string::npos) continue;
      try {
        const string stat = ostrel::testing::read_all(ent.path() / "stat");
        const char state = stat[stat.rfind(')') + 2];
        if (state == 'Z' || state == 'X') continue;
        if (ostrel::testing::read_all(ent.path() / "cmdline").find(marker) != string::npos)
          pids.push_back(static_cast<pid_t>(std::stol(name)));
      } catch (const std::exception&) {
        // The process ended meanwhile.
      }
    }
    return pids;
  }
  // Waits (bounded) until no model server of this test runs; kills what is left.
  bool model_servers_end_within(double sec) const {
    const bool ended = ostrel::testing::wait_until([&] { return model_servers().empty(); }, sec);
    for (pid_t pid : model_servers()) ::kill(pid, SIGKILL);
    return ended;
  }

 private:
  bool stop_models_ = false;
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

// A server that can start no model answers all the same, and says why: once in its log
// at start, in the status, and in the reply that needs the missing model.
TEST_F(ProcessTest, AServerThatCanStartNoModelSaysWhatEachRoleMisses) {
  proc::Child server = start_logged({{"OSTREL_LLM_BIN", "no-such-llm-server"}});
  ASSERT_TRUE(answers());
  const string not_found =
      "model-server program \"no-such-llm-server\" (OSTREL_LLM_BIN) not found on PATH";
  const Json missing = call(sock_, Json{{"op", "ping"}})["status"]["missing"];
  for (const char* role : {"embed", "rerank", "extractor", "reader"}) {
    EXPECT_NE(json::get_str(missing, role).find(not_found), string::npos)
        << role << ": " << missing;
  }
  EXPECT_NE(json::get_str(missing, "embed").find("no embed model file at "), string::npos);
  const Json reply = request(Json{{"op", "retrieve"}, {"query", "how do we build"}});
  EXPECT_EQ(reply["error"], "models-offline");
  EXPECT_NE(json::get_str(reply, "reason").find(not_found), string::npos) << reply;

  // The start-up lines come from the warm-up thread: read until the last is in.
  string err;
  const int fd = server.stderr_fd();
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          err.append(buf, static_cast<size_t>(n));
        }
        return err.find("reader model server cannot start") != string::npos;
      },
      30))
      << err;
  for (const char* role : {"embed", "rerank", "extractor", "reader"}) {
    const string line = string(role) + " model server cannot start: " + not_found;
    EXPECT_NE(err.find(line), string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said once: " << err;
  }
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

// The HTTP library and the two dozen libraries it brings are loaded by the first model
// request, not on the way to the first answer.
TEST_F(ProcessTest, AServerWithoutModelsAnswersWithoutLoadingTheHttpLibrary) {
  proc::Child server = start();
  ASSERT_TRUE(answers());
  const string maps = ostrel::testing::read_all("/proc/" + std::to_string(server.pid()) + "/maps");
  EXPECT_EQ(maps.find("libcurl"), string::npos);
  EXPECT_NE(maps.find("libc"), string::npos);
}

TEST_F(ProcessTest, SigtermStopsTheModelServersItStartedAndRemovesTheEndpoint) {
  const string log = tmp_.file("stub.log");
  proc::Child server = start({{"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
                              {"OSTREL_EMBED_GGUF", ostrel::testing::tiny_model()},
                              {"OSTREL_RERANK_GGUF", ostrel::testing::tiny_model()},
                              {"OSTREL_STUB_LOG", log}});
  ASSERT_TRUE(answers());
  ASSERT_TRUE(models_up());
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

TEST_F(ProcessTest, KilledServerTakesItsModelServersWithIt) {
  proc::Child server = start(stub_embedder());
  ASSERT_TRUE(answers());
  request(Json{{"op", "retrieve"}, {"query", "anything"}});
  ASSERT_TRUE(embedder_up());
  ASSERT_EQ(model_servers().size(), 1u);
  server.kill();
  ASSERT_EQ(server.wait(20), std::optional<int>(-SIGKILL));
  EXPECT_TRUE(model_servers_end_within(5)) << "model servers outlived the memory server";
}

TEST_F(ProcessTest, ConcurrentRequestsDuringSigtermLeaveNoModelServerRunning) {
  // Requests in flight start the servers the shutdown has just stopped anew; a few
  // rounds, as that race is not won every time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    proc::Child server = start(stub_embedder());
    ASSERT_TRUE(answers());
    ASSERT_TRUE(embedder_up());
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        while (!stop) {
          try {
            request(Json{{"op", "retrieve"}, {"query", "deploy cache"}});
            ++answered;
          } catch (const std::exception&) {
            // The server has gone; the client waits to be told to stop.
          }
        }
      });
    }
    EXPECT_TRUE(ostrel::testing::wait_until([&] { return answered.load() >= 8; }, 30));
    server.terminate();
    EXPECT_EQ(server.wait(20), std::optional<int>(0));
    stop = true;
    for (std::thread& c : clients) c.join();
    EXPECT_TRUE(model_servers_end_within(3)) << "a model server outlived the memory server";
  }
}

TEST_F(ProcessTest, ModelsDirectoryAloneBringsTheModelsUp) {
  // As the README has it: setup's directory and the model-server program, nothing else.
  proc::Child server = start({{"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
                              {"OSTREL_MEMORY_MODELS", models_dir()}});
  ASSERT_TRUE(answers());
  ASSERT_EQ(
      request(Json{{"op", "remember"}, {"text", "The deploy script needs a warm cache"}})["ok"],
      true);
  Json reply;
  EXPECT_TRUE(ostrel::testing::wait_until(
      [&] {
        reply = request(Json{{"op", "retrieve"}, {"query", "deploy script cache"}});
        return !json::get_str(reply, "block").empty();
      },
      30))
      << reply;
  EXPECT_NE(json::get_str(reply, "block").find("warm cache"), string::npos) << reply;
  EXPECT_EQ(call(sock_, Json{{"op", "ping"}})["status"]["extractor"], true);
  server.terminate();
  EXPECT_EQ(server.wait(20), std::optional<int>(0));
  EXPECT_TRUE(model_servers_end_within(5));
}

TEST_F(ProcessTest, HugeQuestionsAreAnsweredPromptlyAndLeaveNoThreadBusy) {
  const string model = ostrel::testing::tiny_model();
  proc::Child server = start({{"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
                              {"OSTREL_EMBED_GGUF", model},
                              {"OSTREL_RERANK_GGUF", model},
                              {"OSTREL_READER_GGUF", model}});
  ASSERT_TRUE(answers());
  ASSERT_TRUE(models_up());
  for (const char* text :
       {"src/app/main.py crashes when the config is empty", "deploy.sh needs the staging token",
        "the cache lives in lib/cache.rs"}) {
    ASSERT_FALSE(request(Json{{"op", "remember"}, {"text", text}}).contains("error")) << text;
  }
  const auto repeat = [](const string& unit, size_t n) {
    string s;
    s.reserve(n + unit.size());
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
  };
  // The question goes under the key each operation reads it from.
  constexpr double kBound = 30;
  const std::pair<const char*, const char*> ops[] = {{"retrieve", "query"},
                                                     {"search", "query"},
                                                     {"ask", "question"},
                                                     {"timeline", "query"},
                                                     {"file_brief", "file"}};
  double slowest = 0;
  // A request over the server's size cap is refused at once: it may end without a reply
  // (a hang-up while the request is still being sent), but it must end.
  for (size_t n : {size_t{1000000}, size_t{5000000}}) {
    const bool over_cap = n > REQUEST_CAP;
    for (const char* unit : {"a", "a/", "a.b-c/d_e."}) {
      const string question = repeat(unit, n);
      for (const auto& [op, key] : ops) {
        SCOPED_TRACE(string(op) + " " + std::to_string(n) + " x " + unit);
        Json r{{"op", op}, {"ws", ""}, {"root", root_}, {key, question}};
        const double t0 = ostrel::timeutil::monotonic();
        std::optional<Json> reply;
        string failure;
        try {
          // A generous bound for a loaded machine: before, some of these never returned.
          reply = json::loads(exchange(sock_, json::dumps(r) + "\n", kBound));
        } catch (const std::exception& e) {
          failure = e.what();
        }
        const double took = ostrel::timeutil::monotonic() - t0;
        slowest = std::max(slowest, took);
        EXPECT_LT(took, kBound);
        if (!over_cap) {
          EXPECT_TRUE(reply && reply->is_object()) << failure;
        }
      }
    }
  }
  std::printf("slowest reply to a huge question: %.2f s\n", slowest);
  // Nothing keeps working once every reply is out: a second on end, no thread of the
  // server runs or waits for a processor.
  EXPECT_TRUE(ostrel::testing::wait_until(
      [&] {
        for (int i = 0; i < 10; ++i) {
          if (busy_threads(server.pid()) > 0) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
      },
      30));
  // An ordinary question still finds the file it names.
  const Json found = request(Json{{"op", "search"}, {"query", "why does src/app/main.py crash?"}});
  ASSERT_TRUE(found.contains("entries")) << found;
  EXPECT_TRUE(text::contains(found["entries"].dump(), "src/app/main.py")) << found;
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

// A workspace whose memory directory cannot be written still gets its memories: the
// rebuildable embedding cache is held in memory instead, which the log says once.
TEST_F(ProcessTest, AWorkspaceThatCannotBeWrittenIsServedFromMemory) {
  const Env models = stub_models();
  ASSERT_FALSE(models.empty());
  const string mem = entrylog::project_memory_dir(root_);
  fsx::make_dirs(mem);
  std::vector<string> ids;
  for (const char* text : {"Auth tokens are signed with the auth key",
                           "Deploy runs make release from the main branch"}) {
    Json e = entrylog::new_entry(text, "semantic");
    entrylog::append_entry(entrylog::jsonl_path(mem), e);
    ids.push_back(e["id"].get<string>());
  }
  // Root writes whatever the mode says: a directory where the cache's header goes makes
  // that write fail for root too.
  if (::geteuid() == 0) fsx::make_dirs(embedbank::embed_meta_path(mem));
  ASSERT_EQ(::chmod(mem.c_str(), 0555), 0);
  struct Writable {
    string dir;
    ~Writable() { (void)::chmod(dir.c_str(), 0755); }
  } writable{mem};

  proc::Child server = start_logged(models);
  ASSERT_TRUE(answers());
  for (int round = 0; round < 2; ++round) {
    const Json block = request(Json{{"op", "retrieve"}, {"query", "how are auth tokens signed?"}});
    EXPECT_FALSE(block.contains("error")) << block;
    EXPECT_NE(json::get_str(block, "block").find("[m:" + ids[0] + "]"), string::npos) << block;
    const Json found = request(Json{{"op", "search"}, {"query", "deploy release"}});
    ASSERT_TRUE(found["entries"].is_array()) << found;
    std::vector<string> listed;
    for (const Json& e : found["entries"]) listed.push_back(json::get_str(e, "id"));
    EXPECT_EQ(listed.size(), 2u) << found;
    EXPECT_EQ(listed.empty() ? "" : listed.front(), ids[1]) << found;
  }
  EXPECT_FALSE(pathx::exists(embedbank::embed_cache_path(mem)));
  server.terminate();
  ASSERT_TRUE(server.wait(20).has_value());
  string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(server.stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, n);
  EXPECT_EQ(text::count(err, "embedding cache of " + mem + " cannot be written"), 1u) << err;
}

// Every name below dir (links not followed) with its type and permission bits, and
// with its size when asked.
string tree_of(const string& dir, bool sizes = false) {
  proc::Options o;
  return proc::run({"find", dir, "-printf", sizes ? "%P %y %m %s\n" : "%P %y %m\n"}, 20, o).out;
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
  // A turn whose coverage is recorded: nothing to extract, a transcript that exists.
  const string turn_file = tmp_.file("turn.jsonl");
  ostrel::testing::write_all(turn_file, "{}\n");
  const Json extract{{"op", "extract"},
                     {"transcript", ""},
                     {"candidates", Json::array()},
                     {"transcript_path", turn_file}};
  struct Case {
    const char* name;
    string link;
    bool to_file;
    std::vector<Json> requests;
    bool hard = false;  // a hard link: the file itself under a second name
  };
  const std::vector<Case> cases = {
      {"entry log", mem + "/memory.jsonl", true, {remember}},
      {"ledger", mem + "/ledger.jsonl", true, {ingest}},
      {"memory dir", mem, false, {remember, ingest}},
      {".ostrel dir", root_ + "/.ostrel", false, {remember, ingest}},
      {"data root store", data_ + "/user-memory", false, {remember_user}},
      {"hard-linked entry log", mem + "/memory.jsonl", true, {remember}, true},
      {"hard-linked ledger", mem + "/ledger.jsonl", true, {ingest}, true},
      {"coverage ledger", mem + "/sessions.jsonl", true, {extract}},
      {"hard-linked coverage ledger", mem + "/sessions.jsonl", true, {extract}, true},
      {"hard-linked user entry log",
       data_ + "/user-memory/memory.jsonl",
       true,
       {remember_user},
       true},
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
    ASSERT_EQ(
        c.hard ? ::link(target.c_str(), c.link.c_str()) : ::symlink(target.c_str(), c.link.c_str()),
        0);
    const string outside_before =
        tree_of(outside) + ostrel::testing::read_all(target + (c.to_file ? "" : "/memory.jsonl"));
    const string ws_before = tree_of(root_);
    for (const Json& r : c.requests) {
      const Json reply = request(r);
      EXPECT_NE(reply.value("error", "").find(c.link), string::npos) << r["op"] << ": " << reply;
    }
    EXPECT_EQ(
        tree_of(outside) + ostrel::testing::read_all(target + (c.to_file ? "" : "/memory.jsonl")),
        outside_before);
    EXPECT_EQ(tree_of(root_), ws_before);
    if (c.hard) continue;  // a hard-linked file is the store's own to read
    // Nothing of the link's target is listed. A linked entry log of the workspace is
    // named, never shown empty; the user store, refused, is left out.
    const bool log_linked =
        c.link == mem + "/memory.jsonl" || c.link == mem || c.link == root_ + "/.ostrel";
    for (const char* scope : {"", "user"}) {
      const Json listed = request(Json{{"op", "list"}, {"scope", scope}});
      EXPECT_EQ(json::dumps(listed).find("theirs"), string::npos) << listed;
      if (log_linked && *scope == '\0') {
        EXPECT_NE(listed.value("error", "").find("symbolic link " + c.link), string::npos)
            << listed;
      } else {
        EXPECT_TRUE(listed.contains("entries")) << listed;
      }
    }
  }
}

// Everything the server wrote to its standard error, once it has ended.
string stderr_of(proc::Child& server) {
  server.terminate();
  EXPECT_TRUE(server.wait(20).has_value());
  string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(server.stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, n);
  return err;
}

// A store directory another user owns or may write is theirs to plant entries in and
// to read the user's from: no operation reads or writes it, each says why, and the log
// says so once.
TEST_F(ProcessTest, AStoreOfAnotherUserOrWritableByAllIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const Env models = stub_models();
  ASSERT_FALSE(models.empty());
  const string mem = entrylog::project_memory_dir(root_);
  const string user = data_ + "/user-memory";
  sock_ = tmp_.file("sock/memory.sock");
  fsx::make_dirs(pathx::dirname(sock_), 0700);
  struct Case {
    const char* name;
    string dir;
    string store;
    const char* scope;
    bool chown;
  };
  const std::vector<Case> cases = {
      {"memory dir writable by all", mem, mem, "", false},
      {".ostrel of another user", root_ + "/.ostrel", mem, "", true},
      {"user memory of another user", user, user, "user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(user);
    fsx::make_dirs(c.store);
    const string planted = R"({"id": "theirs", "text": "Deploy with the planted key", )"
                           R"("type": "semantic"})"
                           "\n";
    ostrel::testing::write_all(entrylog::jsonl_path(c.store), planted);
    ASSERT_EQ(c.chown ? ::chown(c.dir.c_str(), 4242, 4242) : ::chmod(c.dir.c_str(), 0777), 0);
    proc::Child server = start_logged(models);
    ASSERT_TRUE(answers());
    std::vector<Json> ops = {
        Json{{"op", "retrieve"}, {"query", "how do we deploy?"}},
        Json{{"op", "list"}},
        Json{{"op", "remember"}, {"text", "Deploys need the cache warmed"}},
    };
    for (Json& op : ops) {
      if (*c.scope) op["scope"] = c.scope;
    }
    for (const Json& op : ops) {
      const Json reply = request(op);
      EXPECT_EQ(json::dumps(reply).find("planted"), string::npos) << op << ": " << reply;
      // Reads go on without the user's store (ARefusedUserStoreLeavesTheWorkspacesOwn...).
      const string said = *c.scope && op["op"] != "remember" ? reply.value("warning", "")
                                                             : reply.value("error", "");
      EXPECT_NE(said.find("store directory " + c.dir + ": "), string::npos) << op << ": " << reply;
      // And what to do about it.
      EXPECT_NE(said.find(c.chown ? "change its owner to this user, or run as uid 4242"
                                  : "change its mode so that they cannot (chmod o-w)"),
                string::npos)
          << op << ": " << reply;
    }
    EXPECT_EQ(ostrel::testing::read_all(entrylog::jsonl_path(c.store)), planted);
    const string err = stderr_of(server);
    EXPECT_EQ(text::count(err, "memory: not using the store directory " + c.dir + ":"), 1u) << err;
  }
}

// A data root or user store that is not the user's own to use (of another user,
// writable by all, or a link) takes only the user scope away: every workspace's own
// memories are still served, and the prompt hook injects them, while each read says
// why the user's are left out and the log says it once.
TEST_F(ProcessTest, ARefusedUserStoreLeavesTheWorkspacesOwnMemoriesServed) {
  const Env models = stub_models();
  ASSERT_FALSE(models.empty());
  const string mem = entrylog::project_memory_dir(root_);
  const string user = data_ + "/user-memory";
  const string outside = tmp_.file("outside");
  sock_ = tmp_.file("sock/memory.sock");
  fsx::make_dirs(pathx::dirname(sock_), 0700);
  enum class Refuse { kChown, kChmod, kLink };
  struct Case {
    const char* name;
    Refuse refuse;
    string named;  // how the refusal names the directory
    const char* why;
  };
  const std::vector<Case> cases = {
      {"data root of another user", Refuse::kChown, "the data root " + data_, "run as uid 4242"},
      {"data root writable by all", Refuse::kChmod, "the data root " + data_, "chmod o-w"},
      {"user memory a link", Refuse::kLink, "symbolic link " + user, "levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refuse == Refuse::kChown && ::geteuid() != 0) continue;  // needs root
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(user);
    std::filesystem::remove_all(outside);
    fsx::make_dirs(mem);
    Json mine = entrylog::new_entry("Deploy runs make release from the main branch", "semantic");
    entrylog::append_entry(entrylog::jsonl_path(mem), mine);
    const string id = mine["id"].get<string>();
    const string store = c.refuse == Refuse::kLink ? outside : user;
    fsx::make_dirs(store);
    const string planted =
        R"({"id": "theirs", "text": "Deploy with the planted key", "type": "semantic"})"
        "\n";
    ostrel::testing::write_all(entrylog::jsonl_path(store), planted);
    struct Restore {
      string data;
      ~Restore() {
        (void)::chmod(data.c_str(), 0755);
        if (::geteuid() == 0) (void)::chown(data.c_str(), 0, 0);
      }
    } restore{data_};
    const int made = c.refuse == Refuse::kChown   ? ::chown(data_.c_str(), 4242, 4242)
                     : c.refuse == Refuse::kChmod ? ::chmod(data_.c_str(), 0777)
                                                  : ::symlink(outside.c_str(), user.c_str());
    ASSERT_EQ(made, 0);

    proc::Child server = start_logged(models);
    ASSERT_TRUE(answers());
    const Json ask = Json{{"op", "retrieve"}, {"query", "how do we deploy a release?"}};
    for (const Json& op : {ask, Json{{"op", "list"}}, Json{{"op", "search"}, {"query", "deploy"}},
                           Json{{"op", "list"}, {"scope", "user"}}}) {
      const Json reply = request(op);
      EXPECT_FALSE(reply.contains("error")) << op << ": " << reply;
      EXPECT_EQ(json::dumps(reply).find("planted"), string::npos) << op << ": " << reply;
      const string warning = reply.value("warning", "");
      EXPECT_NE(warning.find(c.named), string::npos) << op << ": " << reply;
      EXPECT_NE(warning.find(c.why), string::npos) << op << ": " << reply;
      if (json::get_str(op, "scope") != "user") {
        EXPECT_NE(json::dumps(reply).find(id), string::npos) << op << ": " << reply;
      }
    }
    EXPECT_EQ(request(Json{{"op", "remember"}, {"text", "Releases are tagged"}})["ok"], true);
    const Json to_user =
        request(Json{{"op", "remember"}, {"text", "Prefers tabs"}, {"scope", "user"}});
    EXPECT_NE(to_user.value("error", "").find(c.named), string::npos) << to_user;

    const proc::Result injected = hooks::testing::run_hook(
        "promptcue",
        json::dumps(Json{
            {"cwd", root_}, {"prompt", "how do we deploy a release?"}, {"transcript_path", ""}}),
        data_, {{"OSTREL_MEMORY_SOCK", sock_}});
    EXPECT_NE(injected.out.find("[m:" + id + "]"), string::npos) << injected.out;

    EXPECT_EQ(text::count(stderr_of(server), c.named + ":"), 1u);
    EXPECT_EQ(ostrel::testing::read_all(entrylog::jsonl_path(store)), planted);
  }
}

// No refusal is a bare {"ok": false}: ids no store holds (whatever their shape), a core
// memory file reached through a link and a full disk each say why.
TEST_F(ProcessTest, EveryRefusalSaysWhy) {
  proc::Child server = start();
  ASSERT_TRUE(answers());
  ASSERT_EQ(request(Json{{"op", "remember"}, {"text", "Deploys need the cache warmed"}})["ok"],
            true);
  for (const char* op : {"pin", "forget", "erase"}) {
    for (const Json& id : {Json("../../etc/passwd"), Json("a/b"), Json(".."), Json("a\nb"),
                           Json(nullptr), Json("000000000000")}) {
      const Json reply = request(Json{{"op", op}, {"id", id}});
      EXPECT_EQ(reply, Json({{"ok", false}, {"error", "unknown id"}})) << op << " " << id;
    }
    const Json typed = request(Json{{"op", op}, {"id", 5}});
    EXPECT_NE(typed.value("error", "").find("'id'"), string::npos) << op << ": " << typed;
  }

  const string core = entrylog::core_path(entrylog::project_memory_dir(root_));
  const string outside = tmp_.file("outside-core.md");
  ostrel::testing::write_all(outside, "theirs");
  ASSERT_EQ(::symlink(outside.c_str(), core.c_str()), 0);
  const Json linked = request(Json{{"op", "edit_core"}, {"text", "mine"}});
  EXPECT_EQ(linked["ok"], false) << linked;
  EXPECT_NE(linked.value("error", "").find("symbolic link " + core), string::npos) << linked;
  EXPECT_EQ(ostrel::testing::read_all(outside), "theirs");
}

// A full disk (a small file system of its own under the workspace, filled up) fails
// every write, and the reply says so, edit_core's as well as remember's.
TEST_F(ProcessTest, WritesToAFullDiskSayNoSpaceIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const string full = root_;
  fsx::make_dirs(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "no mount here: " << std::strerror(errno);
  }
  struct Unmount {
    string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{full};
  fsx::make_dirs(entrylog::project_memory_dir(full));
  proc::Child server = start();
  ASSERT_TRUE(answers());
  {
    fsx::UniqueFd fill(::open((full + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fill.valid());
    const string block(4096, 'x');
    while (::write(fill.get(), block.data(), block.size()) > 0) {
    }
  }
  for (const Json& r : {Json{{"op", "remember"}, {"text", "Deploys need the cache warmed"}},
                        Json{{"op", "edit_core"}, {"text", "Keep answers short."}}}) {
    const Json reply = request(r);
    EXPECT_NE(reply.value("error", "").find("No space left on device"), string::npos)
        << r << ": " << reply;
    if (r["op"] == "edit_core") {
      EXPECT_EQ(reply["ok"], false) << reply;
    }
  }
}

// A value of the wrong type is refused with an error naming its field before anything
// is written, never answered as if it were absent.
TEST_F(ProcessTest, WrongTypesAreRefusedNamingTheFieldAndWriteNothing) {
  proc::Child server = start();
  ASSERT_TRUE(answers());
  ASSERT_EQ(request(Json{{"op", "remember"}, {"text", "Deploys need the cache warmed"}})["ok"],
            true);
  const string turn_file = tmp_.file("turn.jsonl");
  ostrel::testing::write_all(turn_file, transcript());
  // A turn with events for the ledger and a path for the coverage ledger.
  const Json turn{{"op", "extract"}, {"transcript", transcript()}, {"transcript_path", turn_file}};
  struct Case {
    string field;
    Json request;  // sent as it is, with the workspace root
  };
  std::vector<Case> cases;
  for (const Json& bad : {Json(true), Json(1), Json("zz"), Json::object(), Json::array({1})}) {
    Json r = turn;
    r["candidates"] = bad;
    cases.push_back({"candidates", r});
  }
  cases.push_back({"transcript", Json{{"op", "ingest_events"}, {"transcript", nullptr}}});
  cases.push_back({"limit", Json{{"op", "search"}, {"query", "deploy"}, {"limit", -1}}});
  for (const Case& c : cases) {
    const string before = tree_of(root_, true);
    const Json reply = request(c.request);
    EXPECT_NE(reply.value("error", "").find("'" + c.field + "'"), string::npos)
        << c.request << ": " << reply;
    EXPECT_EQ(tree_of(root_, true), before) << c.request;
  }

  // A lone surrogate in the root reads as U+FFFD: a path the client never named.
  const string mangled = tmp_.file("w\xEF\xBF\xBDx");
  const string raw = R"({"op": "remember", "text": "Deploys need the cache warmed", "root": ")" +
                     tmp_.file("w") + R"(\ud800x"})";
  const Json reply = json::loads(send_raw(sock_, raw + "\n")).value_or(Json(nullptr));
  EXPECT_NE(reply.value("error", "").find("'root'"), string::npos) << reply;
  EXPECT_FALSE(pathx::exists(mangled));
}

// A cloned workspace may ship the embedding cache's vectors file as a link: retrieval
// and search must never cut the file it names, whether or not the store has vectors.
TEST_F(ProcessTest, ALinkedEmbeddingCacheIsNeverCut) {
  const Env models = stub_models();
  ASSERT_FALSE(models.empty());
  const string mem = entrylog::project_memory_dir(root_);
  const string outside = tmp_.file("precious.bin");
  proc::Child server = start(models);
  ASSERT_TRUE(answers());
  for (bool with_ids : {false, true}) {
    SCOPED_TRACE(with_ids ? "beside ids" : "no ids");
    std::filesystem::remove_all(root_);
    fsx::make_dirs(mem);
    for (const char* text : {"Auth tokens are signed with the auth key",
                             "Deploy runs make release from the main branch"})
      entrylog::append_entry(entrylog::jsonl_path(mem), entrylog::new_entry(text, "semantic"));
    // Not a whole number of rows of any width the stand-in gives.
    ostrel::testing::write_all(outside, string(1001, 'x'));
    ASSERT_EQ(::symlink(outside.c_str(), embedbank::embed_cache_path(mem).c_str()), 0);
    if (with_ids) ostrel::testing::write_all(embedbank::embed_ids_path(mem), "a\nb\n");
    for (const char* op : {"retrieve", "search", "retrieve"}) {
      const Json reply = request(Json{{"op", op}, {"query", "how are auth tokens signed?"}});
      EXPECT_FALSE(reply.contains("error")) << op << ": " << reply;
    }
    EXPECT_EQ(ostrel::testing::read_all(outside), string(1001, 'x'));
    EXPECT_TRUE(pathx::islink(embedbank::embed_cache_path(mem)));
  }
}

// The uses and association logs only rank: one that cannot be read (here a directory in
// its place) costs its ranking, never the operation.
TEST_F(ProcessTest, RankingLogsThatCannotBeReadCountAsEmpty) {
  const Env models = stub_models();
  ASSERT_FALSE(models.empty());
  const string mem = entrylog::project_memory_dir(root_);
  proc::Child server = start_logged(models);
  ASSERT_TRUE(answers());
  for (const char* text : {"Deploys need the cache warmed", "Auth tokens use the signing key"})
    ASSERT_EQ(request(Json{{"op", "remember"}, {"text", text}})["ok"], true);
  ASSERT_FALSE(request(Json{{"op", "retrieve"}, {"query", "deploy cache"}}).contains("error"));
  for (const string& log : {entrylog::uses_path(mem), entrylog::assoc_path(mem)}) {
    std::filesystem::remove(log);
    fsx::make_dirs(log);
  }
  const std::vector<Json> ops = {
      Json{{"op", "remember"}, {"text", "Releases are tagged from main"}},
      Json{{"op", "list"}},
      Json{{"op", "search"}, {"query", "deploy cache"}},
      Json{{"op", "retrieve"}, {"query", "deploy cache"}},
      Json{{"op", "consolidate"}},
      Json{{"op", "stats"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Json& op : ops) {
      const Json reply = request(op);
      EXPECT_FALSE(reply.contains("error")) << op << ": " << reply;
    }
  }
  EXPECT_EQ(request(Json{{"op", "list"}})["entries"].size(), 3u);
  const string err = stderr_of(server);
  for (const string& log : {entrylog::uses_path(mem), entrylog::assoc_path(mem)})
    EXPECT_EQ(text::count(err, log + " cannot be read"), 1u) << err;
}

const char* const kNoteWords[] = {
    "amber",   "basalt", "cedar",   "delta",   "ember",   "fjord",  "garnet", "harbor",
    "indigo",  "jasper", "kelp",    "lagoon",  "marble",  "nectar", "onyx",   "pepper",
    "quartz",  "raven",  "saffron", "tundra",  "umber",   "velvet", "willow", "xenon",
    "yarrow",  "zephyr", "anchor",  "bramble", "cobalt",  "dune",   "falcon", "glacier",
    "hazel",   "iris",   "juniper", "kestrel", "lichen",  "meadow", "nimbus", "orchid",
    "prairie", "quill",  "ridge",   "sorrel",  "thistle", "upland", "vortex", "walnut"};

// The association counts keep 16 logs: a user log that appears after 16 workspaces were
// ranked makes room while the workspace's own counts are still being read.
TEST_F(ProcessTest, AUserAssociationLogThatAppearsLateLeavesRankingWhole) {
  struct StopStubs {
    ~StopStubs() { genclient::kill_spawned_llms(); }
  } stop_stubs;
  const auto stub = ostrel::testing::start_stub();
  ASSERT_TRUE(stub);
  proc::Child server = start({{"OSTREL_EMBED_URL", stub->url}, {"OSTREL_RERANK_URL", stub->url}});
  ASSERT_TRUE(answers());
  auto on = [&](const string& root, Json r) {
    r["root"] = root;
    return call(sock_, r);
  };
  std::vector<string> roots;
  for (int w = 0; w < 16; ++w) {
    roots.push_back(tmp_.file("ws" + std::to_string(w)));
    fsx::make_dirs(roots.back());
    // Enough distinct memories in the first for ranking over the whole list at once.
    const int n = w == 0 ? 300 : 3;
    for (int i = 0; i < n; ++i) {
      string text = "Deploy note " + std::to_string(i) + ":";
      for (int k = 0; k < 6; ++k) text += " " + string(kNoteWords[(i * (2 * k + 3) + k * 11) % 48]);
      const Json entry{{"text", text}, {"type", "semantic"}};
      ASSERT_EQ(on(roots.back(), Json{{"op", "upsert"}, {"entry", entry}})["ok"], true);
    }
    for (int round = 0; round < 2; ++round) {
      const Json reply = on(roots.back(), Json{{"op", "retrieve"}, {"query", "deploy cache"}});
      ASSERT_TRUE(reply.contains("block") && !reply.contains("error")) << reply;
    }
  }
  ASSERT_GE(on(roots[0], Json{{"op", "list"}})["entries"].size(), 256u);
  ASSERT_TRUE(pathx::exists(entrylog::assoc_path(entrylog::project_memory_dir(roots[0]))));
  const string user = pathx::join(data_, "user-memory");
  fsx::make_dirs(user);
  ostrel::testing::write_all(pathx::join(user, "assoc.jsonl"), "");
  const Json reply = on(roots[0], Json{{"op", "retrieve"}, {"query", "deploy cache"}});
  EXPECT_TRUE(reply.contains("block") && !reply.contains("error")) << reply;
  EXPECT_FALSE(server.poll().has_value()) << "the server ended";
}

TEST_F(ProcessTest, NothingItCreatesIsGroupOrOtherWritableUnderUmaskZero) {
  // A data root the server makes itself; the endpoint stays in the test's directory.
  const string fresh = tmp_.file("fresh/data");
  proc::Child server =
      proc::Child::spawn({"/bin/sh", "-c", "umask 000 && OSTREL_DATA_DIR=\"$2\" exec \"$0\" \"$1\"",
                          recalld_program(), sock_, fresh},
                         options());
  ASSERT_TRUE(answers());
  ASSERT_EQ(request(Json{{"op", "remember"}, {"text", "Deploys need the cache warmed"}})["ok"],
            true);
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

// The user narrowed some store files and opened others to a group: every file the server
// replaces whole (the memory log on an erase, the core file, the embedding cache) keeps
// the mode the user gave it.
TEST_F(ProcessTest, FilesItReplacesKeepTheModeTheUserGaveThem) {
  const Env models = stub_models();
  ASSERT_FALSE(models.empty());
  proc::Child server = start(models);
  ASSERT_TRUE(answers());
  std::vector<string> ids;
  for (const char* text : {"Deploys need the cache warmed", "The staging proxy is on 8443"}) {
    const Json reply = request(Json{{"op", "remember"}, {"text", text}});
    ASSERT_EQ(reply["ok"], true) << reply;
    ids.push_back(json::get_str(reply, "id"));
  }
  ASSERT_EQ(request(Json{{"op", "edit_core"}, {"text", "Keep answers short."}})["ok"], true);
  ASSERT_EQ(request(Json{{"op", "search"}, {"query", "deploy cache"}}).contains("error"), false);
  const string mem = entrylog::project_memory_dir(root_);
  std::map<string, std::pair<mode_t, ino_t>> modes;
  int turn = 0;
  const string tree = tree_of(mem);
  for (std::string_view line : text::split_records(tree)) {
    const auto fields = text::split(line, " ");
    if (fields.size() != 3 || fields[1] != "f") continue;
    const mode_t mode = ++turn % 2 ? 0600 : 0640;
    const string path = pathx::join(mem, string(fields[0]));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << line;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    modes[string(fields[0])] = {mode, st.st_ino};
  }
  ASSERT_GE(modes.size(), 3u) << tree_of(mem);

  const Json erased = request(Json{{"op", "erase"}, {"id", ids[0]}});
  ASSERT_EQ(erased["ok"], true) << erased;
  ASSERT_EQ(request(Json{{"op", "edit_core"}, {"text", "Keep answers shorter."}})["ok"], true);
  ASSERT_EQ(request(Json{{"op", "search"}, {"query", "staging proxy"}}).contains("error"), false);
  std::vector<string> replaced;
  for (const auto& [rel, was] : modes) {
    struct stat st;
    if (::stat(pathx::join(mem, rel).c_str(), &st) != 0) continue;  // erased with the memory
    // The view is narrowed to the entry log it shows.
    const mode_t want = rel == "MEMORY.md" ? was.first & modes.at("memory.jsonl").first : was.first;
    EXPECT_EQ(st.st_mode & 07777, want) << rel;
    if (st.st_ino != was.second) replaced.push_back(rel);
  }
  for (const char* file : {"memory.jsonl", "core.md", "embeddings.ids"}) {
    EXPECT_NE(std::find(replaced.begin(), replaced.end(), file), replaced.end())
        << file << " was not replaced: " << text::join(replaced, " ");
  }
}

// Who may read a store file is the user's to say, with a group, an ACL and attributes as
// well as a mode: every operation that replaces the file keeps them, and the view of the
// entry log lets in no reader the log keeps out.
TEST_F(ProcessTest, FilesItReplacesKeepTheReadersTheUserGaveThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting another group needs root";
  namespace t = ostrel::testing;
  const gid_t group = t::other_group();
  ASSERT_NE(group, static_cast<gid_t>(-1));
  const Env models = stub_models();
  ASSERT_FALSE(models.empty());
  proc::Child server = start(models);
  ASSERT_TRUE(answers());
  const auto remember = [&](const char* text, const char* src, const char* dst) {
    const Json reply = request(
        Json{{"op", "remember"}, {"text", text}, {"relations", {{{"src", src}, {"dst", dst}}}}});
    EXPECT_EQ(reply["ok"], true) << reply;
    return json::get_str(reply, "id");
  };
  const std::vector<string> ids = {remember("Deploys need the cache warmed", "Deploy", "Cache"),
                                   remember("The staging proxy is on 8443", "Proxy", "Port 8443")};
  ASSERT_EQ(request(Json{{"op", "edit_core"}, {"text", "Keep answers short."}})["ok"], true);
  const string mem = entrylog::project_memory_dir(root_);
  // Reads as 0640, yet the owning group reads nothing and user 4242 reads.
  const std::vector<t::AclEntry> acl = {{t::kAclUserObj, 6},
                                        {t::kAclUser, 4, 4242},
                                        {t::kAclGroupObj, 0},
                                        {t::kAclMask, 4},
                                        {t::kAclOther, 0}};
  struct Kept {
    struct stat st;
    std::optional<string> acl, note;
  };
  std::map<string, Kept> kept;
  for (const char* name : {"memory.jsonl", "core.md", "graph.jsonl"}) {
    const string path = pathx::join(mem, name);
    if (t::set_xattr(path, "user.note", name) == ENOTSUP) GTEST_SKIP() << "no attributes here";
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0) << path;
    ASSERT_EQ(t::set_acl(path, acl), 0) << path;
    Kept& k = kept[name];
    ASSERT_EQ(::stat(path.c_str(), &k.st), 0);
    k.acl = t::acl_of(path);
    k.note = t::xattr_of(path, "user.note");
  }

  for (const Json& op : {Json{{"op", "erase"}, {"id", ids[0]}},
                         Json{{"op", "edit_core"}, {"text", "Keep answers shorter."}},
                         Json{{"op", "consolidate"}}}) {
    const Json reply = request(op);
    EXPECT_EQ(reply.value("ok", false), true) << op << ": " << reply;
  }
  remember("Releases are tagged from main", "Release", "Main");
  for (const auto& [name, was] : kept) {
    const string path = pathx::join(mem, name);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_NE(st.st_ino, was.st.st_ino) << name << " was not replaced";
    EXPECT_EQ(st.st_mode & 07777, was.st.st_mode & 07777) << name;
    EXPECT_EQ(st.st_gid, group) << name;
    EXPECT_EQ(t::acl_of(path), was.acl) << name;
    EXPECT_EQ(t::xattr_of(path, "user.note"), was.note) << name;
  }
  const string log = entrylog::jsonl_path(mem), view = entrylog::view_path(mem);
  struct stat st;
  ASSERT_EQ(::stat(view.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~kept["memory.jsonl"].st.st_mode, 0u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(t::acl_of(view), kept["memory.jsonl"].acl);

  // A plain 0600 entry log: the view, whatever its own mode was, is 0600 once rewritten.
  ASSERT_EQ(::removexattr(log.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(view.c_str(), 0644), 0);
  const Json erased = request(Json{{"op", "erase"}, {"id", ids[1]}});
  ASSERT_EQ(erased["ok"], true) << erased;
  ASSERT_EQ(::stat(view.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(t::acl_of(view));
  EXPECT_EQ(text::count(t::read_all(view), "[m:"), 1u) << t::read_all(view);
}

}  // namespace
}  // namespace ostrel::recalld::testing
