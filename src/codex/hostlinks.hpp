// The bridge to agent hosts, called by the command line: per-agent switch files, the
// managed blocks this system keeps in the host's files, Codex wiring, the project
// briefing in AGENTS.md, and the feeding of Codex session files to the memory server.
//
// Files:
//   <data root>/memory-<agent>-<key>   one flag per file: the value as set, no line end;
//                                      read stripped and lower-cased, empty = absent.
//                                      Agent "claude" keeps three older names
//                                      (memory-extraction-mode, memory-inject,
//                                      memory-context-size). Replaced whole (temp + rename).
//   <data root>/codex-capture-cursors.json
//                                      {"<rollout path>": <bytes consumed>}, ASCII JSON,
//                                      rewritten whole after each part sent and at the
//                                      end of every pass; a rebuildable cache (lost =
//                                      sessions read again).
//                                      A cursor stands between records: past each one
//                                      wholly sent, before the first one not. It moves
//                                      back only for a file found shorter than it
//                                      (replaced: read again from 0).
//   <data root>/codex-capture-cursors.lock
//                                      empty; an ingestion pass holds its flock from
//                                      before it reads the cursors until they are saved.
//   ~/.codex/config.toml, <project>/AGENTS.md
//                                      the user's files: our text stands between a begin
//                                      and an end marker line; everything outside the
//                                      block is kept byte for byte (line ends included),
//                                      and a leading UTF-8 byte-order mark stays first.
//                                      Rewrites go through a unique temporary file beside
//                                      the real file (symlinks followed) and keep its mode.
//
// A file whose markers are unpaired (a begin without an end, an end without a begin,
// or an end before the begin) is never rewritten: the operation throws
// std::runtime_error naming the file, and the user mends it by hand.
//
// Errors on the user's files reach the caller (std::system_error for OS errors); an
// absent or unreachable memory server is a neutral result. No threads, and no locks on
// the user's files: two concurrent writers of one file race and the later rename wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/echoes.hpp"

