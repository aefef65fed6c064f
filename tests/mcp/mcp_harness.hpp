// The recall_mcp program over pipes: a session of request lines in, reply lines out.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::mcp::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Session {
  proc::Result run;
  std::vector<std::string> lines;     // every line of standard output
  std::map<std::string, Json> by_id;  // replies by the py_str of their id
};

inline std::string mcp_program() { return ostrel::testing::built_program("recall_mcp"); }

// Runs recall_mcp with the given input lines and environment until its input ends.
// wrapper: a command that runs the program as its last arguments (prlimit, say).
inline Session run_mcp(const std::vector<std::string>& input, const Env& env, double timeout = 120,
                       std::vector<std::string> wrapper = {}) {
  proc::Options o;
  o.out = proc::Stream::kPipe;
  o.err = proc::Stream::kPipe;
  o.env_set = env;
  o.env_unset = {"OSTREL_STANDALONE", "OSTREL_WORKSPACE_ID", "CLAUDE_PROJECT_DIR",
                 "OSTREL_MEMORY_EXTRACTION"};
  for (const auto& [k, v] : env) std::erase(o.env_unset, k);
  std::string in;
  for (const std::string& l : input) in += l + "\n";
  o.input = in;
  Session s;
  wrapper.push_back(mcp_program());
  s.run = proc::run(wrapper, timeout, o);
  for (const std::string& l : text::splitlines(s.run.out)) {
    s.lines.push_back(l);
    std::optional<Json> reply = json::loads(l);
    if (reply && reply->contains("id")) s.by_id[json::py_str((*reply)["id"])] = *reply;
  }
  return s;
}

inline std::string call_msg(int id, const std::string& tool, const Json& arguments) {
  return json::dumps(Json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", Json{{"name", tool}, {"arguments", arguments}}}});
}

// The text of a tool result and its isError.
inline std::pair<std::string, bool> tool_text(const Json& reply) {
  const Json& r = reply.at("result");
  return {r.at("content").at(0).at("text").get<std::string>(), r.at("isError").get<bool>()};
}

}  // namespace ostrel::mcp::testing
