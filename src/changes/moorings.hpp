// Git queries and file identity for a workspace, and the anchors that tie a memory to
// the files it mentions and to the commit the workspace stood at.
//
// git runs as the real `git` program with an argument list (no shell), as
//   git --no-pager -c core.fsmonitor=false -c protocol.allow=never -C <root> <args...>
// with GIT_TERMINAL_PROMPT=0 and GIT_NO_LAZY_FETCH=1, without the inherited variables
// that point git at another repository (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE,
// GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_CEILING_DIRECTORIES,
// GIT_COMMON_DIR, GIT_NAMESPACE), in a process group of its own, standard error
// discarded and a time-out per call (3 s for the head query, 5 s for the others) at
// which the whole group is killed. A read never reaches the network: an object missing
// from a partial clone is simply not there. A revision that comes from a caller is
// refused when it begins with "-" or holds a control character, and is passed after
// --end-of-options. Output is decoded as UTF-8 (invalid bytes become U+FFFD) with CR LF
// and lone CR turned into LF. A git that cannot be started, fails or times out gives
// nullopt, never an error; a query stops at the first git that times out or cannot run.
//
// File hash: the first 12 lower-case hex digits of the SHA-1 of a file's first
// 1,048,576 bytes. Files are opened read-only and non-blocking and hashed only when
// fstat says they are regular files, so a FIFO or device named in a memory's text can
// neither block nor be read.
//
// Anchored entry fields: "files" (references in root-token form, at most 6),
// "file_state" (reference -> file hash), provenance "commit" (abbreviated HEAD), and the
// flags "code_changed" and "command_missing" with which the staleness pass marks
// entries whose files changed or whose script is gone.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ostrel::moorings {

// ---- Git queries and file identity ------------------------------------------------

// The part of mem_dir before the first "/.ostrel/" (the workspace root); nullopt when
// the marker is absent.
std::optional<std::string> root_for_mem_dir(std::string_view mem_dir);

// Remembered HEAD queries, keyed by the root exactly as given. An entry is fresh for
// 60 s; failures are remembered like answers. At most `capacity` roots are kept: a new
// root at capacity first drops the expired entries, then the oldest one. Safe for
// concurrent use; no lock is held while git runs.
class HeadMemo {
 public:
  static constexpr double kFreshSec = 60.0;
  explicit HeadMemo(size_t capacity = 256) : capacity_(capacity) {}

  // The remembered result when one is younger than kFreshSec at `now` (the outer
  // optional is empty when there is none).
  std::optional<std::optional<std::string>> fresh(const std::string& root, double now) const;
  void store(const std::string& root, double now, std::optional<std::string> head);
  size_t size() const;

 private:
  struct Slot {
    double at = 0.0;
    std::optional<std::string> head;
  };
  size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, Slot> slots_;  // Guarded by mu_
};

// The process-wide memo used by git_head(root).
HeadMemo& git_head_cache();

// git's abbreviated HEAD of the checkout at root; nullopt when root is empty or no
// repository, has no commit, or git fails. Remembered per root for 60 s (also a
// nullopt), on the monotonic clock.
std::optional<std::string> git_head(const std::string& root);
// The same against a given memo and clock reading (seconds).
std::optional<std::string> git_head(const std::string& root, HeadMemo& memo, double now);

// The text of relpath (relative to root, or absolute) at commit, at most max_bytes code
// points; root may be a folder inside its repository. When the path is gone at that
// commit but has a directory part, a file with the same name is looked up in root's
// part of the commit's tree and used when it is the only one.
// nullopt for empty arguments, a refused commit, or any git failure.
std::optional<std::string> file_at_commit(const std::string& root, const std::string& commit,
                                          const std::string& relpath, size_t max_bytes = 20000);

// The newest commit over all refs made before iso_ts (git reads the time), at most 12
// characters; nullopt for empty arguments or when there is no such commit.
std::optional<std::string> commit_at_time(const std::string& root, const std::string& iso_ts);

// True when a revision from outside may be handed to git: non-empty, not beginning
// with "-", no control character.
bool revision_allowed(std::string_view rev);

// The file hash of path; nullopt when it cannot be opened or read or is not a regular
// file.
std::optional<std::string> hash_file(const std::string& path);

// The path ref names: "~" forms expanded, a leading "./" dropped, a relative path
// joined to root. nullopt when nothing exists there (directories count).
std::optional<std::string> resolve_ref_path(const std::string& root, const std::string& ref);

// reference -> file hash for the references (in order) that resolve to a regular file
// that could be hashed. refs is null or a list of strings; throws std::invalid_argument
// for a list item that is not a string.
Json file_state_for(const std::string& root, const Json& refs);

// ---- Memory anchors and the staleness pass ----------------------------------------

// Fills "files", "file_state" (when some file exists) and provenance "commit" (when the
// workspace has a HEAD) of entry from the file references in its text, detail and
// command. An entry that mentions no file is left unchanged and git is not run. Never
// throws: on an error the fields set so far stay.
void anchor_files(Json& entry, const std::string& mem_dir);

// Clears the flags of entry and re-records its file state in the entry log at jp (only
// the records that change something are appended). entry is not changed. root_dir ""
// means no workspace: only the flags are cleared. Throws what the entry log throws, and
// std::invalid_argument for an entry without a string id.
void rebaseline(const std::string& jp, const Json& entry, const std::string& root_dir);

// The script or program path a command runs, or nullopt. The command is split at white
// space (quotes are plain characters). After an interpreter (bash, sh, zsh, python,
// python3, node, npx, opy) with arguments: the first argument not beginning with "-",
// when it holds "/" or ends in .sh, .py, .js or .mjs (option values are not skipped).
// Otherwise the first word when it holds "/".
std::optional<std::string> command_target(std::string_view cmd);

struct StaleCounts {
  int code_stale = 0;   // entries newly flagged code_changed
  int cmd_missing = 0;  // entries newly flagged command_missing
};
// Re-hashes the anchored files of the current entries of cur (at most cap entries
// hashed; later entries get no check) and flags, in the log at jp and in cur, entries
// whose files changed (salience lowered by 15 %, floor 0.05, unless pinned) or whose
// command's script no longer exists under root_dir. root_dir "" does nothing. Throws
// what the entry log throws and std::invalid_argument for an entry without a string id
// or a salience that entrylog::salience_number does not read (0.5 when absent); records
// and changes made before stay.
StaleCounts staleness_pass(const std::string& jp, std::vector<Json>& cur,
                           const std::string& root_dir, size_t cap = 150);

}  // namespace ostrel::moorings
