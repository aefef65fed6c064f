/*
 * Tests the client that starts local model servers and talks to them over HTTP, mostly against a
 * stub server program that is steered through environment variables such as a log file, canned
 * replies, delays and exit codes. The fixture gives each stub a log file and a canned-reply file
 * in a temporary directory. Tests then read the log back to check the argv, the requests and their
 * bodies. All tests share the process-wide registry of spawned servers, which TearDown sweeps so
 * that no server outlives its test. A few tests use fake clocks so that time limits and grace
 * periods pass without real waiting.
 */
#include "models/genclient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "core/timeutil.hpp"
#include "models/stub_harness.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::genclient {
namespace {

using testing::FakeClock;
using testing::logged_argv;
using testing::requests_to;
using testing::ScopedEnv;
using testing::start_stub;
using testing::stub_program;
using testing::TempDir;
using testing::tiny_model;
using testing::wait_until;

// Fixture shared by the tests that start stub servers; it owns the temporary directory and the
// environment changes each test makes.
class GenclientTest : public ::testing::Test {
 protected:
  // Clears the GPU-layers and seed settings so that the surrounding environment cannot change the
  // expected argv or request bodies; log_ and canned_ are only paths here, and neither file exists
  // yet.
  void SetUp() override {
    env_.unset("OSTREL_LLM_NGL");
    env_.unset("OSTREL_EXTRACT_SEED");
    log_ = dir_.file("stub.log");
    canned_ = dir_.file("canned.jsonl");
  }
  // Kills every server the test started and empties the registry, which the tests that count
  // spawned_procs() depend on.
  void TearDown() override { kill_spawned_llms(); }

  // A stub that logs to log_ and answers from canned_ when that file exists.
  Spawned stub(const std::vector<std::string>& extra = {},
               std::initializer_list<std::pair<const char*, std::string>> more = {}) {
    // These settings exist only while the stub is being started, so the child inherits them and
    // the test's own environment is restored when stub() returns.
    ScopedEnv env{{"OSTREL_STUB_LOG", log_}, {"OSTREL_STUB_CANNED", canned_}};
    std::optional<Spawned> s = start_stub(extra, more);
    // ADD_FAILURE is used because ASSERT cannot return from a function that returns a value; the
    // empty Spawned it returns makes the caller's ASSERT_TRUE(s.proc) stop the test.
    if (!s) ADD_FAILURE() << "stub did not start";
    return s ? *s : Spawned{};
  }
  // Writes a single JSON record as one line of the file that the stub reads its canned replies
  // from.
  void canned(const Json& record) { testing::write_all(canned_, json::dumps(record) + "\n"); }
  // Body of the newest logged request to path, or "" when the stub logged none.
  std::string last_body(const std::string& path) {
    auto reqs = requests_to(log_, path);
    return reqs.empty() ? "" : json::get_str(reqs.back(), "body");
  }

  // Environment changes the test makes through env_ are undone when the fixture is destroyed.
  ScopedEnv env_;
  TempDir dir_;
  std::string log_;
  std::string canned_;
};

std::string port_of(const std::string& url) { return url.substr(url.rfind(':') + 1); }

// ---- Argument lists -------------------------------------------------------------------

TEST_F(GenclientTest, ServerArgvPlacesGpuLayersByPlatform) {
  // ngl is the OSTREL_LLM_NGL value, with nullopt meaning unset. On macOS an unset or blank value
  // adds "-ngl 99", on other systems it adds nothing, and any value that is set is trimmed and
  // passed on every system, including 0.
  struct Case {
    std::optional<std::string> ngl;
    Os os;
    std::vector<std::string> expect_ngl;  // empty: no "-ngl" pair
  } cases[] = {
      {std::nullopt, Os::kMacOS, {"-ngl", "99"}},
      {std::nullopt, Os::kLinux, {}},
      {std::nullopt, Os::kWindows, {}},
      {"   ", Os::kMacOS, {"-ngl", "99"}},  // blanks count as unset
      {"  ", Os::kLinux, {}},
      {"0", Os::kMacOS, {"-ngl", "0"}},
      {"0", Os::kLinux, {"-ngl", "0"}},
      {" 12 ", Os::kWindows, {"-ngl", "12"}},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.ngl) env.set("OSTREL_LLM_NGL", *c.ngl);
    // Expected order: program, model, host and port, then the optional -ngl pair, then "-np 1",
    // then the role's own arguments unchanged.
    std::vector<std::string> expect = {
        "/opt/ostrel-llm/server", "-m", "/m/model.gguf", "--host", "127.0.0.1", "--port", "4321"};
    expect.insert(expect.end(), c.expect_ngl.begin(), c.expect_ngl.end());
    expect.insert(expect.end(), {"-np", "1", "--reranking", "-c", "512"});
    // The enum is printed as its integer value in the failure message.
    EXPECT_EQ(server_argv("/opt/ostrel-llm/server", "/m/model.gguf", 4321,
                          {"--reranking", "-c", "512"}, c.os),
              expect)
        << "ngl=" << c.ngl.value_or("<unset>") << " os=" << static_cast<int>(c.os);
  }
}

// Each role's list is what one kind of server (embed, rerank, reader, extractor) gets. A fresh
// stub must log exactly the shared prefix, "-ngl 7" trimmed from " 7 ", "-np 1" and then the
// role's list, and it must answer /health.
TEST_F(GenclientTest, SpawnPassesEachRolesArgumentsAndAnswersHealth) {
  const std::vector<std::vector<std::string>> roles = {
      {"--embeddings", "--pooling", "last", "-c", "2048"},  // embed
      {"--reranking", "-c", "512"},                         // rerank
      {"-c", "32768"},                                      // reader
      {"-c", "15360", "--parallel", "3", "--spec-type", "ngram-simple", "--seed",
       "42"},  // extractor
  };
  env_.set("OSTREL_LLM_NGL", " 7 ");
  for (const auto& role : roles) {
    // Removed before each start so that the log holds only this start's argv.
    std::filesystem::remove(log_);
    Spawned s = stub(role);
    ASSERT_TRUE(s.proc);
    // rfind with position 0 is a starts-with check on the URL.
    EXPECT_EQ(s.url.rfind("http://127.0.0.1:", 0), 0u) << s.url;
    EXPECT_NE(s.url.back(), '/');
    std::vector<std::string> expect = {
        stub_program(), "-m",   tiny_model(), "--host", "127.0.0.1", "--port",
        port_of(s.url), "-ngl", "7",          "-np",    "1"};
    expect.insert(expect.end(), role.begin(), role.end());
    EXPECT_EQ(logged_argv(log_), expect);
    EXPECT_TRUE(llm_health(s.url));
    // An empty poll() result means the process is still running.
    EXPECT_FALSE(s.proc->poll());
  }
  // Every start stays registered, so all four servers are listed until TearDown sweeps them.
  EXPECT_EQ(spawned_procs().size(), roles.size());
}

