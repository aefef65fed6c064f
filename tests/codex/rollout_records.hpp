// Rollout records as the host writes them, one JSON line each with its "\n".
#pragma once

#include <string>

#include "core/json.hpp"

namespace ostrel::hostlinks::testing {

// Builds a user turn as an "event_msg" record whose payload carries the words under "message"; the
// trailing newline makes each call one complete line to append.
inline std::string user_says(const std::string& words) {
  return json::dumps(Json{{"type", "event_msg"},
                          {"payload", {{"type", "user_message"}, {"message", words}}}}) +
         "\n";
}

// Builds an assistant reply as a "response_item" message whose content is a one-element array
// holding the words as output text.
inline std::string agent_says(const std::string& words) {
  return json::dumps(
             Json{{"type", "response_item"},
                  {"payload",
                   {{"type", "message"},
                    {"role", "assistant"},
                    {"content", Json::array({{{"type", "output_text"}, {"text", words}}})}}}}) +
         "\n";
}

// Builds an "exec_command" function call; args is stored as a JSON string value, not parsed into
// an object.
inline std::string tool_call(const std::string& args) {
  return json::dumps(
             Json{{"type", "response_item"},
                  {"payload",
                   {{"type", "function_call"}, {"name", "exec_command"}, {"arguments", args}}}}) +
         "\n";
}

}  // namespace ostrel::hostlinks::testing
