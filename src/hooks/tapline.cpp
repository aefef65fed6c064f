#include "hooks/tapline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "hooks/frame.hpp"
#include "platform/memclient.hpp"
#include "realms/realms.hpp"

namespace ostrel::tapline {

using std::string;

namespace {

constexpr double kConnectTimeout = 0.5;
constexpr double kCoverageTimeout = 10;
constexpr double kLockWaitSec = 10;
constexpr int64_t kGoalSpan = 300000;
constexpr size_t kUserTextCut = 900;
constexpr size_t kKeptCursors = 64;
constexpr auto kPoll = std::chrono::milliseconds(50);

// Bytes [start, end) of the file as it stands; throws on OS errors and for a path that
// is not a regular file, which is no transcript.
string read_bytes(const string& path, int64_t start, int64_t end) {
  return fsx::read_regular(path, start, end - start);
}

int64_t file_size(const string& path) {
  int64_t size = 0;
  fsx::open_regular(path, &size);
  return size;
}

// A stored offset or time; anything but a number counts as 0.
double number_at(const Json& rec, std::string_view key) {
  const Json* v = rec.is_object() ? json::find(rec, key) : nullptr;
  return v && v->is_number() && !v->is_boolean() ? v->get<double>() : 0.0;
}

// The base name without its last extension: the server's session id of a transcript.
string session_of(const string& tpath) {
  const string base = pathx::basename(tpath);
  const size_t dot = base.rfind('.');
  return dot == string::npos ? base : base.substr(0, dot);
}

Json extract_request(const Piece& p, const string& tpath, const string& goal, const string& root) {
  Json req = Json::object();
  req["op"] = "extract";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  req["transcript"] = text::decode_lossy(p.text);
  req["transcript_path"] = tpath;
  req["goal"] = goal;
  // The span the records came from: the server counts exactly these bytes as covered.
  req["transcript_from"] = p.from;
  req["transcript_end"] = p.to;
  return req;
}

Json events_request(const Piece& p, const string& root) {
  Json req = Json::object();
  req["op"] = "ingest_events";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  req["transcript"] = text::decode_lossy(p.text);
  return req;
}

// Whether line is a whole assistant record whose text, or one of whose text parts, is
// want (already stripped).
bool names_message(std::string_view line, std::string_view want) {
  if (!text::contains(line, "\"assistant\"")) return false;
  const std::optional<Json> d = json::loads(text::decode_lossy(line));
  if (!d || !d->is_object() || json::get_str(*d, "type") != "assistant") return false;
  const Json* msg = json::find(*d, "message");
  const Json* content = msg && msg->is_object() ? json::find(*msg, "content") : nullptr;
  if (!content) return false;
  if (content->is_string()) return text::strip(content->get_ref<const string&>()) == want;
  if (!content->is_array()) return false;
  string joined;
  for (const Json& part : *content) {
    if (!part.is_object() || json::get_str(part, "type") != "text") continue;
    const string t = json::get_str(part, "text");
    if (text::strip(t) == want) return true;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  return !joined.empty() && text::strip(joined) == want;
}

// The advisory lock of the cursor file's senders, taken through the data root's own
// rules: a data root that the cursor file may not be written in gets no lock file. null
// when there is none (no data root, refused, or no lock within 10 s): the send goes on
// unlocked, and at worst a part is sent twice, never lost.
std::unique_ptr<fsx::FileLock> lock_cursors() {
  const std::optional<string> cf = cursor_file();
  if (!cf) return nullptr;
  try {
    fsx::make_dirs(pathx::dirname(*cf));
    auto lock =
        std::make_unique<fsx::FileLock>(pathx::join(pathx::dirname(*cf), "capture-cursors.lock"),
                                        fsx::FileLock::kAppend, kLockWaitSec);
    if (lock->held()) return lock;
  } catch (const std::exception&) {
  }
  return nullptr;
}

// One whole line of a transcript stretch, as pieces() weighs it.
struct Line {
  int64_t at = 0;               // offset of its first byte
  string sent;                  // the record as sent with its "\n"; "" for no conversation record
  std::vector<string> uses;     // tool calls it makes
  std::vector<string> answers;  // tool calls whose results it carries
};

Line weigh(std::string_view raw, int64_t at) {
  Line out;
  out.at = at;
  if (!text::contains(raw, "\"user\"") && !text::contains(raw, "\"assistant\"")) return out;
  const string line = text::decode_lossy(raw);
  const std::optional<Json> d = json::loads(line);
  if (!d || !d->is_object()) return out;
  const string type = json::get_str(*d, "type");
  if (type != "user" && type != "assistant") return out;
  out.sent = slim(line);
  out.sent += '\n';
  const Json* msg = json::find(*d, "message");
  const Json* content = msg && msg->is_object() ? json::find(*msg, "content") : nullptr;
  if (!content || !content->is_array()) return out;
  for (const Json& part : *content) {
    if (!part.is_object()) continue;
    const string kind = json::get_str(part, "type");
    if (type == "assistant" && kind == "tool_use") out.uses.push_back(json::get_str(part, "id"));
    if (type == "user" && kind == "tool_result")
      out.answers.push_back(json::get_str(part, "tool_use_id"));
  }
  return out;
}

// The pieces' packing: greedy, each piece cut at its last point where no call of its
// own waits for a result.
class Packer {
 public:
  Packer(int64_t base, int64_t budget) : from_(base), budget_(budget) {}

  void add(Line line) {
    if (line.sent.empty()) return;
    const auto size = static_cast<int64_t>(line.sent.size());
    if (!held_.empty() && bytes_ + size > budget_) {
      emit(safe_ > 0 ? safe_ : held_.size());
      if (!held_.empty() && bytes_ + size > budget_) emit(held_.size());
    }
    held_.push_back(std::move(line));
    account(held_.back());
  }
  std::vector<Piece> finish(int64_t end) {
    if (!held_.empty()) out_.push_back(Piece{from_, end, joined(held_.size())});
    return std::move(out_);
  }

 private:
  void account(const Line& line) {
    bytes_ += static_cast<int64_t>(line.sent.size());
    for (const string& id : line.uses) waiting_.insert(id);
    for (const string& id : line.answers) waiting_.erase(id);
    if (waiting_.empty()) safe_ = held_.size();
  }
  string joined(size_t n) const {
    string text;
    for (size_t i = 0; i < n; ++i) text += held_[i].sent;
    return text;
  }
  // The first n held lines go as one piece, which ends where the next line starts.
  void emit(size_t n) {
    const int64_t to = n < held_.size() ? held_[n].at : held_.back().at;
    out_.push_back(Piece{from_, to, joined(n)});
    from_ = to;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    bytes_ = 0;
    safe_ = 0;
    waiting_.clear();
    std::vector<Line> rest = std::move(held_);
    held_.clear();
    for (Line& l : rest) {
      held_.push_back(std::move(l));
      account(held_.back());
    }
  }

  int64_t from_;
  int64_t budget_;
  std::vector<Line> held_;
  int64_t bytes_ = 0;
  size_t safe_ = 0;  // held lines up to the last safe cut
  std::unordered_set<string> waiting_;
  std::vector<Piece> out_;
};

// Back from offset to the start of its line, looking at most CURSOR_OVERLAP bytes back
// (a cursor of an older version may stand inside a line).
int64_t line_start(const string& path, int64_t offset) {
  if (offset <= 0) return 0;
  const int64_t lo = std::max<int64_t>(offset - CURSOR_OVERLAP, 0);
  const string before = read_bytes(path, lo, offset);
  if (!before.empty() && before.back() == '\n') return offset;
  const size_t nl = before.rfind('\n');
  if (nl != string::npos) return lo + static_cast<int64_t>(nl) + 1;
  return lo == 0 ? 0 : offset;
}

enum class Op { kExtract, kEvents };

// Sends the pieces of [from, end) of the transcript as op, committing the cursor past
// each one sent; stops at the first that cannot be sent, which the next turn end sends.
// Returns the pieces sent.
int send_pieces(Op op, const string& sock, const string& root, const string& tpath, int64_t from,
                int64_t end, Cursor c) {
  const int64_t lo = line_start(tpath, from);
  const int64_t hi = std::min(end, lo + SCAN_REACH);
  string raw = read_bytes(tpath, lo, hi);
  // A stretch cut short by the bound ends at its last whole line.
  if (hi < end) raw.resize(raw.rfind('\n') + 1);
  int sent = 0;
  for (const Piece& p : pieces(raw, lo)) {
    const Json req = op == Op::kExtract
                         ? extract_request(p, tpath, current_goal(tpath, p.text, p.from), root)
                         : events_request(p, root);
    if (memclient::tell(sock, req, kConnectTimeout).outcome != memclient::Outcome::kSent) break;
    if (op == Op::kExtract) {
      c.size = p.to;
      c.at = std::floor(timeutil::now());
    }
    c.events = std::max(c.events, p.to);
    commit_cursor(tpath, c);
    ++sent;
  }
  return sent;
}

}  // namespace

int main() {
  try {
    if (hooks::subprocess() || hooks::memory_disabled()) return 0;
    if (env::get("OSTREL_MEMORY_AUTOCAPTURE") == "0") return 0;
    if (hooks::extraction_mode() == "off") return 0;
    const Json payload = hooks::read_payload();
    const string root = hooks::workspace_root(payload);
    const string tpath = hooks::payload_str(payload, "transcript_path");
    const Pace pace = hooks::payload_str(payload, "hook_event_name") == "SessionEnd"
                          ? Pace::kFinal
                          : Pace::kSpaced;
    // Nothing new, or no server: nothing to wait for.
    if (tpath.empty()) return 0;
    const int64_t size = file_size(tpath);
    const std::optional<string> cf = cursor_file();
    const std::optional<Cursor> c = cf ? cursor_of(load_cursors(*cf), tpath) : std::nullopt;
    if (size == 0 || (c && c->size == size)) return 0;
    if (!hooks::reachable_sock(root)) return 0;
    const string last = hooks::payload_str(payload, "last_assistant_message");
    switch (hooks::detach()) {
      case hooks::Detached::kParent:
        return 0;
      case hooks::Detached::kChild:
        capture(root, tpath, last, pace);
        break;
      case hooks::Detached::kFailed:
        // No process to wait in: what the transcript holds now.
        capture(root, tpath, last, pace, 0);
        break;
    }
  } catch (...) {
    // A hook never fails its host; the cursor stays where it was.
  }
  return 0;
}

void capture(const string& root, const string& tpath, std::string_view last_message, Pace pace,
             double wait_sec) {
  try {
    const int64_t size = file_size(tpath);
    const std::optional<string> cf = cursor_file();
    const std::optional<Cursor> seen = cf ? cursor_of(load_cursors(*cf), tpath) : std::nullopt;
    // From where nothing was sent yet: an earlier turn's answer, sent before, is no end,
    // even when this turn's answer repeats its words.
    int64_t fresh = std::max<int64_t>(size - SCAN_REACH, 0);
    if (seen && seen->size <= size) {
      fresh = seen->size;
    } else if (const std::optional<string> sock = hooks::reachable_sock(root); sock && !seen) {
      fresh = std::max(fresh, std::min(covered_end(*sock, root, tpath), size));
    }
    send_turn(root, tpath, settle(tpath, fresh, last_message, wait_sec), pace);
  } catch (const std::exception&) {
    // The cursor stays where the last piece sent left it.
  }
}

int send_turn(const string& root, const string& tpath, const TurnEnd& turn, Pace pace) {
  const std::unique_ptr<fsx::FileLock> lock = lock_cursors();
  // The cursor again, under the lock: another turn end may have sent meanwhile.
  const std::optional<string> cf = cursor_file();
  std::optional<Cursor> c = cf ? cursor_of(load_cursors(*cf), tpath) : std::nullopt;
  const int64_t size = file_size(tpath);
  const int64_t end = std::min(turn.end, size);
  const std::optional<string> sock = hooks::reachable_sock(root);
  if (!sock) return 0;
  if (c && c->size > size) c.reset();  // replaced by a shorter file: all of it is new
  const int64_t start = c ? c->size : std::min(covered_end(*sock, root, tpath), end);
  // Another sender went past this turn's end already.
  if (start >= end) return 0;
  const bool due =
      !c || pace == Pace::kFinal || timeutil::now() - c->at >= CAPTURE_MIN_INTERVAL_SEC;
  const Cursor base = c.value_or(Cursor{start, 0, start});
  if (due && turn.complete) return send_pieces(Op::kExtract, *sock, root, tpath, start, end, base);
  const int64_t from = std::clamp(base.events, start, end);
  return from < end ? send_pieces(Op::kEvents, *sock, root, tpath, from, end, base) : 0;
}

TurnEnd settle(const string& path, int64_t from, std::string_view last_message, double wait_sec,
               double quiet_sec) {
  const std::string_view want = text::strip(last_message);
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  TurnEnd out{std::max<int64_t>(from, 0), want.empty()};
  // Bytes read past out.end: the start of a line still being written.
  string partial;
  int64_t seen = -1;
  double grew_at = 0;
  for (;;) {
    try {
      const int64_t size = file_size(path);
      if (size != seen) {
        seen = size;
        grew_at = elapsed();
      }
      const int64_t read_to = out.end + static_cast<int64_t>(partial.size());
      if (size < read_to) return out;  // cut short or replaced: what was read stands
      if (size > read_to) {
        const size_t old = partial.size();
        partial += read_bytes(path, read_to, size);
        // Only the new bytes can end a line.
        const size_t last_nl = partial.rfind('\n');
        if (last_nl != string::npos && (old == 0 || last_nl >= old)) {
          const std::string_view whole = std::string_view(partial).substr(0, last_nl + 1);
          bool found = false;
          size_t at = 0;
          while (at < whole.size()) {
            const size_t nl = whole.find('\n', at);
            found = found || (!want.empty() && names_message(whole.substr(at, nl - at), want));
            at = nl + 1;
          }
          out.end += static_cast<int64_t>(whole.size());
          partial.erase(0, whole.size());
          if (found) {
            out.complete = true;
            return out;
          }
        }
      }
    } catch (const std::exception&) {
      return out;
    }
    const double t = elapsed();
    if (want.empty() && t - grew_at >= quiet_sec) {
      // A whole last record without its line end is the host's last word.
      if (!partial.empty() && json::loads(text::decode_lossy(partial))) {
        out.end += static_cast<int64_t>(partial.size());
      }
      return out;
    }
    if (t >= wait_sec) return out;
    std::this_thread::sleep_for(kPoll);
  }
}

std::vector<Piece> pieces(std::string_view raw, int64_t base, int64_t budget) {
  Packer packer(base, budget);
  size_t at = 0;
  while (at < raw.size()) {
    const size_t nl = raw.find('\n', at);
    if (nl == std::string_view::npos) {
      // A last line without its end counts only when it is whole.
      const std::string_view rest = raw.substr(at);
      if (!json::loads(text::decode_lossy(rest))) break;
      packer.add(weigh(rest, base + static_cast<int64_t>(at)));
      at = raw.size();
      break;
    }
    packer.add(weigh(raw.substr(at, nl - at), base + static_cast<int64_t>(at)));
    at = nl + 1;
  }
  return packer.finish(base + static_cast<int64_t>(at));
}

string slim(std::string_view line) {
  if (!text::contains(line, "\"tool_result\"")) return string(line);
  std::optional<Json> d = json::loads(line);
  if (!d || !d->is_object() || json::get_str(*d, "type") != "user") return string(line);
  Json* msg = d->contains("message") ? &(*d)["message"] : nullptr;
  if (!msg || !msg->is_object() || !msg->contains("content") || !(*msg)["content"].is_array())
    return string(line);
  bool changed = false;
  for (Json& part : (*msg)["content"]) {
    if (part.is_object() && json::get_str(part, "type") == "tool_result") {
      changed = part.erase("content") > 0 || changed;
    }
  }
  // The host's copy of the same output beside the record.
  changed = d->erase("toolUseResult") > 0 || changed;
  return changed ? json::dumps(*d) : string(line);
}

int64_t covered_end(const string& sock, const string& root, const string& tpath) {
  Json req = Json::object();
  req["op"] = "sessions";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  const memclient::Result r = memclient::call(sock, req, kCoverageTimeout);
  if (!r.replied()) return 0;
  const std::optional<Json> reply = json::loads(r.reply);
  const Json* sessions = reply && reply->is_object() ? json::find(*reply, "sessions") : nullptr;
  const Json* rec =
      sessions && sessions->is_object() ? json::find(*sessions, session_of(tpath)) : nullptr;
  if (!rec || !rec->is_object() || json::get_str(*rec, "path") != tpath) return 0;
  const Json* live_from = json::find(*rec, "live_from");
  if (live_from && !live_from->is_null()) {
    return static_cast<int64_t>(
        std::max(number_at(*rec, "live_end"), number_at(*rec, "live_from")));
  }
  return static_cast<int64_t>(number_at(*rec, "covered_bytes"));
}

std::optional<Cursor> cursor_of(const Json& cursors, const string& path) {
  const Json* rec = cursors.is_object() ? json::find(cursors, path) : nullptr;
  const Json* size = rec && rec->is_object() ? json::find(*rec, "size") : nullptr;
  if (!size || !size->is_number_integer() || size->get<int64_t>() <= 0) return std::nullopt;
  Cursor c{size->get<int64_t>(), number_at(*rec, "at"), size->get<int64_t>()};
  const Json* events = json::find(*rec, "events");
  if (events && events->is_number_integer()) c.events = events->get<int64_t>();
  return c;
}

void commit_cursor(const string& path, const Cursor& c) {
  const std::optional<string> cf = cursor_file();
  if (!cf) return;
  Json d = load_cursors(*cf);
  Cursor kept = c;
  // A sender that went without the lock never moves back another's cursor, unless the
  // transcript shrank below it.
  if (const std::optional<Cursor> old = cursor_of(d, path); old && old->size > c.size) {
    try {
      if (old->size <= file_size(path)) kept.size = old->size;
    } catch (const std::exception&) {
    }
  }
  kept.events = std::max(kept.events, kept.size);
  Json rec = Json::object();
  rec["size"] = kept.size;
  rec["at"] = static_cast<int64_t>(std::floor(kept.at));
  rec["events"] = kept.events;
  d[path] = std::move(rec);
  save_cursors(*cf, std::move(d));
}

std::optional<string> cursor_file() {
  try {
    return pathx::join(realms::OSTREL_ROOT(), "capture-cursors.json");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json load_cursors(const string& cf) {
  try {
    const std::optional<string> data = fsx::read_small(cf, CURSOR_FILE_CAP);
    if (!data || !text::is_valid_utf8(*data)) return Json::object();
    std::optional<Json> d = json::loads(*data);
    if (d && d->is_object()) return std::move(*d);
  } catch (const std::exception&) {
  }
  return Json::object();
}

void save_cursors(const string& cf, Json d) {
  if (d.size() > kKeptCursors) {
    std::vector<std::pair<string, Json>> recs;
    for (auto& [k, v] : d.items()) recs.emplace_back(k, std::move(v));
    std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) {
      return number_at(a.second, "at") < number_at(b.second, "at");
    });
    d = Json::object();
    for (size_t i = recs.size() - kKeptCursors; i < recs.size(); ++i) {
      d[recs[i].first] = std::move(recs[i].second);
    }
  }
  try {
    fsx::make_dirs(pathx::dirname(cf));
    fsx::write_file_atomic(cf, json::dumps(d, json::Ascii::kEscape));
  } catch (const std::exception&) {
    // The next turn end resends from the old cursor; nothing is lost.
  }
}

string user_text_of_line(std::string_view line) {
  const std::optional<Json> obj = json::loads(line);
  if (!obj || !obj->is_object() || json::get_str(*obj, "type") != "user") return "";
  const Json* msg = json::find(*obj, "message");
  if (msg && json::truthy(*msg) && !msg->is_object()) return "";
  const Json* content = msg && msg->is_object() ? json::find(*msg, "content") : nullptr;
  std::vector<string> candidates;
  if (content && content->is_string()) {
    candidates.push_back(content->get<string>());
  } else if (content && content->is_array()) {
    for (const Json& part : *content) {
      if (part.is_object() && json::get_str(part, "type") == "text") {
        candidates.push_back(json::get_str(part, "text"));
      }
    }
  }
  for (const string& c : candidates) {
    const std::string_view s = text::strip(c);
    if (s.empty() || s.front() == '<' || s.front() == '[' || s.front() == '/') continue;
    return string(text::cp_head(hooks::collapse_ws(s), kUserTextCut));
  }
  return "";
}

string current_goal(const string& tpath, const string& chunk, int64_t from) {
  for (const string& line : text::splitlines(chunk)) {
    if (!user_text_of_line(line).empty()) return "";
  }
  string before;
  try {
    const int64_t start = std::min(std::max<int64_t>(from, 0), file_size(tpath));
    const int64_t lo = std::max<int64_t>(start - kGoalSpan, 0);
    before = text::decode_lossy(read_bytes(tpath, lo, start));
  } catch (const std::exception&) {
    return "";
  }
  string goal;
  for (const string& line : text::splitlines(before)) {
    if (string t = user_text_of_line(line); !t.empty()) goal = std::move(t);
  }
  return goal;
}

}  // namespace ostrel::tapline
