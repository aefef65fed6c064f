// Builders of transcript lines and ledger helpers shared by the ledger tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook::testutil {

// The JSON form of a record, whichever form the caller holds.
inline const Json& tree(const Json* r) { return *r; }
inline const Json& tree(const Record* r) { return r->json(); }

// One assistant transcript line holding one tool use (no "id" key when id is empty).
inline std::string tool_use(std::string_view id, std::string_view name, const Json& input,
                            std::string_view ts = "2025-06-01T10:00:00.000Z") {
  Json use = {{"type", "tool_use"}, {"name", name}, {"input", input}};
  if (!id.empty()) use["id"] = id;
  Json line = {{"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", Json::array({use})}}}};
  if (!ts.empty()) line["timestamp"] = ts;
  return json::dumps(line) + "\n";
}

// One user transcript line holding one tool result.
inline std::string tool_result(std::string_view id, const Json& is_error = nullptr) {
  Json res = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "output"}};
  if (!is_error.is_null()) res["is_error"] = is_error;
  Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", Json::array({res})}}}};
  return json::dumps(line) + "\n";
}

// A ledger line as the append writes it.
inline std::string ledger_line(std::string_view tid, std::string_view at, const Json& ok = nullptr,
                               std::string_view ev = "command") {
  Json rec = {{"ev", ev}, {"at", at}, {"tool", "Bash"}, {"ok", ok}, {"tid", tid}};
  return json::dumps(rec) + "\n";
}

// A Bash call (one transcript line).
inline std::string call(std::string_view id, std::string_view cmd = "ls") {
  return tool_use(id, "Bash", {{"command", cmd}});
}

// A memory directory inside a fresh workspace; neither exists yet.
struct MemDir {
  testing::TempDir dir;
  std::string mem_dir = dir.path() + "/ws/.ostrel/mem";
  std::string path = ledger_path(mem_dir);
};

inline std::vector<std::string> lines_of(std::string_view data) {
  std::vector<std::string> out;
  for (std::string_view l : text::split_records(data)) out.emplace_back(l);
  return out;
}

}  // namespace ostrel::eventbook::testutil
