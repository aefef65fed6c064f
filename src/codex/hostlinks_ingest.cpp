// Codex session ingestion: new lines of the project's rollout files go to the memory
// server as op "extract" under workspace "codex".
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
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
constexpr double kLockWaitSec = 10.0;
// Most bytes of a rollout file read at once. A line longer than this can never be read
// whole.
constexpr int64_t kReadCap = int64_t{64} << 20;
constexpr int64_t kPiece = 65536;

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

using Cursors = std::map<std::string, int64_t>;

Cursors load_cursors() {
  Cursors out;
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

// The cursor file's text for the map. A cursor that the file holds further on (a pass
// that ran without the lock saved meanwhile) is kept: only a file read again from its
// start (restarted) moves back.
std::string cursors_text(Cursors cursors, const std::set<std::string>& restarted) {
  for (const auto& [k, v] : load_cursors()) {
    auto [it, added] = cursors.emplace(k, v);
    if (!added && restarted.count(k) == 0) it->second = std::max(it->second, v);
  }
  Json doc = Json::object();
  for (const auto& [k, v] : cursors) doc[k] = v;
  return json::dumps(doc, json::Ascii::kEscape);
}

// The cursor file written whole beside its place, moved there by commit(); dropped
// (the file left as it was) unless committed. Staged before a part is sent, so that a
// cursor that cannot be kept (a refused data root, a full disk) is known while the part
// can still be held back.
class StagedCursors {
 public:
  StagedCursors(const Cursors& cursors, const std::set<std::string>& restarted)
      : file_(made_dir(codex_cursors_path())) {
    file_.write(cursors_text(cursors, restarted));
  }
  void commit() { file_.commit(); }

 private:
  static std::string made_dir(std::string path) {
    fsx::make_dirs(pathx::dirname(path));
    return path;
  }
  fsx::AtomicFile file_;
};

void save_cursors(const Cursors& cursors, const std::set<std::string>& restarted) {
  StagedCursors(cursors, restarted).commit();
}

// The pass's hold on the lock beside the cursor file, so that passes running at once
// (two sessions of one project) neither send a part twice nor save an older cursor.
// Without it (a data root that the store rules refuse, or no lock within the wait) the
// pass goes on unlocked, as the turn-end hook does: at worst a part is sent twice.
std::optional<fsx::FileLock> lock_pass() {
  std::optional<fsx::FileLock> lock;
  try {
    fsx::make_dirs(realms::OSTREL_ROOT());
    lock.emplace(pathx::join(pathx::dirname(codex_cursors_path()), "codex-capture-cursors.lock"),
                 fsx::FileLock::kAppend, kLockWaitSec);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!lock->held()) return std::nullopt;
  return lock;
}

// Where the first "\n" or "\r" of s stands, or npos.
size_t line_end_in(std::string_view s) {
  const void* nl = std::memchr(s.data(), '\n', s.size());
  const size_t upto = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s.data()) : s.size();
  const void* cr = std::memchr(s.data(), '\r', upto);
  if (cr) return static_cast<size_t>(static_cast<const char*>(cr) - s.data());
  return nl ? upto : std::string_view::npos;
}

// Where a line ends: the offset of its "\n" or "\r" when found, else where looking
// stopped (the limit, or the file's end).
struct LineEnd {
  int64_t at = 0;
  bool found = false;
};

// The first line end at or after `from` and before `upto`, looked for in pieces that are
// not kept, each searched once.
LineEnd find_line_end(int fd, int64_t from, int64_t upto, const std::string& path) {
  while (from < upto) {
    const std::string piece = fsx::pread_upto(fd, from, std::min(kPiece, upto - from), path);
    if (piece.empty()) break;
    const size_t hit = line_end_in(piece);
    if (hit != std::string::npos) return {from + static_cast<int64_t>(hit), true};
    from += static_cast<int64_t>(piece.size());
  }
  return {from, false};
}

// The offset just past the end of the line that runs through `from`, or the file's end
// when it has none yet. After a "\r" a "\n" opens an empty line, which is skipped.
int64_t past_line(int fd, int64_t from, const std::string& path) {
  const LineEnd end = find_line_end(fd, from, INT64_MAX, path);
  return end.found ? end.at + 1 : end.at;
}

// The first line of a file, or what its first kReadCap bytes hold of it.
struct FirstLine {
  std::string text;
  bool over_cut = false;  // no line end within kReadCap bytes: it can never be read
};

