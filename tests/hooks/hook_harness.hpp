// The hook programs as the host runs them: a payload on standard input, a private data
// root, and a real memory server (the built program with the stand-in model server)
// shared by the tests of one suite.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "models/stub_harness.hpp"
#include "platform/ipc.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::hooks::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// Variables a hook reads that the test's own environment must not decide.
inline const std::vector<std::string> kHookVars = {"OSTREL_SKIP_MEMORY",
                                                   "OSTREL_SUBPROCESS",
                                                   "OSTREL_WORKSPACE_ID",
                                                   "OSTREL_MEMORY_SOCK",
                                                   "OSTREL_MEMORY_EXTRACTION",
                                                   "CLAUDE_PROJECT_DIR",
                                                   "OSTREL_MEMORY_INJECT",
                                                   "OSTREL_AGENT_ID",
                                                   "OSTREL_VOICE_DEBUG",
                                                   "OSTREL_MEMORY_AUTOCAPTURE",
                                                   "OSTREL_REALMS",
                                                   "OSTREL_MEMORY_DISABLED"};

// One run of a hook program with payload on stdin; the data root is data_dir. A run
// longer than timeout_sec is killed (Result::timed_out). wrapper: a command that runs the
// program as its last arguments (prlimit, say).
inline proc::Result run_hook(const std::string& program, const std::string& payload,
                             const std::string& data_dir, const Env& extra = {},
                             double timeout_sec = 30, std::vector<std::string> wrapper = {}) {
  proc::Options o;
  o.out = proc::Stream::kPipe;
  o.err = proc::Stream::kPipe;
  o.input = payload;
  o.env_unset = kHookVars;
  o.env_set = {{"OSTREL_DATA_DIR", data_dir}};
  for (const auto& kv : extra) o.env_set.push_back(kv);
  wrapper.push_back(ostrel::testing::built_program(program));
  return proc::run(wrapper, timeout_sec, o);
}

// One request, the parsed reply (null when none).
inline Json call(const std::string& sock, const Json& req, double timeout = 20) {
  ipc::Connection c = ipc::connect(sock, timeout);
  c.sendall(json::dumps(req) + "\n");
  return json::loads(c.recv_line(1 << 26)).value_or(Json(nullptr));
}

// Waits until no turn-end capture process of data_dir runs (they end within their own
// 15 s wait and a send); false after 60 s.
inline bool captures_done(const std::string& data_dir) {
  const std::string program = pathx::realpath(ostrel::testing::built_program("tapline"));
  const std::string mark = "OSTREL_DATA_DIR=" + data_dir;
  return ostrel::testing::wait_until(
      [&] {
        DIR* d = ::opendir("/proc");
        if (!d) return true;
        bool running = false;
        while (const dirent* e = ::readdir(d)) {
          const std::string pid = e->d_name;
          if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
          if (pathx::realpath("/proc/" + pid + "/exe") != program) continue;
          try {
            const std::string env = ostrel::testing::read_all("/proc/" + pid + "/environ");
            for (std::string_view v : text::split(env, std::string(1, '\0')))
              running = running || v == mark;
          } catch (const std::exception&) {
            // The process ended meanwhile.
          }
        }
        ::closedir(d);
        return !running;
      },
      60);
}

// A memory server process over data_dir with the stand-in for every model role, with
// the extra variables set for it and the stand-ins it starts.
class LiveServer {
 public:
  explicit LiveServer(std::string data_dir, const Env& extra = {}) : data_(std::move(data_dir)) {
    fsx::make_dirs(pathx::join(data_, "models"));
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kNull;
    o.env_unset = kHookVars;
    o.env_unset.insert(o.env_unset.end(),
                       {"OSTREL_LLM_URL", "OSTREL_EMBED_URL", "OSTREL_RERANK_URL"});
    o.env_set = {{"OSTREL_DATA_DIR", data_},
                 {"OSTREL_NO_PARENT_WATCH", "1"},
                 {"OSTREL_LLM_BIN", ostrel::testing::stub_program()}};
    for (const char* role : {"EMBED", "RERANK", "EXTRACTOR", "READER"}) {
      const std::string model = pathx::join(data_, std::string("models/") + role + ".gguf");
      ostrel::testing::write_all(model, "placeholder model\n");
      o.env_set.emplace_back(std::string("OSTREL_") + role + "_GGUF", model);
    }
    for (const auto& kv : extra) o.env_set.push_back(kv);
    child_ = proc::Child::spawn({ostrel::testing::built_program("recalld"), sock()}, o);
  }
  ~LiveServer() { child_.stop(20); }

  std::string sock() const { return pathx::join(data_, "memory.sock"); }
  // Bounded wait until the server answers with its embedder and reranker up.
  bool warm() const {
    return ostrel::testing::wait_until(
        [&] {
          try {
            const Json st = call(sock(), Json{{"op", "ping"}}, 2)["status"];
            return st["embedder"] == true && st["reranker"] == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        120);
  }

 private:
  std::string data_;
  proc::Child child_;
};

}  // namespace ostrel::hooks::testing
