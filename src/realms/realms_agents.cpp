// Marker getters of the voice feature, the agent registry markers, external agent
// sessions and the choice of orphaned speech processes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "platform/jobtree.hpp"
#include "realms/realms.hpp"

namespace ostrel::realms {

#define OSTREL_REALMS_DEFINE_MARKER(getter, file)                       \
  std::string getter(const std::optional<std::string>& transcript_path, \
                     const std::optional<std::string>& cwd) {           \
    return p(file, transcript_path, cwd);                               \
  }
OSTREL_REALMS_MARKERS(OSTREL_REALMS_DEFINE_MARKER)
#undef OSTREL_REALMS_DEFINE_MARKER

#define OSTREL_REALMS_MARKER_ROW(getter, file) {#getter, file},
const MarkerFile MARKER_FILES[30] = {OSTREL_REALMS_MARKERS(OSTREL_REALMS_MARKER_ROW)};
#undef OSTREL_REALMS_MARKER_ROW

std::optional<std::string_view> marker_file(std::string_view getter) {
  for (const MarkerFile& m : MARKER_FILES) {
    if (m.getter == getter) return m.file;
  }
  return std::nullopt;
}

namespace {

constexpr int kMaxWalk = 15;
constexpr std::string_view kExtPrefix = "ext__";
constexpr std::string_view kNamePrefix = "External Agent ";

// A name that stays one directory below the agents folder.
bool safe_component(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// The launched agent's folder name, when both variables are set. A value that is not a
// single path component leaves the process without identity: the name would point
// outside the agents folder.
std::optional<std::optional<std::string>> launched_agent_name() {
  // Two levels of optional: the outer nullopt means the process is not a launched agent (a
  // variable missing or empty), so agent_dir falls back to the session id. An empty inner value
  // means it is launched but unsafe, and agent_dir then returns nothing rather than falling back.
  // Example: "w1" and "a" give "w1__a".
  auto ws = env::get("OSTREL_WORKSPACE_ID");
  auto agent = env::get("OSTREL_AGENT_ID");
  if (!ws || ws->empty() || !agent || agent->empty()) return std::nullopt;
  if (!safe_component(*ws) || !safe_component(*agent)) return std::optional<std::string>();
  return std::optional<std::string>(*ws + "__" + *agent);
}

std::optional<std::string> agent_marker(std::string_view name,
                                        const std::optional<std::string>& transcript_path,
                                        const std::optional<std::string>& cwd,
                                        const std::optional<std::string>& session_id) {
  // agent_dir creates the agent directory as a side effect, so even the clear calls can create it.
  auto dir = agent_dir(transcript_path, cwd, session_id);
  if (!dir || dir->empty()) return std::nullopt;
  return pathx::join(*dir, name);
}

// The marker is created with its parent directories made again, then truncated to exactly "1",
// whatever it held before.
void touch(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  try {
    fsx::make_dirs(pathx::dirname(*path));
    int fd = fsx::open_file(*path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return;
    // The guard closes the descriptor on every exit, including when write_all throws.
    fsx::UniqueFd guard(fd);
    fsx::write_all(fd, "1", *path);
  } catch (const std::system_error&) {
    // A marker that could not be written is simply not set.
  }
}

// The unlink result is ignored: a marker that is already missing counts as cleared.
void rm(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  ::unlink(path->c_str());
}

// The record of an external session directory; nullopt when missing or unreadable.
// A JSON value that is not an object counts as unreadable too.
std::optional<Json> read_record(const std::string& dir) {
  // Invalid UTF-8 is refused before parsing, so such a meta.json counts as unreadable.
  try {
    auto data = fsx::read_file(pathx::join(dir, "meta.json"));
    if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
    auto v = json::loads(*data);
    if (v && v->is_object()) return v;
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// Names of the entries of dir beginning with "ext__", in listing order; empty when the
// folder cannot be listed.
std::vector<std::string> ext_entries(const std::string& dir) {
  // Entries come in readdir order, which is unspecified; "." and ".." never match the prefix.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kExtPrefix)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(path, ec);
}

// Null times set both the access and the modification time to now, and modification is the
// session's last-seen time. Errors are ignored, so a missing meta.json stays missing.
void touch_times(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

bool write_record(const std::string& dir, const Json& record) {
  try {
    // The record is written ASCII-escaped and replaced atomically, so a reader sees either the old
    // record or the new one.
    fsx::write_file_atomic(pathx::join(dir, "meta.json"),
                           json::dumps(record, json::Ascii::kEscape));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Whether the host process recorded in a previous record still runs.
bool host_alive(const Json& pid) {
  // A falsy pid, such as null or 0, counts as a host that is gone, so the caller rewrites the
  // record.
  if (!json::truthy(pid)) return false;
  try {
    return jobtree::pid_alive(pid);
  } catch (const std::exception&) {
    // A pid the platform cannot represent: keep the registration rather than lose it.
    return true;
  }
}

// An absent or null key gives nullopt; any other non-string throws std::invalid_argument, which
// note, touch and drop do not catch.
std::optional<std::string> payload_str(const Json& payload, const char* key) {
  const Json* v = json::find(payload, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::invalid_argument(std::string(key) + " must be a string or null");
  return v->get<std::string>();
}

std::optional<std::string> ps_command_of(int64_t pid) {
  try {
    // The "=" suffixes suppress the column headers, so ps prints one line "<ppid> <command>". A
    // nonzero exit, or passing the 5 second limit, ends the walk.
    proc::Result r = proc::run({"ps", "-o", "ppid=,command=", "-p", std::to_string(pid)}, 5.0);
    if (r.timed_out || r.exit_code != 0) return std::nullopt;
    return r.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool ext_sid_ok(std::string_view sid) {
  // Example: "abc-1.2" passes, while a 65-character id or "a/b" fails.
  if (sid.empty() || sid.size() > 64) return false;
  for (char c : sid) {
    if (EXT_SID_OK.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> agent_dir(const std::optional<std::string>& transcript_path,
                                     const std::optional<std::string>& cwd,
                                     const std::optional<std::string>& session_id) {
  std::string name;
  // A launched identity takes precedence over any session id.
  if (auto launched = launched_agent_name()) {
    if (!*launched) return std::nullopt;
    name = **launched;
  } else if (session_id && ext_sid_ok(*session_id)) {
    name = std::string(kExtPrefix) + *session_id;
  } else {
    return std::nullopt;
  }
  std::string dir = pathx::join({ns_dir(transcript_path, cwd), "agents", name});
  try {
    fsx::make_dirs(dir);
  } catch (const std::system_error&) {
    // The path is still the agent's; its markers fail to write later.
  }
  return dir;
}

void set_agent_working(const std::optional<std::string>& transcript_path,
                       const std::optional<std::string>& cwd,
                       const std::optional<std::string>& session_id) {
  touch(agent_marker("claude-working", transcript_path, cwd, session_id));
}
void clear_agent_working(const std::optional<std::string>& transcript_path,
                         const std::optional<std::string>& cwd,
                         const std::optional<std::string>& session_id) {
  rm(agent_marker("claude-working", transcript_path, cwd, session_id));
}
void set_agent_permission(const std::optional<std::string>& transcript_path,
                          const std::optional<std::string>& cwd,
                          const std::optional<std::string>& session_id) {
  touch(agent_marker("ostrel-permission-pending", transcript_path, cwd, session_id));
}
void clear_agent_permission(const std::optional<std::string>& transcript_path,
                            const std::optional<std::string>& cwd,
                            const std::optional<std::string>& session_id) {
  rm(agent_marker("ostrel-permission-pending", transcript_path, cwd, session_id));
}

bool hosted_in_vscode() {
  if (env::get("TERM_PROGRAM") == std::optional<std::string>("vscode")) return true;
  for (const std::string& entry : env::snapshot()) {
    if (entry.starts_with("VSCODE_")) return true;
  }
  return false;
}

AncestorWalk claude_ancestor(int64_t parent_pid, const CommandOf& command_of) {
  AncestorWalk walk;
  // The conditional yields a temporary CommandOf, and binding it to the const reference keeps it
  // alive for the whole walk.
  const CommandOf& ask = command_of ? command_of : CommandOf(ps_command_of);
  int64_t pid = parent_pid;
  // The walk stops at pid 1 or below, or after kMaxWalk pids. Each pid is recorded before it is
  // asked, so a pid whose lookup fails still appears in ancestors.
  while (pid > 1 && static_cast<int>(walk.ancestors.size()) < kMaxWalk) {
    walk.ancestors.push_back(pid);
    std::optional<std::string> out = ask(pid);
    if (!out) break;
    std::string_view line = text::strip(*out);
    if (line.empty()) break;
    // The first blank-delimited field is the parent pid and the rest, left-stripped, is the
    // command. Example: "812 /usr/bin/node /x/claude" gives ppid "812" and command "/usr/bin/node
    // /x/claude".
    size_t cut = 0;
    while (cut < line.size() && !text::is_space(static_cast<unsigned char>(line[cut]))) ++cut;
    std::string_view ppid_field = line.substr(0, cut);
    std::string command(text::lstrip(line.substr(cut)));
    // Only the nearest match is kept; the walk goes on only to fill ancestors.
    if (!walk.pid) {
      std::string low = text::lower(command);
      if (text::contains(low, "claude")) {
        walk.pid = pid;
        walk.kind = text::contains(low, "anthropic.claude-code") ||
                            text::contains(low, "/.vscode/extensions/")
                        ? "panel"
                        : "cli";
      }
    }
    // A parent field that is not an integer ends the walk.
    std::optional<int64_t> next = text::py_int(ppid_field);
    if (!next) break;
    pid = *next;
  }
  return walk;
}

std::string next_external_name(const std::string& agents_root) {
  // Records without a name of this form are skipped. Example: "External Agent 2" and "External
  // Agent 5" give "External Agent 6"; "External Agent x" does not parse and is ignored.
  int64_t n = 1;
  for (const std::string& entry : ext_entries(agents_root)) {
    auto record = read_record(pathx::join(agents_root, entry));
    if (!record) continue;
    const Json* v = json::find(*record, "name");
    std::string name = v && json::truthy(*v) ? json::py_str(*v) : "";
    if (!name.starts_with(kNamePrefix)) continue;
    if (auto num = text::py_int(std::string_view(name).substr(kNamePrefix.size()))) {
      n = std::max(n, *num + 1);
    }
  }
  return std::string(kNamePrefix) + std::to_string(n);
}

void note_external_session(const Json& payload, const std::function<AncestorWalk()>& walk) {
  std::optional<std::string> sid = external_session_id(payload);
  if (!sid || sid->empty()) return;
  auto transcript_path = payload_str(payload, "transcript_path");
  auto cwd = payload_str(payload, "cwd");
  std::optional<std::string> d = agent_dir(transcript_path, cwd, sid);
  if (!d || d->empty()) return;
  // own is this session's folder name, used below to skip itself and to order duplicate names.
  std::string own = pathx::basename(*d);
  std::string agents = pathx::dirname(*d);

  std::optional<Json> prev = read_record(*d);
  // An earlier record that is not a panel session is deleted unless this hook runs inside the
  // editor.
  if (prev && json::get_str(*prev, "kind") != "panel" && !hosted_in_vscode()) {
    remove_tree(*d);
    return;
  }
  // A host that is still alive keeps the record as it is: only the last-seen time moves, so the
  // name, kind and settings stay.
  if (prev) {
    const Json* pid = json::find(*prev, "pid");
    if (pid && host_alive(*pid)) {
      touch_times(pathx::join(*d, "meta.json"));
      return;
    }
  }

  Json name;
  // A name from an earlier record is reused, so the display name survives a rewrite after the host
  // changed.
  if (const Json* pn = prev ? json::find(*prev, "name") : nullptr; pn && json::truthy(*pn)) {
    name = *pn;
  } else {
    name = next_external_name(agents);
  }
  // The walk starts at this hook's parent process.
  AncestorWalk found = walk ? walk() : claude_ancestor(::getppid());
  Json kind = found.kind ? Json(*found.kind) : Json(nullptr);
  // A kind found by the walk wins; without one, the earlier record's kind carries over.
  if (!found.kind && prev) {
    if (const Json* pk = json::find(*prev, "kind"); pk && json::truthy(*pk)) kind = *pk;
  }
  // The panel check again, now with the final kind: a cli session outside the editor loses its
  // folder.
  if (!(kind.is_string() && kind.get<std::string>() == "panel") && !hosted_in_vscode()) {
    remove_tree(*d);
    return;
  }

  Json record = Json::object();
  // An empty cwd counts as missing, and the process's own working directory is recorded instead.
  std::optional<std::string> given_cwd = cwd && !cwd->empty() ? cwd : std::nullopt;
  record["sessionId"] = *sid;
  record["cwd"] = given_cwd ? *given_cwd : pathx::getcwd();
  record["pid"] = found.pid ? Json(*found.pid) : Json(nullptr);
  record["kind"] = kind;
  record["ancestors"] = found.ancestors;
  record["name"] = name;
  // muted, pulse and beep are carried over from the earlier record whenever it held them.
  for (const char* key : {"muted", "pulse", "beep"}) {
    if (const Json* v = prev ? json::find(*prev, key) : nullptr) record[key] = *v;
  }

  bool written = false;
  // Up to 3 attempts, 50 ms apart, each re-creating the directory first in case it has vanished.
  for (int attempt = 0; attempt < 3 && !written; ++attempt) {
    try {
      fsx::make_dirs(*d);
    } catch (const std::system_error&) {
    }
    written = write_record(*d, record);
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without our own record on disk, another session's registration must not give way.
  if (!written) return;

  // Any other external record naming the same host pid is removed, so that pid keeps only this
  // session's record. A pid of 0 or none skips this step.
  if (found.pid && *found.pid != 0) {
    for (const std::string& entry : ext_entries(agents)) {
      if (entry == own) continue;
      std::string other = pathx::join(agents, entry);
      auto rec = read_record(other);
      const Json* pid = rec ? json::find(*rec, "pid") : nullptr;
      if (pid && pid->is_number_integer() && pid->get<int64_t>() == *found.pid) remove_tree(other);
    }
  }
  for (const std::string& entry : ext_entries(agents)) {
    // Only folders that sort before own are compared. Of two sessions sharing a name, the
    // later-sorting one takes a new number, which counts its own record too. Example: ext__a and
    // ext__b both hold "External Agent 3", and ext__b becomes the largest number plus one.
    if (!(entry < own)) continue;
    auto rec = read_record(pathx::join(agents, entry));
    const Json* other_name = rec ? json::find(*rec, "name") : nullptr;
    if (other_name && *other_name == record["name"]) {
      record["name"] = next_external_name(agents);
      // The rewrite's result is ignored; if it fails, the duplicate name stays on disk.
      write_record(*d, record);
      break;
    }
  }
}

// Only the last-seen time is refreshed. agent_dir may create the folder, but meta.json is never
// created here.
void touch_external_session(const Json& payload) {
  std::optional<std::string> sid = external_session_id(payload);
  if (!sid || sid->empty()) return;
  auto d = agent_dir(payload_str(payload, "transcript_path"), payload_str(payload, "cwd"), sid);
  if (d && !d->empty()) touch_times(pathx::join(*d, "meta.json"));
}

// The folder path is built directly instead of through agent_dir, so no agent directory is
// created. ns_dir still creates the namespace directory.
void drop_external_session(const Json& payload) {
  std::optional<std::string> sid = external_session_id(payload);
  if (!sid || sid->empty()) return;
  std::string ns = ns_dir(payload_str(payload, "transcript_path"), payload_str(payload, "cwd"));
  remove_tree(pathx::join({ns, "agents", std::string(kExtPrefix) + *sid}));
}

std::vector<int64_t> orphan_pids_to_reap(std::string_view ps_output, int64_t me) {
  std::vector<int64_t> out;
  for (const std::string& line : text::splitlines(ps_output)) {
    // At most two splits, so the third field keeps the whole command with its spaces.
    std::vector<std::string> fields = text::split(line, 2);
    if (fields.size() < 3) continue;
    auto pid = text::py_int(fields[0]);
    auto ppid = text::py_int(fields[1]);
    // Example: "4242 1 /usr/bin/python3 /x/ostrel/voicecast.py" is chosen unless me is 4242. The
    // "ostrel" test is case-sensitive.
    if (!pid || !ppid || *ppid != 1 || *pid == me) continue;
    const std::string& cmd = fields[2];
    if (!text::contains(cmd, "ostrel")) continue;
    if (text::contains(cmd, "whisper-server") || text::contains(cmd, "whisper-cli") ||
        text::contains(cmd, VOICECAST_SCRIPT)) {
      out.push_back(*pid);
    }
  }
  return out;
}

}  // namespace ostrel::realms
