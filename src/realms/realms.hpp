// Where per-user data lives: the data root, the namespace key of a workspace and its
// directory, the memory server's endpoint path, the per-namespace unavailability
// marker, and small capped debug-log files.
//
// Layout under the data root (created 0700 on demand, never by ostrel_data_root()):
//   index.json          namespace index, read only: {"<canonical key>": "<namespace>"}
//   memory.sock         default endpoint of the memory server (one per data root)
//   .debug-logging      presence turns the debug logs on
//   memory-extraction-mode  the capture switch (below)
//   <namespace>/        one directory (0700) per namespace: memory-unavailable and
//                       the marker and log files of the voice feature
//     agents/<agent>/   per-agent markers; ext__<sid>/meta.json for external sessions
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Creates nothing; the host's data root becomes a store tree (fsx::guard_tree), so no
// link below it is followed.
std::string ostrel_data_root(Platform platform = host_platform());

// The data root fixed for this process at first use (ostrel_data_root() then).
std::string OSTREL_ROOT();
// index.json under OSTREL_ROOT().
std::string NS_INDEX_FILE();
// The hooks read the index and the switch files before they return to the host: larger
// files, and anything but a regular file, count as absent (see fsx::read_small).
inline constexpr int64_t kIndexFileCap = int64_t{4} << 20;
inline constexpr int64_t kSwitchFileCap = 4096;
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

// ns_key(std::nullopt, cwd): the key of a workspace known by its folder alone. Needs no
// Unicode tables (a sanitised folder is ASCII), so the hooks link without them.
std::string folder_ns_key(const std::optional<std::string>& cwd);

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
// memory_unavailable(std::nullopt, cwd), through folder_ns_key().
std::string folder_memory_unavailable(const std::optional<std::string>& cwd);

// The external agent session id of a hook payload: its session_id in Python str()
// form when that is 1 to 64 characters of EXT_SID_OK; nullopt when the payload has
// none, when it is malformed, or when this process runs inside a workspace agent
// (OSTREL_WORKSPACE_ID and OSTREL_AGENT_ID both set) or as a helper
// (OSTREL_SUBPROCESS or OSTREL_ELDERPANEL_ADVISOR set). Never throws.
std::optional<std::string> external_session_id(const Json& payload);

// ---- Voice-loop and agent-activity marker files ------------------------------------
// Each getter names one file in the namespace directory (which it creates, as p()
// does); the file itself is never created, read or removed here: its content belongs to
// the outside scripts of the voice feature and the agent monitor.
#define OSTREL_REALMS_MARKERS(X)                               \
  X(permission_pending, "ostrel-permission-pending")           \
  X(permission_resolved_ids, "ostrel-permission-resolved-ids") \
  X(picker_pending, "ostrel-picker-pending")                   \
  X(attention_needed, "ostrel-attention-needed")               \
  X(dictating, "ostrel-dictating")                             \
  X(listener_active, "ostrel-listener-active")                 \
  X(active, "ostrel-active")                                   \
  X(abort_active, "ostrel-abort-active")                       \
  X(last_utterance, "ostrel-last-utterance.json")              \
  X(recent_cue, "ostrel-recent-cue.json")                      \
  X(mute_while_speaking, "ostrel-mute-while-speaking")         \
  X(muted, "ostrel-muted")                                     \
  X(chime_claimed, "ostrel-chime-claimed")                     \
  X(generating, "ostrel-generating")                           \
  X(voice_queue_dir, "ostrel-voice-queue.d")                   \
  X(voice_cancel_dir, "ostrel-voice-cancel.d")                 \
  X(speaking_levels, "ostrel-speaking-levels.json")            \
  X(claude_working, "claude-working")                          \
  X(claude_workflow_active, "claude-workflow-active")          \
  X(graceful_stop, "ostrel-graceful-stop")                     \
  X(suppress_taskstart, "ostrel-suppress-taskstart")           \
  X(elderpanel, "ostrel-elderpanel")                           \
  X(elderpanel_loop_count, "elderpanel-loop-count")            \
  X(elderpanel_review_log, "elderpanel-review.log")            \
  X(elderpanel_last_review, "elderpanel-last-review.json")     \
  X(elderpanel_status, "ostrel-elderpanel-status.json")        \
  X(poller_debug_log, "ostrel-poller-debug.log")               \
  X(notification_debug_log, "ostrel-notification-debug.jsonl") \
  X(permission_audit_log, "ostrel-permission-audit.jsonl")     \
  X(pulse_debug_log, "ostrel-pulse-debug.log")

#define OSTREL_REALMS_DECLARE_MARKER(getter, file)                                     \
  std::string getter(const std::optional<std::string>& transcript_path = std::nullopt, \
                     const std::optional<std::string>& cwd = std::nullopt);
OSTREL_REALMS_MARKERS(OSTREL_REALMS_DECLARE_MARKER)
#undef OSTREL_REALMS_DECLARE_MARKER

