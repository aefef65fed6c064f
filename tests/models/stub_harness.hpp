// Helpers for tests that run the stand-in model server: environment switches set for
// one scope, the server's request log, and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "models/genclient.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::testing {

inline std::string stub_program() { return built_program("ostrel-llm-stub"); }
inline std::string tiny_model() { return fixture_path("models/tiny.gguf"); }

// A stand-in completion: the text, or a server that could not be reached.
inline genclient::Completion completion(std::optional<std::string> text) {
  genclient::Completion c;
  if (text) {
    c.content = std::move(text);
  } else {
    c.failure = genclient::CompletionFailure::kConnection;
  }
  return c;
}

// Sets environment variables for the life of the object and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        env::set(it->first, *it->second);
      } else {
        env::unset(it->first);
      }
    }
  }
  void set(const char* name, const std::string& value) {
    saved_.emplace_back(name, env::get(name));
    env::set(name, value);
  }
  void unset(const char* name) {
    saved_.emplace_back(name, env::get(name));
    env::unset(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The records of a stub's log (one JSON object per line); empty when there is none.
inline std::vector<Json> read_log(const std::string& path) {
  std::vector<Json> out;
  std::string data;
  try {
    data = read_all(path);
  } catch (const std::exception&) {
    return out;
  }
  for (std::string_view line : text::split_records(data)) {
    if (auto rec = json::loads(line)) out.push_back(std::move(*rec));
  }
  return out;
}

// The transcript windows of the extraction requests in a stub's log, from its record
// `from` on, in the order logged; the reconciliation prompts, which show a transcript
// too, are left out.
inline std::vector<std::string> extraction_windows(const std::string& log, size_t from = 0) {
  std::vector<std::string> out;
  const std::vector<Json> recs = read_log(log);
  for (size_t i = from; i < recs.size(); ++i) {
    const Json body = json::loads(json::get_str(recs[i], "body")).value_or(Json::object());
    if (!body.contains("messages")) continue;
    for (const Json& m : body["messages"]) {
      const std::string content = json::get_str(m, "content");
      const size_t at = content.find("\n\nTRANSCRIPT:\n");
      if (at == std::string::npos || text::contains(content, "MEMORIES:\n")) continue;
      out.push_back(content.substr(at + 14));
    }
  }
  return out;
}

// Log records of requests to path.
inline std::vector<Json> requests_to(const std::string& log, const std::string& path) {
  std::vector<Json> out;
  for (Json& rec : read_log(log)) {
    if (json::get_str(rec, "event") == "request" && json::get_str(rec, "path") == path) {
      out.push_back(std::move(rec));
    }
  }
  return out;
}

// The argv of the stub's start record.
inline std::vector<std::string> logged_argv(const std::string& log) {
  for (const Json& rec : read_log(log)) {
    if (json::get_str(rec, "event") == "start") return rec["argv"].get<std::vector<std::string>>();
  }
  return {};
}

// Polls pred every 10 ms for at most timeout_sec; true once it holds.
inline bool wait_until(const std::function<bool()>& pred, double timeout_sec = 10) {
  const double deadline = timeutil::monotonic() + timeout_sec;
  while (timeutil::monotonic() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A clock that only moves when slept on: each sleep(s) advances it by s * scale.
struct FakeClock {
  double now = 1000.0;
  double scale = 1.0;
  int sleeps = 0;
  genclient::Clock clock() {
    return {[this] { return now; },
            [this](double s) {
              now += s * scale;
              ++sleeps;
            }};
  }
};

// A stub started through genclient with the given switches; stopped by the caller's
// kill_spawned_llms.
inline std::optional<genclient::Spawned> start_stub(
    const std::vector<std::string>& extra_args = {},
    std::initializer_list<std::pair<const char*, std::string>> switches = {}) {
  ScopedEnv env(switches);
  return genclient::spawn_llm_server(stub_program(), tiny_model(), extra_args);
}

// One stub for a whole test program: it answers from a rules file that tests rewrite
// (OSTREL_STUB_CANNED) and logs every request; stopped, with every other spawned
// server, on destruction.
class CannedStub {
 public:
  CannedStub() {
    write_all(canned_path(), "");
    stub_ =
        start_stub({}, {{"OSTREL_STUB_CANNED", canned_path()}, {"OSTREL_STUB_LOG", log_path()}});
  }
  ~CannedStub() { genclient::kill_spawned_llms(); }
  CannedStub(const CannedStub&) = delete;
  CannedStub& operator=(const CannedStub&) = delete;

  bool running() const { return stub_.has_value(); }
  const std::string& url() const { return stub_->url; }
  std::string canned_path() const { return dir_.file("canned.jsonl"); }
  std::string log_path() const { return dir_.file("stub.log"); }

 private:
  TempDir dir_;
  std::optional<genclient::Spawned> stub_;
};

}  // namespace ostrel::testing
