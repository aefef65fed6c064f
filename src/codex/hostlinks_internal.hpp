// Helpers shared by the bridge's source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace ostrel::hostlinks {

// Replaces a file of the user's through a unique temporary file beside it (symlinks
// followed, its mode kept, fsynced). Throws std::system_error.
void write_user_file(const std::string& path, std::string_view data);

// What the bridge must know of a configuration before it adds its keys at the top.
struct TomlFacts {
  bool top_notify = false;  // a top-level notify key (or [notify] table) of the user's
  std::string clash;        // a key or table that our dotted keys would redefine
};
TomlFacts toml_facts(std::string_view txt);

// The user's home directory as the environment gives it now.
std::string home_dir();

// One request to the memory server of root (ASCII JSON line out, first reply line in).
// nullopt when there is no endpoint, the exchange failed or the reply is not a JSON
// object. Never throws.
std::optional<Json> server_call(const std::string& root, const Json& req, double timeout = 4.0);

}  // namespace ostrel::hostlinks
