// Where per-user data lives: the data root, the namespace key of a workspace and its
// directory, the memory server's endpoint path, the per-namespace unavailability
// marker, and small capped debug-log files.
//
// Layout under the data root (created 0700 on demand, never by ostrel_data_root()):
//   index.json          namespace index, read only: {"<canonical key>": "<namespace>"}
//   memory.sock         default endpoint of the memory server (one per data root)
//   .debug-logging      presence turns the debug logs on
//   <namespace>/        one directory (0700) per namespace: memory-unavailable and
//                       the marker and log files of the voice feature
//
// Debug logs: plain UTF-8 text, one entry per line, the newest `max_lines` entries
// kept. Each append reads the whole file and replaces it through a temporary file, so
// a failed write keeps the old entries. No lock: concurrent appends to one file may
// lose a line.
//
// The environment is read at every call (through core/env), except the data root,
// which is fixed at first use for the rest of the process. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace ostrel::realms {

// Platforms whose path rules differ; Linux stands for every other POSIX system.
enum class Platform { kLinux, kMacOS, kWindows };
Platform host_platform();

// The characters allowed in an external agent session id.
inline constexpr std::string_view EXT_SID_OK =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

// The data root as the environment gives it now: OSTREL_DATA_DIR unchanged when set;
// else ~/Library/Application Support/Ostrel (macOS), %APPDATA%\Ostrel or
// ~\AppData\Roaming\Ostrel (Windows), $XDG_DATA_HOME/ostrel or ~/.local/share/ostrel.
// Creates nothing.
std::string ostrel_data_root(Platform platform = host_platform());

// The data root fixed for this process at first use (ostrel_data_root() then).
std::string OSTREL_ROOT();
// index.json under OSTREL_ROOT().
std::string NS_INDEX_FILE();
// ~/.claude with the home directory expanded, fixed at first use.
std::string CLAUDE_DIR();

// The namespace key of a workspace: OSTREL_REALMS when set; else the canonical key
// (the name of the folder holding the transcript; else the sanitised working
// directory, cwd or CLAUDE_PROJECT_DIR; else "_global") mapped through index.json,
// retrying once with the case of a drive letter swapped. A transcript folder named "."
// or "..", or holding a separator or NUL, does not count. Never throws.
std::string ns_key(const std::optional<std::string>& transcript_path = std::nullopt,
                   const std::optional<std::string>& cwd = std::nullopt,
                   Platform platform = host_platform());

// The key of a hook payload (its transcript_path and cwd), exported to the process
// environment as OSTREL_REALMS so that it holds for the rest of the process and its
// later children; also exports OSTREL_EXT_SID when the payload names an external
// agent session. Throws std::invalid_argument when payload is not an object or when
// transcript_path or cwd is neither a string nor null.
std::string ns_from_payload(const Json& payload);

// The namespace directory under OSTREL_ROOT(), created (0700) when missing; a failure
// to create it is ignored and the path returned all the same.
std::string ns_dir(const std::optional<std::string>& transcript_path = std::nullopt,
                   const std::optional<std::string>& cwd = std::nullopt);
// basename inside the namespace directory, which is created; the named entry is not.
std::string p(std::string_view basename,
              const std::optional<std::string>& transcript_path = std::nullopt,
              const std::optional<std::string>& cwd = std::nullopt);
// OSTREL_MEMORY_SOCK unchanged when set (creating nothing); else memory.sock under
// OSTREL_ROOT(), which is created (0700) when missing. The arguments are ignored.
std::string memory_sock(const std::optional<std::string>& transcript_path = std::nullopt,
                        const std::optional<std::string>& cwd = std::nullopt);
// The memory-unavailable marker's path in the namespace directory (created; the marker
// is not).
std::string memory_unavailable(const std::optional<std::string>& transcript_path = std::nullopt,
                               const std::optional<std::string>& cwd = std::nullopt);

// The external agent session id of a hook payload: its session_id in Python str()
// form when that is 1 to 64 characters of EXT_SID_OK; nullopt when the payload has
// none, when it is malformed, or when this process runs inside a workspace agent
// (OSTREL_WORKSPACE_ID and OSTREL_AGENT_ID both set) or as a helper
// (OSTREL_SUBPROCESS or OSTREL_ELDERPANEL_ADVISOR set). Never throws.
std::optional<std::string> external_session_id(const Json& payload);

// True when OSTREL_DEBUG_LOGS is exactly "1" or .debug-logging exists under
// OSTREL_ROOT(); a build that is not self-contained always logs (see testing below).
bool debug_logging_enabled();
// append_capped() while debug logging is on; otherwise touches nothing.
void debug_append(const std::string& path, std::string_view line, int64_t max_lines = 100);
// Adds line (unchanged) to the capped log at path, keeping the newest max_lines
// entries (a cap below 1 counts as 1). Creates the file's directory when the path has
// one. Invalid UTF-8 already in the file is read with U+FFFD. OS errors are swallowed:
// the call then leaves the file as it was.
void append_capped(const std::string& path, std::string_view line, int64_t max_lines = 10);

namespace testing {
// Replaces the data root fixed at first use (nullopt: back to the real one).
void override_root(std::optional<std::string> root);
// Whether this build counts as self-contained (true by default): when false, the debug
// logs are always on.
void set_self_contained(bool self_contained);
}  // namespace testing

}  // namespace ostrel::realms