// ---- Readiness -------------------------------------------------------------------------

TEST_F(GenclientTest, SpawnWaitsThrough503Period) {
  // The stub answers /health as not ready for 1.2 s, so the start must keep probing until the
  // server is ready.
  Spawned s = stub({}, {{"OSTREL_STUB_UNREADY_SEC", "1.2"}});
  ASSERT_TRUE(s.proc);
  auto health = requests_to(log_, "/health");
  // At least one not-ready probe must come before the final ready one, which shows that a 503 did
  // not end the wait.
  ASSERT_GE(health.size(), 2u);
  EXPECT_TRUE(json::get_bool(health.front(), "unready"));
  EXPECT_FALSE(json::get_bool(health.back(), "unready"));
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(int port) {
  // Plain blocking connect to the loopback address: it succeeds only when something is listening,
  // and a refused connection returns -1.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Plain blocking connect to the loopback address: it succeeds only when something is listening,
  // and a refused connection returns -1.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The --port of the stub that logs to log, once it accepts connections; 0 until then.
int listening_port(const std::string& log) {
  std::vector<std::string> argv = logged_argv(log);
  auto it = std::find(argv.begin(), argv.end(), "--port");
  // The pre-increment moves to the value after "--port"; a missing flag, or a flag with no value
  // after it, gives 0.
  if (it == argv.end() || ++it == argv.end()) return 0;
  int port = std::atoi(it->c_str());
  return port_open(port) ? port : 0;
}

// The stub stays unready far past kReadyLimitSec. Under a fake clock the start must give up, kill
// the stub with SIGKILL and return nothing, having probed at least once and spent at least the
// limit in fake time.
TEST_F(GenclientTest, ServerThatNeverGetsReadyIsKilledAtTheLimit) {
  FakeClock fake;
  Clock clock = fake.clock();
  // Each 0.5 s pause counts as 10 s, and returns once the server listens, so that the
  // probes reach it.
  clock.sleep = [&](double) {
    // Each sleep advances fake time by 10 s, so the number of probes is tied to the limit; the
    // test allows between 1 and 12.
    fake.now += 10;
    // Blocks in real time until the stub listens. Without this, fake time could pass the limit
    // before any probe reached the server.
    wait_until([&] { return listening_port(log_) != 0; });
  };
  ScopedEnv env{{"OSTREL_STUB_LOG", log_}, {"OSTREL_STUB_UNREADY_SEC", "100000"}};
  EXPECT_FALSE(spawn_llm_server(stub_program(), tiny_model(), {}, clock));
  ASSERT_EQ(spawned_procs().size(), 1u);
  EXPECT_EQ(spawned_procs()[0]->poll(), std::optional<int>(-SIGKILL));
  size_t probes = requests_to(log_, "/health").size();
  EXPECT_GE(probes, 1u);
  EXPECT_LE(probes, 12u);
  // The fake clock starts at 1000, so this difference is the fake time spent waiting.
  EXPECT_GE(fake.now - 1000.0, kReadyLimitSec);
}

// Neither a missing path nor a file without execute permission is registered, unlike a program
// that starts and then exits (see the sweep test below).
TEST_F(GenclientTest, MissingProgramReturnsNothingAndRegistersNothing) {
  EXPECT_FALSE(spawn_llm_server(dir_.file("no-such-ostrel-llm"), tiny_model(), {}));
  std::string not_exec = dir_.file("ostrel-llm-not-executable");
  testing::write_all(not_exec, "plain text\n");
  EXPECT_FALSE(spawn_llm_server(not_exec, tiny_model(), {}));
  EXPECT_TRUE(spawned_procs().empty());
}

// llm_program resolves OSTREL_LLM_BIN. Unset or empty is reported as not set, a bare name is
// searched on PATH, and an existing absolute path is used as it is. When the program is not found,
// path is empty and missing says why.
TEST_F(GenclientTest, ProgramIsLookedUpOnPathWhenNamedBare) {
  const std::string bin_dir = dir_.file("bin");
  std::filesystem::create_directories(bin_dir);
  const std::string installed = bin_dir + "/some-llm-server";
  // The script only has to exist and be executable; it is never run here.
  testing::write_all(installed, "#!/bin/sh\n");
  ::chmod(installed.c_str(), 0755);
  // PATH holds only bin_dir, so "other-llm-server" cannot be found anywhere else.
  env_.set("PATH", bin_dir);
  struct Case {
    std::optional<std::string> setting;  // nullopt: unset
    std::string path;                    // the program to run; "" for none
    std::string missing;                 // part of why not
  } cases[] = {
      {std::nullopt, "", "OSTREL_LLM_BIN is not set"},
      {"", "", "OSTREL_LLM_BIN is not set"},
      {"some-llm-server", installed, ""},
      {"other-llm-server", "", "\"other-llm-server\" (OSTREL_LLM_BIN) not found on PATH"},
      {installed, installed, ""},
      {dir_.file("gone/llm-server"), "",
       dir_.file("gone/llm-server") + " (OSTREL_LLM_BIN) not found"},
  };
  for (const Case& c : cases) {
    if (c.setting) {
      env_.set("OSTREL_LLM_BIN", *c.setting);
    } else {
      env_.unset("OSTREL_LLM_BIN");
    }
    const LlmProgram p = llm_program();
    const std::string shown = c.setting.value_or("(unset)");
    EXPECT_EQ(p.path, c.path) << shown;
    if (c.missing.empty()) {
      EXPECT_EQ(p.missing, "") << shown;
    } else {
      // missing only has to contain the expected phrase; the rest of the message is free.
      EXPECT_NE(p.missing.find(c.missing), std::string::npos) << shown << ": " << p.missing;
    }
  }
}

// reason_line takes the message from a JSON error object, or the string from a JSON error string.
// JSON with no words is returned as it is. Plain text gives its first non-blank line, invalid
// bytes become the replacement character U+FFFD, output is cut to 300 characters, and whitespace
// alone gives "".
TEST(ReasonLineTest, TakesTheServersOwnWordInOneLine) {
  // A 400-character line, so the 300-character cut is visible.
  const std::string long_line(400, 'x');
  struct Case {
    std::string said, line;
  } cases[] = {
      {"{\"error\": {\"code\": 500, \"message\": \"model is loading\"}}", "model is loading"},
      {"{\"error\": \"out of slots\"}", "out of slots"},
      {"{\"error\": {\"code\": 500}}", "{\"error\": {\"code\": 500}}"},  // no words: the line
      {"\n  \nerror: cannot load model\nsecond line\n", "error: cannot load model"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {long_line, long_line.substr(0, 300)},
      {" \n\t", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_line(c.said), c.line) << c.said;
}

// The script writes a blank line, the error line and "exiting" to standard error, then exits 1.
// failure receives the first non-blank line, and the logged message joins the lines with " | "
// after the exit status.
TEST_F(GenclientTest, FailedStartSaysWhyFromTheServersStandardError) {
  const std::string script = dir_.file("ostrel-llm-failing");
  testing::write_all(script,
                     "#!/bin/sh\necho >&2\necho 'error: bad magic in model file' >&2\n"
                     "echo 'exiting' >&2\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  // Starts non-empty to show that every call overwrites failure.
  std::string failure = "stale";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(spawn_llm_server(script, tiny_model(), {}, real_clock(), &failure));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failure, "error: bad magic in model file");
  EXPECT_NE(log.find("exit status 1): error: bad magic in model file | exiting"), std::string::npos)
      << log;

  {
    // With no output at all, failure falls back to the exit status alone.
    ScopedEnv quiet{{"OSTREL_STUB_EXIT", "3"}};  // says nothing
    EXPECT_FALSE(spawn_llm_server(stub_program(), tiny_model(), {}, real_clock(), &failure));
  }
  EXPECT_EQ(failure, "exit status 3");
  EXPECT_FALSE(
      spawn_llm_server(dir_.file("no-such-ostrel-llm"), tiny_model(), {}, real_clock(), &failure));
  // For a program that does not exist, failure names the path.
  EXPECT_NE(failure.find("no-such-ostrel-llm"), std::string::npos) << failure;
  ASSERT_TRUE(spawn_llm_server(stub_program(), tiny_model(), {}, real_clock(), &failure));
  // A start that succeeds resets failure to "".
  EXPECT_EQ(failure, "") << "a start that ran leaves no failure behind";
}

// A canned 500 reply with a JSON error message. Both the plain and the cancellable call (the flag
// pointer picks the path) must report kHttpStatus, status 500 and the message as reason, and
// describe_failure must prefix the given server name.
TEST_F(GenclientTest, ErrorStatusCarriesTheFirstLineOfItsBody) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  canned({{"path", "/v1/chat/completions"},
          {"status", 500},
          {"body", "{\"error\": {\"code\": 500, \"message\": \"context size exceeded\"}}"}});
  std::atomic<bool> flag{false};
  // Both completions are built into the initializer list before the loop body runs.
  for (const Completion& c :
       {llm_completion(s.url, "p"), llm_completion(s.url, "p", 30.0, 800, &flag)}) {
    EXPECT_EQ(c.failure, CompletionFailure::kHttpStatus);
    EXPECT_EQ(c.status, 500);
    EXPECT_EQ(c.reason, "context size exceeded");
    EXPECT_EQ(describe_failure(c, "the reader model server"),
              "the reader model server answered with HTTP status 500: context size exceeded");
  }
}

// A stub that exits with 3, and a stub that exits with 1 because its model file does not exist,
// both stay in the registry with their exit codes until kill_spawned_llms removes them.
TEST_F(GenclientTest, ProgramThatExitsAtOnceStaysRegisteredUntilTheSweep) {
  {
    ScopedEnv env{{"OSTREL_STUB_EXIT", "3"}};
    EXPECT_FALSE(spawn_llm_server(stub_program(), tiny_model(), {}));
  }
  EXPECT_FALSE(spawn_llm_server(stub_program(), dir_.file("missing.gguf"), {}));  // unusable model
  std::vector<ServerHandle> procs = spawned_procs();
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0]->poll(), std::optional<int>(3));
  EXPECT_EQ(procs[1]->poll(), std::optional<int>(1));
  kill_spawned_llms();
  EXPECT_TRUE(spawned_procs().empty());
}

// This process's standard error, sent to a file for the life of the object.
class CapturedStderr {
 public:
  // Redirects at the file-descriptor level. It flushes first so that buffered output goes to the
  // old stream, saves fd 2 with dup, then points fd 2 at the file. Child processes that inherit fd
  // 2 write there too, so a single logged line shows the client did not pass a child's raw
  // standard error through.
  explicit CapturedStderr(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // restore sets saved_ to -1, so calling finish and then the destructor restores only once.
  ~CapturedStderr() { restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // Ends the capture and returns what was written.
  std::string finish() {
    restore();
    // Read only after restoring, so no more writes can reach the file.
    return testing::read_all(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// The noisy script writes 3000 lines and then the real error, and exits 7. The failed start must
// still log exactly one line under 5000 bytes that begins with the program and exit status and
// ends with the last stderr line, so only the tail of standard error is kept.
TEST_F(GenclientTest, FailedStartWritesItsStatusAndStderrTail) {
  // Much more than a pipe holds before the last words.
  const std::string noisy = dir_.file("ostrel-llm-noisy");
  testing::write_all(noisy,
                     "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do echo \"noise line $i\" >&2; "
                     "i=$((i+1)); done\necho 'error: cannot bind 127.0.0.1' >&2\nexit 7\n");
  ASSERT_EQ(::chmod(noisy.c_str(), 0755), 0);
  const std::string missing = dir_.file("missing.gguf");
  struct Case {
    std::string program;
    std::string model;
    std::string status;
    std::string ends_with;
  } cases[] = {
      {noisy, tiny_model(), "(exit status 7): ", " | error: cannot bind 127.0.0.1\n"},
      {stub_program(), missing,
       "(exit status 1): ", ": ostrel-llm-stub: cannot read model file " + missing + "\n"},
  };
  for (const Case& c : cases) {
    CapturedStderr err(dir_.file("stderr.txt"));
    EXPECT_FALSE(spawn_llm_server(c.program, c.model, {}));
    std::string written = err.finish();
    // One newline means the client wrote one line for the failed start.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    EXPECT_TRUE(written.starts_with("ostrel-memory: model server " + c.program +
                                    " failed to start " + c.status))
        << written;
    EXPECT_TRUE(written.ends_with(c.ends_with)) << written;
    EXPECT_LT(written.size(), 5000u);
  }
}

// With DAEMONIZE=once the launched stub exits 0 when /health is asked, and a forked copy answers
// the probe. The start must still fail, because the process it owns has ended; the log shows that
// a probe was answered.
TEST_F(GenclientTest, AnswerAfterOurProcessEndedDoesNotCount) {
  // The started process exits as soon as /health is asked; a forked server answers.
  ScopedEnv env{{"OSTREL_STUB_LOG", log_}, {"OSTREL_STUB_DAEMONIZE", "once"}};
  EXPECT_FALSE(spawn_llm_server(stub_program(), tiny_model(), {}));
  ASSERT_EQ(spawned_procs().size(), 1u);
  EXPECT_EQ(spawned_procs()[0]->poll(), std::optional<int>(0));
  EXPECT_FALSE(requests_to(log_, "/health").empty());
}

// ---- Stopping --------------------------------------------------------------------------------

TEST_F(GenclientTest, KillSpawnedTerminatesEveryServerAndEmptiesTheRegistry) {
  // Two live stubs are swept by two threads at once. Each must end by SIGTERM, the registry must
  // be empty and the URL must stop answering.
  Spawned a = stub();
  Spawned b = stub();
  ASSERT_TRUE(a.proc && b.proc);
  // Two sweeps at once must tolerate each other.
  std::thread other([] { kill_spawned_llms(); });
  kill_spawned_llms();
  other.join();
  EXPECT_EQ(a.proc->poll(), std::optional<int>(-SIGTERM));
  EXPECT_EQ(b.proc->poll(), std::optional<int>(-SIGTERM));
  EXPECT_TRUE(spawned_procs().empty());
  EXPECT_FALSE(llm_health(a.url));
  kill_spawned_llms();  // nothing left to do
  a.proc->kill();       // a reaped handle signals nobody
  EXPECT_EQ(a.proc->poll(), std::optional<int>(-SIGTERM));
}

// Both stubs ignore SIGTERM. Under a fake clock the sweep must signal both, wait one grace period
// for the two of them together and then SIGKILL both. The fake time spent must be at least
// kStopGraceSec and less than the grace plus two poll steps.
TEST_F(GenclientTest, ServersIgnoringSigtermAreKilledAfterOneSharedGrace) {
  Spawned a = stub({}, {{"OSTREL_STUB_IGNORE_TERM", "1"}});
  Spawned b = stub({}, {{"OSTREL_STUB_IGNORE_TERM", "1"}});
  ASSERT_TRUE(a.proc && b.proc);
  FakeClock fake;
  kill_spawned_llms(fake.clock());
  EXPECT_EQ(a.proc->poll(), std::optional<int>(-SIGKILL));
  EXPECT_EQ(b.proc->poll(), std::optional<int>(-SIGKILL));
  const double waited = fake.now - 1000.0;
  // The 1e-9 allows for rounding in summed fake poll steps.
  EXPECT_GE(waited, kStopGraceSec - 1e-9);
  EXPECT_LT(waited, kStopGraceSec + 2 * kStopPollSec);  // one grace for both, not two
  EXPECT_TRUE(spawned_procs().empty());
}

// ---- Orphans -----------------------------------------------------------------------------------

std::optional<std::string> proc_stat(pid_t pid) {
  // First line of /proc/<pid>/stat, or nullopt once the process is gone and the file cannot be
  // read; this only works on Linux.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return std::nullopt;
  return s;
}
// The command name in parentheses may contain spaces or ')', so fields are found from the last
// ')'. In "123 (stub) S 1 ..." the ')' is at index 9, the state 'S' at 11 (+2) and the parent pid
// at 13 (+4).
char proc_state(const std::string& stat) { return stat[stat.rfind(')') + 2]; }
long proc_ppid(const std::string& stat) {
  return std::strtol(stat.c_str() + stat.rfind(')') + 4, nullptr, 10);
}
// A zombie ('Z') or dead ('X') process counts as ended: it no longer runs, even though it has not
// been reaped.
bool ended(pid_t pid) {
  auto s = proc_stat(pid);
  return !s || proc_state(*s) == 'Z' || proc_state(*s) == 'X';
}

// Starts program so that its server ends up orphaned; returns the server's pid.
pid_t start_orphan(const std::string& program, const std::string& log) {
  // The stub is told to listen on this port through --port.
  int port = reserve_port();
  proc::Options opts;
  // Standard output is discarded.
  opts.out = proc::Stream::kNull;
  opts.env_set = {{"OSTREL_STUB_DAEMONIZE", "stay"}, {"OSTREL_STUB_LOG", log}};
  // Started through proc::Child directly, not spawn_llm_server, so the server is never in the
  // registry and can become an orphan.
  proc::Child parent = proc::Child::spawn(
      {program, "-m", tiny_model(), "--host", "127.0.0.1", "--port", std::to_string(port)}, opts);
  // With DAEMONIZE=stay the launched process forks the server and exits 0, leaving the server
  // without its parent.
  EXPECT_EQ(parent.wait(10), std::optional<int>(0));
  // The server's pid comes from the "start" event in its log; 0 when there is none.
  for (const Json& rec : testing::read_log(log)) {
    if (json::get_str(rec, "event") == "start")
      return static_cast<pid_t>(json::get_int(rec, "pid"));
  }
  return 0;
}

// Orphans of the configured program must be reaped, while orphans of a byte-identical copy at
// another path and a live server this process started from the same program must be left alone. An
// empty configured program matches nothing.
TEST_F(GenclientTest, ReaperSignalsOnlyOrphansOfTheConfiguredProgram) {
  // The configured program is a private copy, so that no other test's reaper (every
  // engine that starts reaps the orphans of its program) takes this test's orphan.
  const std::string ours = dir_.file("ostrel-llm");
  // A copy of the program elsewhere: its orphans carry the marker but are not ours.
  const std::string copy = dir_.file("other-ostrel-llm");
  for (const std::string& c : {ours, copy}) {
    // Both files have identical contents, so only their paths tell them apart.
    std::filesystem::copy_file(stub_program(), c);
    ::chmod(c.c_str(), 0755);
  }

  pid_t orphan = start_orphan(ours, dir_.file("orphan.log"));
  pid_t foreign = start_orphan(copy, dir_.file("foreign.log"));
  // Whatever happens below, no test server outlives the test.
  struct Cleanup {
    std::vector<pid_t> pids;
    // The destructor runs even when an ASSERT below returns early, so neither orphan is left
    // running.
    ~Cleanup() {
      for (pid_t p : pids) {
        if (p > 0 && !ended(p)) ::kill(p, SIGKILL);
      }
    }
  } cleanup{{orphan, foreign}};
  // Checked after cleanup exists, so a pid that was found is still killed when the other is 0.
  ASSERT_GT(orphan, 0);
  ASSERT_GT(foreign, 0);
  // A server of the configured program that this process started is no orphan.
  std::optional<Spawned> owned;
  {
    ScopedEnv env{{"OSTREL_STUB_LOG", log_}, {"OSTREL_STUB_CANNED", canned_}};
    owned = genclient::spawn_llm_server(ours, tiny_model(), {});
  }
  ASSERT_TRUE(owned && owned->proc);

  auto stat = proc_stat(orphan);
  ASSERT_TRUE(stat);
  // The checks only hold where orphans are adopted by process 1; under a subreaper the parent
  // differs and the test is skipped.
  if (proc_ppid(*stat) != 1)
    GTEST_SKIP() << "orphans are adopted by a subreaper here, not by process 1";

  reap_orphaned_llm("");  // no configured program: nothing to match
  EXPECT_FALSE(ended(orphan));

  reap_orphaned_llm(ours);
  // The signal takes effect asynchronously, so the test waits for the orphan to end.
  EXPECT_TRUE(wait_until([&] { return ended(orphan); }));
  EXPECT_FALSE(ended(foreign));
  // The server this process owns must still run and answer after the reap.
  EXPECT_FALSE(owned->proc->poll());
  EXPECT_TRUE(llm_health(owned->url));
}

// The sweep at the end of a process races starts on other threads: none of them may
// leave a server running, and none may start once the sweep has begun.
TEST_F(GenclientTest, ConcurrentStartsDuringTheLastSweepLeaveNoServerRunning) {
  // Reopens starts when the test ends, even after an early ASSERT, so later tests can still spawn
  // servers.
  struct Reopen {
    ~Reopen() { reopen_llm_starts(); }
  } reopen;
  ScopedEnv env{{"OSTREL_STUB_LOG", log_}};
  // Collects the pid from every "start" event, including those of servers that were killed later.
  auto started_pids = [&] {
    std::vector<pid_t> pids;
    for (const Json& rec : testing::read_log(log_)) {
      if (json::get_str(rec, "event") == "start")
        pids.push_back(static_cast<pid_t>(json::get_int(rec, "pid")));
    }
    return pids;
  };
  std::atomic<int> up{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  // Three threads start servers in a loop until stop is set, so starts keep racing the sweep and
  // the closed state that follows it.
  for (int t = 0; t < 3; ++t) {
    starters.emplace_back([&] {
      while (!stop) {
        if (spawn_llm_server(stub_program(), tiny_model(), {})) ++up;
      }
    });
  }
  // At least two starts must succeed before the sweep; the second argument is the wait limit.
  ASSERT_TRUE(wait_until([&] { return up.load() >= 2; }, 30));
  // Closes further starts and sweeps the registry; llm_starts_closed must report the closure.
  kill_spawned_llms_for_exit();
  EXPECT_TRUE(llm_starts_closed());
  // stop is set only after the sweep, so the starters go on trying while it runs and after it
  // ends.
  stop = true;
  for (std::thread& t : starters) t.join();

  EXPECT_TRUE(spawned_procs().empty());
  const std::vector<pid_t> pids = started_pids();
  EXPECT_GE(pids.size(), 2u);
  for (pid_t pid : pids) {
    // Every server that logged a start must end within the wait; the SIGKILL fallback makes sure a
    // failure leaves nothing running.
    EXPECT_TRUE(wait_until([&] { return ended(pid); }, 10)) << pid << " still runs";
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
  // After the closure a start is refused before any process runs, so the log gains no start event.
  EXPECT_FALSE(spawn_llm_server(stub_program(), tiny_model(), {}));
  EXPECT_EQ(started_pids().size(), pids.size());  // refused before anything started
}

// ---- Health ------------------------------------------------------------------------------------

TEST_F(GenclientTest, HealthProbe) {
  // Trailing slashes are dropped, so the probe path is exactly "/health". A 500 reply, a reply
  // slower than the time-out, a port with nothing listening and an unparsable URL all count as
  // unhealthy, and the server is healthy again once the canned file is removed.
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  EXPECT_TRUE(llm_health(s.url + "///"));
  EXPECT_EQ(requests_to(log_, "/health").back()["path"], "/health");

  canned({{"path", "/health"}, {"status", 500}, {"body", "{}"}});
  EXPECT_FALSE(llm_health(s.url));
  std::filesystem::remove(canned_);

  canned({{"path", "/health"}, {"delay_ms", 2500}, {"body", "{}"}});
  EXPECT_FALSE(llm_health(s.url));  // slower than the 1 s time-out
  std::filesystem::remove(canned_);

  // Nothing listens on this port, so the connection is refused.
  EXPECT_FALSE(llm_health("http://127.0.0.1:" + std::to_string(reserve_port())));
  EXPECT_FALSE(llm_health("not a url"));
  EXPECT_TRUE(llm_health(s.url));
}

// ---- Completions
// ---------------------------------------------------------------------------------

TEST_F(GenclientTest, CompletionRequestBody) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  const std::string head =
      "{\"messages\": [{\"role\": \"user\", \"content\": \"caf\\u00e9 \\u2014 ok\"}], "
      "\"temperature\": 0.1, \"max_tokens\": ";
  const std::string tail =
      ", \"stream\": false, \"cache_prompt\": true, \"chat_template_kwargs\": "
      "{\"enable_thinking\": false}";
  struct Case {
    std::optional<std::string> seed;
    int max_tokens;
    std::string expect_end;
  } cases[] = {
      {std::nullopt, 800, "}"},
      {"", 800, "}"},
      {"42", 800, ", \"seed\": 42}"},
      {" -7 ", 64, ", \"seed\": -7}"},
      {"abc", 800, "}"},  // not an integer: counts as unset
      {"4.5", 800, "}"},
      {"99999999999999999999999", 800, "}"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.seed) env.set("OSTREL_EXTRACT_SEED", *c.seed);
    // 800 is the default max_tokens, so those cases use the short form of the call.
    auto reply = c.max_tokens == 800 ? llm_complete(s.url, "café — ok")
                                     : llm_complete(s.url, "café — ok", 30.0, c.max_tokens);
    EXPECT_TRUE(reply);
    EXPECT_EQ(last_body("/v1/chat/completions"),
              head + std::to_string(c.max_tokens) + tail + c.expect_end)
        << "seed=" << c.seed.value_or("<unset>");
  }
}

// The plain call returns content only for status 200, while the cancellable call also reads
// content from a 500 body. Content is returned untrimmed and empty content returns "". No choices,
// null content, a body that is not JSON and invalid UTF-8 all return nothing.
TEST_F(GenclientTest, CompletionRepliesOnBothPaths) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  const std::string good = "{\"choices\": [{\"message\": {\"content\": \"  kept as is \\n\"}}]}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> plain;
    std::optional<std::string> cancellable;
  } cases[] = {
      {"good", 200, good, "  kept as is \n", "  kept as is \n"},
      {"empty content", 200, "{\"choices\": [{\"message\": {\"content\": \"\"}}]}", "", ""},
      {"no choices", 200, "{\"choices\": []}", std::nullopt, std::nullopt},
      {"error status, good body", 500, good, std::nullopt, "  kept as is \n"},
      {"error status", 500, "{\"error\": \"boom\"}", std::nullopt, std::nullopt},
      {"not json", 200, "choices", std::nullopt, std::nullopt},
      {"null content", 200, "{\"choices\": [{\"message\": {\"content\": null}}]}", std::nullopt,
       std::nullopt},
      {"bad utf-8", 200, "{\"choices\": [{\"message\": {\"content\": \"\xff\"}}]}", std::nullopt,
       std::nullopt},
  };
  const std::string body_file = dir_.file("reply.json");
  for (const Case& c : cases) {
    testing::write_all(body_file, c.body);  // raw bytes, as the server sends them
    canned({{"path", "/v1/chat/completions"}, {"status", c.status}, {"body_file", body_file}});
    std::atomic<bool> flag{false};
    EXPECT_EQ(llm_complete(s.url, "p"), c.plain) << c.name;
    EXPECT_EQ(llm_complete(s.url, "p", 30.0, 800, &flag), c.cancellable) << c.name;
  }
}

// The plain call appends the API path to the whole base URL with trailing slashes removed, so
// "/prefix/" reaches a path the stub does not serve. The cancellable call keeps only the scheme,
// host and port, so it reaches the stub's default "OK." reply. A URL without a scheme fails.
TEST_F(GenclientTest, BaseUrlPathIsKeptOnlyOnThePlainPath) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  std::atomic<bool> flag{false};
  // The stub serves no /prefix/v1/... path.
  EXPECT_FALSE(llm_complete(s.url + "/prefix/", "hello"));
  EXPECT_EQ(llm_complete(s.url + "/prefix/", "hello", 30.0, 800, &flag), "OK.");
  EXPECT_EQ(llm_complete(s.url + "/", "hello"), "OK.");
  EXPECT_FALSE(llm_complete("no scheme", "hello", 30.0, 800, &flag));
}

TEST_F(GenclientTest, CompletionTimesOut) {
  // Every reply is delayed 3 s, so the 0.5 s limit fails on both paths, and a limit of 0 means no
  // time at all, not no limit.
  Spawned s = stub({}, {{"OSTREL_STUB_DELAY_MS", "3000"}});
  ASSERT_TRUE(s.proc);
  std::atomic<bool> flag{false};
  EXPECT_FALSE(llm_complete(s.url, "hello", 0.5));
  EXPECT_FALSE(llm_complete(s.url, "hello", 0.5, 800, &flag));
  EXPECT_FALSE(llm_complete(s.url, "hello", 0.0));
}

// The stub would take 30 s to reply. The flag is set 300 ms after the request is logged, and the
// call must return kCancelled within 0.5 s of that, even though no bytes arrive in the meantime.
TEST_F(GenclientTest, CancelStopsARequestInFlightAtOnce) {
  Spawned s = stub({}, {{"OSTREL_STUB_DELAY_MS", "30000"}});
  ASSERT_TRUE(s.proc);
  std::atomic<bool> flag{false};
  // set_at is stored before flag, so once the call returns because of the flag, set_at already
  // holds the time it was set.
  std::atomic<double> set_at{0};
  std::thread canceller([&] {
    wait_until([&] { return !requests_to(log_, "/v1/chat/completions").empty(); });
    // Well inside the transfer, where nothing arrives for the progress callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_at = timeutil::monotonic();
    flag = true;
  });
  Completion reply = llm_completion(s.url, "hello", 600.0, 800, &flag);
  const double latency = timeutil::monotonic() - set_at;
  canceller.join();
  EXPECT_FALSE(reply.content);
  EXPECT_EQ(reply.failure, CompletionFailure::kCancelled);
  EXPECT_LT(latency, 0.5);
  // Records the measured latency in the test report.
  RecordProperty("cancel_seconds", std::to_string(latency));
}

// Each case checks the failure kind on both paths and the plain call's status. A refused
// connection gives kConnection with status 0, a delay past the limit or a limit of 0 gives
// kTimeout, a 503 gives kHttpStatus with 503, and a 200 with a non-JSON body gives kBadReply with
// 200. Content is present only when there is no failure.
TEST_F(GenclientTest, FailedCompletionsSayWhy) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  const std::string closed = "http://127.0.0.1:" + std::to_string(reserve_port());
  struct Case {
    const char* name;
    Json canned;  // null: the stub's own reply
    std::string url;
    double timeout;
    CompletionFailure plain;
    CompletionFailure cancellable;
    long status;
  } cases[] = {
      {"answered", nullptr, s.url, 30, CompletionFailure::kNone, CompletionFailure::kNone, 200},
      {"refused", nullptr, closed, 30, CompletionFailure::kConnection,
       CompletionFailure::kConnection, 0},
      {"slow", Json{{"content", "late"}, {"delay_ms", 3000}}, s.url, 0.4,
       CompletionFailure::kTimeout, CompletionFailure::kTimeout, 0},
      {"no time", nullptr, s.url, 0, CompletionFailure::kTimeout, CompletionFailure::kTimeout, 0},
      {"status", Json{{"status", 503}, {"body", "{\"error\": \"loading\"}"}}, s.url, 30,
       CompletionFailure::kHttpStatus, CompletionFailure::kHttpStatus, 503},
      {"garbage", Json{{"body", "<html>"}}, s.url, 30, CompletionFailure::kBadReply,
       CompletionFailure::kBadReply, 200},
  };
  for (const Case& c : cases) {
    // An empty canned file makes the stub fall back to its own default reply.
    testing::write_all(canned_, c.canned.is_null() ? "" : json::dumps(c.canned) + "\n");
    std::atomic<bool> flag{false};
    Completion plain = llm_completion(c.url, "hello", c.timeout);
    Completion cancellable = llm_completion(c.url, "hello", c.timeout, 800, &flag);
    EXPECT_EQ(plain.failure, c.plain) << c.name;
    EXPECT_EQ(cancellable.failure, c.cancellable) << c.name;
    EXPECT_EQ(plain.content.has_value(), c.plain == CompletionFailure::kNone) << c.name;
    EXPECT_EQ(plain.status, c.status) << c.name;
  }
  // failure_code maps failure kinds to fixed text codes.
  EXPECT_EQ(failure_code(CompletionFailure::kConnection), "connection_failed");
  EXPECT_EQ(failure_code(CompletionFailure::kBadReply), "unreadable_reply");
}

// With the flag already set, the call reports kCancelled and no request reaches the stub.
TEST_F(GenclientTest, CancelAlreadySetSendsNothing) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  std::atomic<bool> flag{true};
  EXPECT_EQ(llm_completion(s.url, "hello", 30.0, 800, &flag).failure,
            CompletionFailure::kCancelled);
  EXPECT_TRUE(requests_to(log_, "/v1/chat/completions").empty());
}