namespace ostrel::hostlinks {

// The agent hosts the bridge knows.
inline constexpr std::string_view AGENTS[] = {"claude", "codex"};

inline constexpr std::string_view MD_BEGIN = catchup::MD_BEGIN;
inline constexpr std::string_view MD_END = catchup::MD_END;
inline constexpr std::string_view TOML_BEGIN =
    "# >>> ostrel-memory (managed \u2014 do not edit inside) >>>";
inline constexpr std::string_view TOML_END = "# <<< ostrel-memory <<<";

// ---- Flags ------------------------------------------------------------------------
// True when name is one safe path component: letters, digits, ".", "_" and "-", not
// empty and not starting with a dot.
bool safe_name(std::string_view name);
// The flag file's name. Throws std::invalid_argument unless agent and key are
// safe_name()s.
std::string flag_name(std::string_view agent, std::string_view key);
// The flag's value stripped and lower-cased, or `fallback` unchanged when the file is
// missing, unreadable or blank. Throws std::invalid_argument for unsafe names.
std::string flag(std::string_view agent, std::string_view key, std::string_view fallback);
// Stores value as given (no line end), creating the data root. Throws
// std::invalid_argument for unsafe names, std::system_error when it cannot write.
void set_flag(std::string_view agent, std::string_view key, std::string_view value);
// Whether the agent's "wired" flag reads "1".
bool wired(std::string_view agent);

// The switches a user sets by hand and the words their readers act on, in lower case
// ("wired" is wire's own). Anything else would be stored and then silently ignored.
struct Switch {
  std::string_view agent;
  std::string_view key;
  std::string_view values;  // the accepted words, separated by "|"
};
inline constexpr Switch SWITCHES[] = {
    {"claude", "capture", "local|off"},
    {"claude", "context", "compact|standard|rich"},
    {"codex", "capture", "local|off"},
    {"codex", "inject", "on|off"},
};

// ---- Managed blocks ---------------------------------------------------------------
// Puts content into the Markdown block of path: the block is replaced where it stands,
// or appended after a blank line. A marker string inside content is neutralised first.
// The parent directory must exist. Throws on unpaired markers and write errors.
void write_md_block(const std::string& path, std::string_view content);
// Takes the Markdown block (and the blank line that set it apart) out of path. A
// missing file, or one without a block, is left alone; a file that held nothing but
// the block is deleted (a symbolic link is kept, its target left empty).
void remove_md_block(const std::string& path);
// Throws what write_md_block and remove_md_block would throw for path's text (not
// UTF-8, unpaired markers) without writing anything. A missing file passes.
void check_md_block(const std::string& path);
// Puts content into the TOML block of path: at the very top when prepend (moving a
// block that stood elsewhere), else replaced where it stands or appended. Creates the
// parent directories. Throws std::invalid_argument when content holds a marker.
void write_toml_block(const std::string& path, std::string_view content, bool prepend = false);
// txt with its TOML block taken out as remove_toml_block would. Pure.
std::string strip_toml_block(std::string_view txt);
// Takes the TOML block out of path, as remove_md_block does for Markdown (a file that
// held nothing but the block is deleted).
void remove_toml_block(const std::string& path);

// ---- TOML text ----------------------------------------------------------------------
// A TOML basic string ("..." with \" \\ \b \t \n \f \r \uXXXX \UXXXXXXXX escapes; all
// non-ASCII escaped). Throws std::invalid_argument for text that is not UTF-8.
std::string toml_string(std::string_view s);

// ---- Codex wiring -------------------------------------------------------------------
// Registers the MCP server and, unless the configuration has a top-level notify of its
// own, a notify command in ~/.codex/config.toml, sets the agent's "wired" flag and
// refreshes the briefing of the current directory. Returns the messages for the user
// (three for "codex", none for other agents). Throws std::runtime_error, before any
// file or flag is written, when the configuration defines the tables our keys need or
// the configuration or the current directory's AGENTS.md cannot take a block (unpaired
// markers, not UTF-8); a write that fails later names what was already written.
std::vector<std::string> wire(std::string_view agent, std::string_view self_cmd,
                              const std::vector<std::string>& mcp_args = {},
                              std::string_view notify_sub = "codex-notify");
// Removes the configuration block and the current directory's AGENTS.md block
// ("codex" only), deleting a file that held nothing else; flags stay.
void unwire(std::string_view agent);
// Whether the agent host's folder (~/.codex, ~/.claude) is a directory. Throws
// std::out_of_range for other agents.
bool installed(std::string_view agent);

// ---- Project briefing ---------------------------------------------------------------
// root/AGENTS.md for "codex", nullopt for other agents.
std::optional<std::string> inject_paths(std::string_view agent, const std::string& root);
// Writes the workspace briefing into the agent's AGENTS.md block (or removes the block
// when its inject flag is "off"). True when the block was written or removed; false
// when there is nothing to do, no server answered or the briefing was empty.
bool refresh_inject(std::string_view agent, const std::string& root);

// ---- Codex session ingestion --------------------------------------------------------
// <data root>/codex-capture-cursors.json.
std::string codex_cursors_path();
// Sends the new turns of the project's recent Codex sessions to the memory server (op
// "extract", ws "codex") and returns how many files were sent. A file's new lines go
// oldest first in parts of at most 50,000 code points, each read whole by one
// extraction; each line goes once, unless the server vanishes between the pieces of a
// single line longer than a part (sent again whole, never lost). A line longer than the
// 64 MB read cut is consumed unread. Files that vanish or cannot be read are skipped,
// and so is a review's own thread (the review reaches its parent's rollout). A stretch
// under 200 code points without the user's words waits for more while its turn can
// still grow; once the rollout holds the turn's end (task_complete, turn_aborted) it
// goes however short. What the host writes itself is never sent as anyone's words
// (catchup::codex_user_text, codex_host_answer). A part goes only once the cursor file
// that records it is written beside its place, and that file is put in place as soon as
// the part is sent, so a pass killed between parts sends none of them again (but the
// pieces of one overlong line, which go again whole); the cursors are saved at the end
// of every pass too. Throws std::system_error, sending nothing more, when the cursor
// file cannot be written (a refused data root, a full disk). Passes of one data root
// run one at a time (a pass waits up to 10 s for the one before, then goes on
// unlocked).
int codex_delta_ingest(const std::string& root);
// codex_delta_ingest for "codex" (0 for other agents), then refresh_inject.
int sync(std::string_view agent, const std::string& root);

}  // namespace ostrel::hostlinks