// The file's first line; nullopt when the file is missing or not a regular file.
// Without a line end the file ends inside its first line, which may still be whole.
std::optional<FirstLine> first_line(const std::string& path) {
  fsx::UniqueFd fd;
  try {
    fd = fsx::open_regular(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  FirstLine out;
  // Its end is found before it is kept: a line past the cut is never held at all.
  const LineEnd end = find_line_end(fd.get(), 0, kReadCap, path);
  if (!end.found && end.at >= kReadCap) {
    out.over_cut = true;
    return out;
  }
  // One buffer, however long the line: a session_meta line may run to megabytes.
  out.text.reserve(static_cast<size_t>(end.at));
  while (static_cast<int64_t>(out.text.size()) < end.at) {
    const int64_t at = static_cast<int64_t>(out.text.size());
    const std::string piece = fsx::pread_upto(fd.get(), at, std::min(kPiece, end.at - at), path);
    if (piece.empty()) break;
    out.text += piece;
  }
  return out;
}

std::string canonical(const std::string& p) { return pathx::realpath(pathx::abspath(p)); }

std::string str_of(const Json& obj, std::string_view key) { return json::get_str(obj, key); }

const Json& payload_of(const Json& rec) {
  static const Json empty = Json::object();
  const Json* pl = json::find(rec, "payload");
  return pl && pl->is_object() ? *pl : empty;
}

// The string a JSON value's text holds; "" for any other value or none.
std::string string_value(std::string_view raw) {
  if (raw.empty()) return "";
  std::optional<Json> v = json::loads(text::decode_lossy(raw));
  return v && v->is_string() ? v->get<std::string>() : "";
}

enum class Owner {
  kThis,   // a session of the project, or one that cannot tell
  kOther,  // a session of another directory, or a review's own thread
  kNotYet  // its first line is unreadable now (being written, or the file vanished)
};

// Whose session a rollout is, and its own thread id ("" when unknown).
struct Head {
  Owner owner = Owner::kThis;
  std::string thread;
};

// Whose session the file is, by its first record. A first line longer than the cut
// cannot tell: its session is taken for this project's, as one whose first record is no
// "session_meta" is, so that none of the user's words are lost; that line holds none
// (it only names the directory), and it is consumed unread once the body reaches it.
// A review's own thread is no one's to read: its prompt is the host's, and its review
// is read from the rollout of the thread that asked for it.
Head head_of(const std::string& path, const std::string& want) {
  std::optional<FirstLine> head = first_line(path);
  if (!head) return {Owner::kNotYet, ""};
  if (head->over_cut) return {Owner::kThis, ""};
  // Only two members are built: the line may carry megabytes of instructions.
  constexpr std::string_view kKeys[] = {"type", "payload"};
  std::string_view raw[2];
  if (!json::members_text(head->text, kKeys, raw)) {
    // No object: no session_meta. A line still being written is read again.
    return {json::loads(head->text) ? Owner::kThis : Owner::kNotYet, ""};
  }
  if (string_value(raw[0]) != "session_meta") return {Owner::kThis, ""};
  constexpr std::string_view kMeta[] = {"cwd", "id", "source"};
  std::string_view meta[3];
  // A payload that is no object has no cwd: the empty path.
  if (!json::members_text(raw[1], kMeta, meta)) meta[0] = meta[1] = meta[2] = {};
  const std::optional<Json> source =
      meta[2].empty() ? std::nullopt : json::loads(text::decode_lossy(meta[2]));
  const bool mine = canonical(string_value(meta[0])) == want;
  return {mine && !(source && catchup::codex_review_source(*source)) ? Owner::kThis : Owner::kOther,
          string_value(meta[1])};
}

// Renders records one at a time, in file order.
class Renderer {
 public:
  // thread: the rollout's own thread id ("" when unknown).
  explicit Renderer(std::string thread) : thread_(std::move(thread)) {}
  // The record's line of the transcript, or nullopt for a record that adds none.
  std::optional<std::string> line_of(const Json& rec);
  // Whether some line held the user's own words.
  bool user_words() const { return user_words_; }
  // Whether the turn of the last line has ended: a record of its end came after it.
  bool turn_ended() const { return turn_ended_; }

 private:
  std::optional<std::string> answer_of(const Json& pl) const;

  const std::string thread_;
  bool user_words_ = false;
  bool turn_ended_ = false;
  // The user's words since the last other line: one message, written under two record
  // kinds, is rendered once.
  std::string last_user_;
};

// The records by which the host ends a turn: it cannot grow after them.
bool turn_end(std::string_view type, std::string_view ptype) {
  return type == "event_msg" && (ptype == "task_complete" || ptype == "turn_aborted");
}

std::optional<std::string> Renderer::line_of(const Json& rec) {
  if (!rec.is_object()) return std::nullopt;
  const std::string t = str_of(rec, "type");
  const Json& pl = payload_of(rec);
  const std::string pt = str_of(pl, "type");
  if (turn_end(t, pt)) turn_ended_ = true;
  if (std::optional<std::string> msg = catchup::codex_user_text(rec, thread_)) {
    if (*msg == last_user_) return std::nullopt;
    last_user_ = *msg;
    user_words_ = true;
    turn_ended_ = false;
    return "user: " + *msg;
  }
  std::optional<std::string> line;
  if (t == "response_item" && pt == "message" && str_of(pl, "role") == "assistant") {
    if (!catchup::codex_host_answer(rec)) line = answer_of(pl);
  } else if (t == "response_item" && (pt == "function_call" || pt == "local_shell_call")) {
    const Json* name = json::find(pl, "name");
    std::string tool = name && json::truthy(*name) ? json::py_str(*name) : pt;
    const Json* args = json::find(pl, "arguments");
    std::string text_args;
    if (args && json::truthy(*args)) {
      text_args = args->is_string() ? args->get<std::string>() : json::dumps(*args);
    }
    line = "tool " + tool + ": " + std::string(text::cp_head(text_args, kArgChars));
  }
  if (line) {
    last_user_.clear();
    turn_ended_ = false;
  }
  return line;
}

// An assistant message's line; nullopt when it says nothing.
std::optional<std::string> Renderer::answer_of(const Json& pl) const {
  std::vector<std::string> parts;
  if (const Json* content = json::find(pl, "content"); content && content->is_array()) {
    for (const Json& item : *content) {
      if (item.is_object()) parts.push_back(str_of(item, "text"));
    }
  }
  std::string said(text::strip(text::join(parts, " ")));
  if (said.empty()) return std::nullopt;
  return "assistant: " + said;
}

// What a pass reads of one file.
struct Reading {
  std::vector<PartLine> lines;
  bool user_words = false;
  bool turn_ended = false;  // the turn of the last line has ended
  int64_t end = 0;          // the offset up to which the file counts as read

  std::string joined() const {
    std::string out;
    for (const PartLine& l : lines) out += (out.empty() ? "" : "\n") + l.text;
    return out;
  }
};

// The lines of the records from byte `off` to the file's end (at least `size`), read
// kReadCap bytes at a time. A line longer than that never parses: it is consumed
// unread, once, and reading goes on after it.
Reading read_new(const std::string& path, int64_t off, int64_t size, const std::string& thread) {
  const fsx::UniqueFd fd = fsx::open_regular(path);
  Reading out;
  out.end = off;
  Renderer r(thread);
  while (out.end < size) {
    const int64_t from = out.end;
    if (!find_line_end(fd.get(), from, from + kReadCap, path).found &&
        fsx::pread_upto(fd.get(), from + kReadCap, 1, path).size() == 1) {
      out.end = past_line(fd.get(), from + kReadCap, path);
      continue;
    }
    const std::string data = fsx::pread_upto(fd.get(), from, kReadCap, path);
    const bool to_the_end = static_cast<int64_t>(data.size()) < kReadCap ||
                            fsx::pread_upto(fd.get(), from + kReadCap, 1, path).empty();
    size_t complete = 0;
    const std::vector<std::string_view> recs = text::split_records(data, &complete);
    out.end = from + static_cast<int64_t>(complete);
    for (std::string_view rec : recs) {
      const size_t at = static_cast<size_t>(rec.data() - data.data());
      // A line the cut ends is read whole with the next piece. A last line without its
      // end is consumed only when it is whole; one still being written is read again,
      // complete, on the next pass.
      if (at >= complete && !to_the_end) break;
      std::optional<Json> doc = json::loads(text::decode_lossy(rec));
      if (at >= complete) {
        if (!doc) break;
        out.end = from + static_cast<int64_t>(data.size());
      }
      if (!doc) continue;
      if (std::optional<std::string> line = r.line_of(*doc)) {
        out.lines.push_back({std::move(*line), from + static_cast<int64_t>(at)});
      }
    }
    if (complete == 0 || to_the_end) break;
  }
  out.user_words = r.user_words();
  out.turn_ended = r.turn_ended();
  return out;
}

// Sends one extract request without waiting for the answer; false when the exchange
// failed (the server is then treated as gone for this pass).
bool send_extract(const std::string& sock, const std::string& root, const std::string& transcript) {
  Json req = Json::object();
  req["op"] = "extract";
  req["ws"] = "codex";
  req["root"] = root;
  req["transcript"] = transcript;
  // The user's words are in the transcript: a goal made of them again would be
  // extracted twice.
  req["goal"] = "";
  return memclient::tell(sock, req, kSendTimeout).outcome == memclient::Outcome::kSent;
}

// One pass over the candidate files, with the cursors it moves.
class Pass {
 public:
  Pass(std::string root, Cursors cursors)
      : root_(std::move(root)), want_(canonical(root_)), cursors_(std::move(cursors)) {}
  // Sends what is new in the file; false when the pass must stop (no server).
  bool ingest(const std::string& path);
  void save() const { save_cursors(cursors_, restarted_); }
  int sent() const { return sent_; }

 private:
  bool send(const std::string& path, const Reading& r);

  const std::string root_;
  const std::string want_;
  Cursors cursors_;
  std::set<std::string> restarted_;
  int sent_ = 0;
};

bool Pass::ingest(const std::string& path) {
  std::optional<fsx::FileIdent> id = fsx::file_ident(path);
  if (!id) return true;
  auto known = cursors_.find(path);
  int64_t off = known == cursors_.end() ? 0 : known->second;
  if (id->size < off) {
    // Shorter than what was consumed: the file was replaced, and all of it is new.
    off = 0;
    cursors_[path] = 0;
    restarted_.insert(path);
  }
  if (id->size <= off) return true;
  Reading r;
  try {
    const Head head = head_of(path, want_);
    if (head.owner == Owner::kNotYet) return true;
    if (head.owner == Owner::kOther) {
      cursors_[path] = id->size;
      return true;
    }
    r = read_new(path, off, id->size, head.thread);
  } catch (const std::system_error&) {
    return true;  // vanished or unreadable now: the next pass tries again
  }
  if (r.lines.empty()) {
    cursors_[path] = r.end;  // nothing anyone said: nothing to carry on
    return true;
  }
  // A short stretch without the user's words waits for more while its turn can still
  // grow; the user's words, and the end of a turn, go however short they are, so that no
  // turn is left behind (a pass that came while the turn ran may have sent its prompt
  // alone). A long stretch goes whole, in parts, its last part however short.
  if (!r.user_words && !r.turn_ended && text::cp_len(text::strip(r.joined())) < kMinChars) {
    return true;
  }
  return send(path, r);
}

bool Pass::send(const std::string& path, const Reading& r) {
  std::string sock;
  try {
    sock = realms::memory_sock(std::nullopt, root_);
  } catch (const std::exception&) {
    return false;
  }
  if (sock.empty() || !pathx::exists(sock)) return false;
  bool any = false;
  for (const Part& p : cut_parts(r.lines, r.end)) {
    // Saved after each part, so that a pass killed between parts repeats none of them;
    // written before the part goes, so that a part whose cursor cannot be kept is never
    // sent (every later pass would send it again). A failed write ends the pass.
    Cursors after = cursors_;
    after[path] = p.resume;
    StagedCursors staged(after, restarted_);
    if (!send_extract(sock, root_, p.transcript)) return false;
    cursors_[path] = p.resume;
    if (!any) ++sent_;
    any = true;
    staged.commit();
  }
  return true;
}

}  // namespace

std::vector<Part> cut_parts(const std::vector<PartLine>& lines, int64_t end, size_t bound) {
  std::vector<Part> out;
  std::string cur;
  size_t cur_len = 0;
  auto close = [&](int64_t resume) {
    out.push_back({std::move(cur), resume});
    cur.clear();
    cur_len = 0;
  };
  for (const PartLine& line : lines) {
    std::string_view rest = line.text;
    size_t len = text::cp_len(rest);
    if (cur_len > 0 && cur_len + 1 + len > bound) close(line.from);
    while (len > bound) {
      const size_t cut = text::cp_offset(rest, bound);
      cur = rest.substr(0, cut);
      close(line.from);
      rest.remove_prefix(cut);
      len -= bound;
    }
    if (cur_len > 0) {
      cur += '\n';
      ++cur_len;
    }
    cur += rest;
    cur_len += len;
  }
  if (!lines.empty()) close(end);
  return out;
}

std::string codex_cursors_path() {
  return pathx::join(realms::OSTREL_ROOT(), "codex-capture-cursors.json");
}

int codex_delta_ingest(const std::string& root) {
  if (flag("codex", "capture", "local") == "off") return 0;
  const std::optional<fsx::FileLock> lock = lock_pass();
  // Read under the lock: a pass that held it before may have moved them.
  Pass pass(root, load_cursors());
  // Whatever ends the pass, the cursors advanced so far are kept.
  try {
    for (const std::string& path : candidates()) {
      if (!pass.ingest(path)) break;
    }
  } catch (...) {
    pass.save();
    throw;
  }
  pass.save();
  return pass.sent();
}

int sync(std::string_view agent, const std::string& root) {
  int n = agent == "codex" ? codex_delta_ingest(root) : 0;
  refresh_inject(agent, root);
  return n;
}

}  // namespace ostrel::hostlinks