// ---- Embeddings --------------------------------------------------------------------------------

double norm(const std::vector<double>& v) {
  // Euclidean length of the vector.
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  // Only the first a.size() entries are read, so b must be at least as long as a.
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The stub returns 64-wide unit vectors. The query with its instruction prefix and the passage
// must come out the same, unrelated text must come out different, and the same text must give the
// same vector again. The body shows that e5_query adds the instruction, e5_passage changes nothing
// and "" is sent as it is.
TEST_F(GenclientTest, EmbeddingsFromTheStub) {
  Spawned s = stub({"--embeddings", "--embd-dim", "64"});
  ASSERT_TRUE(s.proc);
  auto vecs = llm_embed(s.url, {e5_query("deploy the kestrel backend"),
                                e5_passage("Deploy the kestrel backend"), "tea with lemon", ""});
  ASSERT_TRUE(vecs);
  ASSERT_EQ(vecs->size(), 4u);
  for (const auto& v : *vecs) {
    EXPECT_EQ(v.size(), 64u);
    EXPECT_NEAR(norm(v), 1.0, 1e-5);
  }
  EXPECT_NEAR(dot((*vecs)[0], (*vecs)[1]), 1.0, 1e-5);  // the query instruction is not content
  EXPECT_LT(dot((*vecs)[0], (*vecs)[2]), 0.5);
  EXPECT_EQ(last_body("/v1/embeddings"),
            "{\"input\": [\"Instruct: Retrieve memory relevant to the request\\nQuery: deploy the "
            "kestrel backend\", \"Deploy the kestrel backend\", \"tea with lemon\", \"\"]}");
  auto again = llm_embed(s.url, {"tea with lemon"});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], (*vecs)[2]);
}

