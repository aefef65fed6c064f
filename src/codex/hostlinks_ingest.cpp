// Codex session ingestion: new lines of the project's rollout files go to the memory
// server as op "extract" under workspace "codex".
#include <dirent.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <tuple>

#include "codex/hostlinks.hpp"
#include "codex/hostlinks_internal.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "platform/memclient.hpp"
#include "realms/realms.hpp"
#include "transcripts/echoes.hpp"

namespace ostrel::hostlinks {
namespace {

constexpr size_t kMaxFiles = 40;
constexpr size_t kMinChars = 200;
constexpr size_t kArgChars = 400;
constexpr double kSendTimeout = 0.8;
// Most bytes of a rollout file read in one pass; the rest waits for the next.
constexpr int64_t kReadCap = int64_t{64} << 20;

// Names in dir, dot-names left out (a shell "*" skips them too).
std::vector<std::string> visible_entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Files "rollout-*.jsonl" exactly `depth` directory levels below dir.
void collect(const std::string& dir, int depth, std::vector<std::string>* out) {
  for (const std::string& name : visible_entries(dir)) {
    const std::string path = pathx::join(dir, name);
    if (depth > 0) {
      if (pathx::isdir(path)) collect(path, depth - 1, out);
    } else if (name.starts_with("rollout-") && name.ends_with(".jsonl") && pathx::isfile(path)) {
      out->push_back(path);
    }
  }
}

// The 40 most recently modified rollout files, oldest first; files that vanish while
// listed are left out.
std::vector<std::string> candidates() {
  const std::string sessions = pathx::join({home_dir(), ".codex", "sessions"});
  std::vector<std::string> paths;
  collect(sessions, 3, &paths);
  collect(sessions, 2, &paths);
  std::vector<std::pair<int64_t, std::string>> dated;
  for (std::string& p : paths) {
    if (auto id = fsx::file_ident(p)) dated.emplace_back(id->mtime_ns, std::move(p));
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  size_t skip = dated.size() > kMaxFiles ? dated.size() - kMaxFiles : 0;
  for (size_t i = skip; i < dated.size(); ++i) out.push_back(std::move(dated[i].second));
  return out;
}

std::map<std::string, int64_t> load_cursors() {
  std::map<std::string, int64_t> out;
  std::optional<std::string> raw;
  try {
    raw = fsx::read_file(codex_cursors_path());
  } catch (const std::system_error&) {
    return out;
  }
  std::optional<Json> doc = raw ? json::loads(*raw) : std::nullopt;
  if (!doc || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    if (v.is_number_integer()) out[k] = v.get<int64_t>();
  }
  return out;
}

void save_cursors(const std::map<std::string, int64_t>& cursors) {
  Json doc = Json::object();
  for (const auto& [k, v] : cursors) doc[k] = v;
  fsx::make_dirs(realms::OSTREL_ROOT());
  fsx::write_file_atomic(codex_cursors_path(), json::dumps(doc, json::Ascii::kEscape));
}

// The first line of the file (up to its first line end, at most kReadCap bytes), read
// in pieces; nullopt when the file is missing or not a regular file.
std::optional<std::string> first_line(const std::string& path) {
  constexpr int64_t kPiece = 65536;
  fsx::UniqueFd fd;
  try {
    fd = fsx::open_regular(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::string line;
  while (static_cast<int64_t>(line.size()) < kReadCap) {
    const std::string piece =
        fsx::pread_upto(fd.get(), static_cast<int64_t>(line.size()), kPiece, path);
    if (piece.empty()) break;
    line += piece;
    size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) return line.substr(0, end);
  }
  return line;
}

std::string canonical(const std::string& p) { return pathx::realpath(pathx::abspath(p)); }

std::string str_of(const Json& obj, std::string_view key) { return json::get_str(obj, key); }

const Json& payload_of(const Json& rec) {
  static const Json empty = Json::object();
  const Json* pl = json::find(rec, "payload");
  return pl && pl->is_object() ? *pl : empty;
}

struct Rendered {
  std::vector<std::string> lines;
  bool user_words = false;  // some line holds the user's own words
  std::string last_user;    // the user's words since the last other line: one message,
                            // written under two record kinds, is rendered once
};

void render(const Json& rec, Rendered* out) {
  if (!rec.is_object()) return;
  const std::string t = str_of(rec, "type");
  const Json& pl = payload_of(rec);
  const std::string pt = str_of(pl, "type");
  if (std::optional<std::string> msg = catchup::codex_user_text(rec)) {
    if (*msg == out->last_user) return;
    out->last_user = *msg;
    out->lines.push_back("user: " + *msg);
    out->user_words = true;
    return;
  }
  const size_t before = out->lines.size();
  if (t == "response_item" && pt == "message" && str_of(pl, "role") == "assistant") {
    std::vector<std::string> parts;
    if (const Json* content = json::find(pl, "content"); content && content->is_array()) {
      for (const Json& item : *content) {
        if (item.is_object()) parts.push_back(str_of(item, "text"));
      }
    }
    std::string said(text::strip(text::join(parts, " ")));
    if (!said.empty()) out->lines.push_back("assistant: " + said);
  } else if (t == "response_item" && (pt == "function_call" || pt == "local_shell_call")) {
    const Json* name = json::find(pl, "name");
    std::string tool = name && json::truthy(*name) ? json::py_str(*name) : pt;
    const Json* args = json::find(pl, "arguments");
    std::string text_args;
    if (args && json::truthy(*args)) {
      text_args = args->is_string() ? args->get<std::string>() : json::dumps(*args);
    }
    out->lines.push_back("tool " + tool + ": " + std::string(text::cp_head(text_args, kArgChars)));
  }
  if (out->lines.size() != before) out->last_user.clear();
}

// Sends one extract request without waiting for the answer; false when the exchange
// failed (the server is then treated as gone for this pass).
bool send_extract(const std::string& sock, const Json& req) {
  return memclient::tell(sock, req, kSendTimeout).outcome == memclient::Outcome::kSent;
}

}  // namespace

std::string codex_cursors_path() {
  return pathx::join(realms::OSTREL_ROOT(), "codex-capture-cursors.json");
}

int codex_delta_ingest(const std::string& root) {
  if (flag("codex", "capture", "local") == "off") return 0;
  std::vector<std::string> files = candidates();
  std::map<std::string, int64_t> cursors = load_cursors();
  const std::string want = canonical(root);
  int sent = 0;
  // Whatever ends the pass, the cursors advanced so far are kept.
  try {
    for (const std::string& path : files) {
      std::optional<fsx::FileIdent> id = fsx::file_ident(path);
      if (!id) continue;
      const int64_t off = cursors.count(path) ? cursors[path] : 0;
      if (id->size <= off) continue;
      std::optional<std::string> head;
      fsx::LineChunk chunk;
      try {
        head = first_line(path);
        if (!head) continue;
        std::optional<Json> meta = json::loads(text::decode_lossy(*head));
        if (!meta) continue;
        if (str_of(*meta, "type") == "session_meta") {
          if (canonical(str_of(payload_of(*meta), "cwd")) != want) {
            cursors[path] = id->size;
            continue;
          }
        }
        chunk = fsx::read_regular_lines(path, off, kReadCap);
      } catch (const std::system_error&) {
        continue;  // vanished or unreadable now: the next pass tries again
      }
      Rendered r;
      for (const std::string& line : chunk.lines) {
        if (auto rec = json::loads(text::decode_lossy(line))) render(*rec, &r);
      }
      // A last line without its end is consumed only when it is whole; one still being
      // written is read again, complete, on the next pass.
      int64_t new_off = chunk.end_offset;
      if (!chunk.fragment.empty()) {
        if (auto rec = json::loads(text::decode_lossy(chunk.fragment))) {
          render(*rec, &r);
          new_off += static_cast<int64_t>(chunk.fragment.size());
        }
      }
      const std::string transcript = text::join(r.lines, "\n");
      if (r.lines.empty()) {
        cursors[path] = new_off;  // nothing anyone said: nothing to carry on
        continue;
      }
      // A short turn without the user's words waits for more; the user's words go however
      // short they are, so that a session's last turn is never left behind.
      if (!r.user_words && text::cp_len(text::strip(transcript)) < kMinChars) continue;
      std::string sock;
      try {
        sock = realms::memory_sock(std::nullopt, root);
      } catch (const std::exception&) {
        break;
      }
      if (sock.empty() || !pathx::exists(sock)) break;
      Json req = Json::object();
      req["op"] = "extract";
      req["ws"] = "codex";
      req["root"] = root;
      req["transcript"] = transcript;
      // The user's words are in the transcript: a goal made of them again would be
      // extracted twice.
      req["goal"] = "";
      if (!send_extract(sock, req)) break;
      cursors[path] = new_off;
      ++sent;
    }
  } catch (...) {
    save_cursors(cursors);
    throw;
  }
  save_cursors(cursors);
  return sent;
}

int sync(std::string_view agent, const std::string& root) {
  int n = agent == "codex" ? codex_delta_ingest(root) : 0;
  refresh_inject(agent, root);
  return n;
}

}  // namespace ostrel::hostlinks
