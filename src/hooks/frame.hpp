// What both agent hook programs share: the switches read before any work, the payload
// the host writes on standard input, the workspace id and root, and the memory server's
// endpoint (requests over it go through platform/memclient).
//
// A hook never fails its host: every reader here turns its failures into a fallback
// (endpoint none, switch not set, extraction mode from the environment) and never
// throws, except read_tail().
// Each run reads the environment and the switch files afresh; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace ostrel::hooks {

// OSTREL_SKIP_MEMORY non-empty ("0" included): the program ends at once, status 0.
bool skip_memory();
// OSTREL_SUBPROCESS non-empty: main returns before doing anything else.
bool subprocess();

// All of the descriptor (standard input) parsed as one JSON object; an empty object when
// it is not JSON or not an object, or when reading fails.
Json read_payload(int fd = 0);
// The payload's string under key; "" when missing, empty or not a string.
std::string payload_str(const Json& payload, std::string_view key);

// OSTREL_WORKSPACE_ID, or "".
std::string workspace_id();
// The first non-empty of CLAUDE_PROJECT_DIR, the payload's cwd and the current
// directory, unchanged.
std::string workspace_root(const Json& payload);

// OSTREL_MEMORY_SOCK as given when non-empty, else the default endpoint of the data
// root (which is created); nullopt when that fails. Never tests the path.
std::optional<std::string> memory_sock_path(const std::string& root);
// The endpoint a hook may connect to: memory_sock_path() when it is non-empty and some
// file-system entry exists there; nullopt otherwise.
std::optional<std::string> reachable_sock(const std::string& root);

// "memory-disabled" exists under the data root; false on any error.
bool memory_disabled();
// The trimmed word of "memory-extraction-mode" under the data root: "local" and "off"
// as they are, "agent" and "hybrid" as "local" (case-sensitive); else
// OSTREL_MEMORY_EXTRACTION unchecked, or "local" when that is unset.
std::string extraction_mode();

// The last n bytes of the file (at most n, whatever it grows to meanwhile), decoded as
// UTF-8 with U+FFFD for invalid sequences. Throws std::system_error (a missing file and
// one that is not a regular file included).
std::string read_tail(const std::string& path, int64_t n);

enum class Detached { kParent, kChild, kFailed };
// Forks a process of the hook's own that the host does not wait for: in a session of its
// own, its standard streams on /dev/null, not a child of the hook (which reaps the one
// process between them). kParent in the hook, which goes on to return; kChild in the
// detached process; kFailed, in the hook, when no process could be made.
Detached detach();

// Collapses every run of white space to one blank and drops it at both ends.
std::string collapse_ws(std::string_view s);

}  // namespace ostrel::hooks