// Vectors are taken in reply order, ignoring "index", and kept even when there are more than
// texts; empty data gives an empty list. Missing data, an element without an embedding, a
// non-numeric value or a non-200 status give nothing.
TEST_F(GenclientTest, EmbeddingReplies) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  using Vecs = std::vector<std::vector<double>>;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Vecs> expect;
  } cases[] = {
      {"reply order, not index", 200,
       R"({"data": [{"index": 1, "embedding": [1, 0.5]}, {"index": 0, "embedding": [2]}]})",
       Vecs{{1, 0.5}, {2}}},
      {"more vectors than texts", 200,
       R"({"data": [{"embedding": [1]}, {"embedding": [2]}, {"embedding": [3]}]})",
       Vecs{{1}, {2}, {3}}},
      {"empty data", 200, R"({"data": []})", Vecs{}},
      {"no data", 200, R"({"object": "list"})", std::nullopt},
      {"element without embedding", 200, R"({"data": [{"index": 0}]})", std::nullopt},
      {"non-numeric element", 200, R"({"data": [{"embedding": [1, "x"]}]})", std::nullopt},
      {"error status", 503, R"({"data": []})", std::nullopt},
  };
  for (const Case& c : cases) {
    canned({{"path", "/v1/embeddings"}, {"status", c.status}, {"body", c.body}});
    EXPECT_EQ(llm_embed(s.url, {"a", "b"}), c.expect) << c.name;
  }
}