// A marker getter's name and its file name, in the order above.
struct MarkerFile {
  std::string_view getter;
  std::string_view file;
};
extern const MarkerFile MARKER_FILES[30];
// The file name of the getter called `getter`; nullopt for an unknown name.
std::optional<std::string_view> marker_file(std::string_view getter);

// ---- Agent registry markers -----------------------------------------------------------
// <namespace>/agents/<name>/ holds two markers, each the single character "1" while set:
// "claude-working" and "ostrel-permission-pending". <name> is "<workspace>__<agent>"
// for an agent this product launched (OSTREL_WORKSPACE_ID and OSTREL_AGENT_ID, each a
// single safe path component), else "ext__<session id>" for an external session.

// 1 to 64 characters, each in EXT_SID_OK.
bool ext_sid_ok(std::string_view sid);
// The agent directory of this process (created; a failure to create it is ignored), or
// nullopt when the process has no agent identity (then nothing is created).
std::optional<std::string> agent_dir(
    const std::optional<std::string>& transcript_path = std::nullopt,
    const std::optional<std::string>& cwd = std::nullopt,
    const std::optional<std::string>& session_id = std::nullopt);
// Set or clear one marker of this process's agent; no identity, or an OS error: nothing.
void set_agent_working(const std::optional<std::string>& transcript_path = std::nullopt,
                       const std::optional<std::string>& cwd = std::nullopt,
                       const std::optional<std::string>& session_id = std::nullopt);
void clear_agent_working(const std::optional<std::string>& transcript_path = std::nullopt,
                         const std::optional<std::string>& cwd = std::nullopt,
                         const std::optional<std::string>& session_id = std::nullopt);
void set_agent_permission(const std::optional<std::string>& transcript_path = std::nullopt,
                          const std::optional<std::string>& cwd = std::nullopt,
                          const std::optional<std::string>& session_id = std::nullopt);
void clear_agent_permission(const std::optional<std::string>& transcript_path = std::nullopt,
                            const std::optional<std::string>& cwd = std::nullopt,
                            const std::optional<std::string>& session_id = std::nullopt);

// ---- External agent sessions ----------------------------------------------------------
// agents/ext__<sid>/meta.json, one JSON object (ASCII, ", " and ": " separators, no line
// end): sessionId, cwd, pid, kind ("panel", "cli" or carried over), ancestors, name
// ("External Agent N"), then muted, pulse and beep when an earlier record held them. Its
// modification time is the session's last-seen time. Replaced whole through a unique
// temporary file; no lock (the last writer wins). Sessions are registered only while
// their host runs as an editor panel or the hook runs inside such an editor.

// TERM_PROGRAM is exactly "vscode", or some variable's name begins with "VSCODE_".
bool hosted_in_vscode();

// The nearest ancestor whose command line holds "claude" (any case): its pid and kind,
// and the pids visited (parent first, at most 15).
struct AncestorWalk {
  std::optional<int64_t> pid;
  std::optional<std::string> kind;  // "panel" or "cli"; set exactly when pid is
  std::vector<int64_t> ancestors;
};
// `command_of(pid)` gives "<ppid> <command>" for a process, or nullopt; the default asks
// `ps`. The walk never fails: any error ends it with what it has.
using CommandOf = std::function<std::optional<std::string>(int64_t pid)>;
AncestorWalk claude_ancestor(int64_t parent_pid, const CommandOf& command_of = nullptr);
// "External Agent N", N one above the largest N recorded in agents_root (at least 1).
std::string next_external_name(const std::string& agents_root);

// Register, refresh or remove the payload's external session; nothing happens without a
// usable session id. File-system errors are swallowed. `walk` replaces the ancestor walk
// of this process (tests).
void note_external_session(const Json& payload,
                           const std::function<AncestorWalk()>& walk = nullptr);
void touch_external_session(const Json& payload);
void drop_external_session(const Json& payload);

// ---- Capture switch ----------------------------------------------------------------------
// The file memory-extraction-mode under a data root turns capture "local" or "off" for
// every agent of that root; without a word it understands, OSTREL_MEMORY_EXTRACTION
// decides.
//
// The switch's word with the blanks around it removed; nullopt when the file is
// missing, unreadable, not UTF-8, not a regular file or over kSwitchFileCap bytes.
std::optional<std::string> extraction_switch(const std::string& root);
// The mode the switch selects: "local" or "off" as written, "local" for the older words
// "agent" and "hybrid"; nullopt for any other word.
std::optional<std::string> extraction_mode(const std::string& root);

// ---- Orphaned speech processes ---------------------------------------------------------
// From a listing of "<pid> <ppid> <command>" lines: the pids, in listing order, whose
// parent is 1, which are not `me`, and whose command holds "ostrel" and a speech program
// ("whisper-server", "whisper-cli" or VOICECAST_SCRIPT). Malformed lines are skipped.
inline constexpr std::string_view VOICECAST_SCRIPT = "voicecast.py";
std::vector<int64_t> orphan_pids_to_reap(std::string_view ps_output, int64_t me);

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
