// Namespace keys and directories in general: a transcript's folder may be any text, so
// its drive-letter retry needs the Unicode case tables. The hooks find theirs from the
// working directory alone (realms.cpp) and so link without them.
#include <stdexcept>
#include <utility>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "realms/realms.hpp"
#include "realms/realms_internal.hpp"

namespace ostrel::realms {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// ntpath.split: (head, tail) with both separators and the drive kept in head.
std::pair<std::string, std::string> nt_split(std::string_view p) {
  auto [drive, rest] = pathx::nt::splitdrive(p);
  size_t i = rest.size();
  while (i > 0 && !is_sep(rest[i - 1])) --i;
  std::string head = rest.substr(0, i);
  std::string tail = rest.substr(i);
  size_t end = head.size();
  while (end > 0 && is_sep(head[end - 1])) --end;
  if (end > 0) head.resize(end);
  drive.append(head);
  return {std::move(drive), std::move(tail)};
}

// The name of the folder that directly holds the file at path.
std::string holding_folder(const std::string& path, Platform platform) {
  if (platform == Platform::kWindows) return nt_split(nt_split(path).first).second;
  return pathx::basename(pathx::dirname(path));
}

// A folder name usable as a directory under the data root: ".", ".." and names with a
// separator or NUL would point elsewhere.
bool usable_folder(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (is_sep(c) || c == '\0') return false;
  }
  return true;
}

// Python's str.swapcase() of one code point.
std::string swapcase_cp(char32_t c) {
  std::string s;
  text::append_cp(&s, c);
  std::string lo = text::lower(s);
  std::string up = text::upper(s);
  if (lo == s && up != s) return up;
  if (up == s && lo != s) return lo;
  return s;
}

std::optional<std::string> str_member(const Json& payload, const char* key) {
  const Json* v = json::find(payload, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw std::invalid_argument(std::string(key) + " must be a string or null");
  }
  return v->get<std::string>();
}

}  // namespace

std::string ns_key(const std::optional<std::string>& transcript_path,
                   const std::optional<std::string>& cwd, Platform platform) {
  if (auto fixed = env::get("OSTREL_REALMS"); fixed && !fixed->empty()) return *fixed;
  if (transcript_path && !transcript_path->empty()) {
    std::string folder = holding_folder(*transcript_path, platform);
    if (folder == "_global") return folder;
    if (usable_folder(folder)) return indexed_key(folder, text::is_alpha, swapcase_cp);
  }
  return folder_ns_key(cwd);
}

std::string ns_from_payload(const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("payload must be a JSON object");
  std::optional<std::string> transcript_path = str_member(payload, "transcript_path");
  std::optional<std::string> cwd = str_member(payload, "cwd");
  std::string key = ns_key(transcript_path, cwd);
  env::set("OSTREL_REALMS", key);
  if (auto sid = external_session_id(payload); sid && !sid->empty()) {
    env::set("OSTREL_EXT_SID", *sid);
  }
  return key;
}

std::string ns_dir(const std::optional<std::string>& transcript_path,
                   const std::optional<std::string>& cwd) {
  std::string root = OSTREL_ROOT();
  return key_dir(root, ns_key(transcript_path, cwd));
}

std::string p(std::string_view basename, const std::optional<std::string>& transcript_path,
              const std::optional<std::string>& cwd) {
  return pathx::join(ns_dir(transcript_path, cwd), basename);
}

std::string memory_unavailable(const std::optional<std::string>& transcript_path,
                               const std::optional<std::string>& cwd) {
  return p("memory-unavailable", transcript_path, cwd);
}

std::optional<std::string> external_session_id(const Json& payload) {
  if (env::is_set("OSTREL_WORKSPACE_ID") && env::is_set("OSTREL_AGENT_ID")) return std::nullopt;
  if (env::is_set("OSTREL_SUBPROCESS") || env::is_set("OSTREL_ELDERPANEL_ADVISOR")) {
    return std::nullopt;
  }
  std::string sid;
  if (payload.is_object()) {
    const Json* v = json::find(payload, "session_id");
    if (v && json::truthy(*v)) sid = json::py_str(*v);
  }
  if (!ext_sid_ok(sid)) return std::nullopt;
  return sid;
}

}  // namespace ostrel::realms