// ---- Rerank
// ------------------------------------------------------------------------------------------

TEST_F(GenclientTest, RerankNormalisesScoresInIndexOrder) {
  Spawned s = stub();
  ASSERT_TRUE(s.proc);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"q", "a"}, {"q", "b"}, {"q", "c"}};
  struct Case {
    const char* name;
    std::string body;
    std::vector<double> expect;
  } cases[] = {
      {"sorted by index",
       R"({"results": [{"index": 2, "relevance_score": 0.1}, {"index": 0, "relevance_score": 3.0},
                       {"index": 1, "relevance_score": -1.0}]})",
       {1.0, 0.0, 0.275}},
      {"all equal",
       R"({"results": [{"index": 0, "relevance_score": 2}, {"index": 1, "relevance_score": 2}]})",
       {}},
      {"best below -5",
       R"({"results": [{"index": 0, "relevance_score": -7.0}, {"index": 1, "relevance_score": -6.0}]})",
       {}},
      {"best exactly -5",
       R"({"results": [{"index": 0, "relevance_score": -5.0}, {"index": 1, "relevance_score": -6.0}]})",
       {1.0, 0.0}},
      {"numeric text and missing fields",
       R"({"results": [{"relevance_score": " 4 "}, {"index": 1}]})",
       {1.0, 0.0}},
      {"no results", R"({"object": "list"})", {}},
      {"null score",
       R"({"results": [{"index": 0, "relevance_score": null}, {"index": 1, "relevance_score": 1}]})",
       {}},
      {"text score",
       R"({"results": [{"index": 0, "relevance_score": "high"}, {"index": 1, "relevance_score": 1}]})",
       {}},
      {"result not an object", R"({"results": [1, 2]})", {}},
      {"reply not an object", R"([1, 2])", {}},
  };
  for (const Case& c : cases) {
    canned({{"path", "/v1/rerank"}, {"body", c.body}});
    std::vector<double> got = llm_rerank(s.url, pairs);
    ASSERT_EQ(got.size(), c.expect.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expect[i], 1e-12) << c.name;
  }
  // The query comes from the pairs, and the documents are sent in pair order.
  EXPECT_EQ(last_body("/v1/rerank"), R"({"query": "q", "documents": ["a", "b", "c"]})");
}

// The stub's reranker ranks the document that answers the query highest (1.0) and the unrelated
// one lowest (0.0). With no shared words the scores have no spread and the result is empty. Empty
// pairs return empty without sending a request.
TEST_F(GenclientTest, RerankFromTheStubAndEmptyPairs) {
  Spawned s = stub({"--reranking"});
  ASSERT_TRUE(s.proc);
  std::vector<double> got = llm_rerank(
      s.url, {{"which port does the api use", "The dashboard is blue."},
              {"which port does the api use", "The API listens on port 8080."},
              {"which port does the api use", "Port numbers for the api are in config.toml."}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], 1.0);
  EXPECT_EQ(got[0], 0.0);
  EXPECT_GT(got[2], 0.0);
  // Nothing shares a word with the query: the reranker has no opinion.
  EXPECT_TRUE(llm_rerank(s.url, {{"zebra", "apple pie"}, {"zebra", "lemon tart"}}).empty());
  size_t before = requests_to(log_, "/v1/rerank").size();
  EXPECT_TRUE(llm_rerank(s.url, {}).empty());
  EXPECT_EQ(requests_to(log_, "/v1/rerank").size(), before);
}

// ---- Pure helpers
// ------------------------------------------------------------------------------------

TEST(GenclientText, QueryAndPassageShapes) {
  // An empty query gives the instruction alone, without the "\nQuery: " part, and passages are
  // returned unchanged, spaces included.
  EXPECT_EQ(e5_query("where is the config"),
            "Instruct: Retrieve memory relevant to the request\nQuery: where is the config");
  EXPECT_EQ(e5_query(""), std::string(EMBED_INSTRUCT));
  EXPECT_EQ(e5_passage(""), "");
  EXPECT_EQ(e5_passage(" as is "), " as is ");
}

// Exactly 0.5 at 0, saturates to exactly 0 and 1 at ±1000, and 1/(1+e^-2) ≈ 0.8808 at 2.
TEST(GenclientText, Sigmoid) {
  EXPECT_EQ(sigmoid(0), 0.5);
  EXPECT_EQ(sigmoid(-1000), 0.0);
  EXPECT_EQ(sigmoid(1000), 1.0);
  EXPECT_NEAR(sigmoid(2), 0.8807970779778823, 1e-15);
}

// The seed is trimmed and may carry a sign and single underscores between digits. A leading or
// doubled underscore, hex, words and values beyond the int64 range read as unset;
// 9223372036854775807 is the largest value accepted.
TEST(GenclientText, ExtractSeed) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<int64_t> expect;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"42", 42},
      {"+5", 5},
      {" -3\n", -3},
      {"1_000", 1000},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"0x10", std::nullopt},
      {"seed", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.raw) {
      env.set("OSTREL_EXTRACT_SEED", *c.raw);
    } else {
      env.unset("OSTREL_EXTRACT_SEED");
    }
    EXPECT_EQ(extract_seed(), c.expect) << c.raw.value_or("<unset>");
  }
}

}  // namespace
}  // namespace ostrel::genclient
