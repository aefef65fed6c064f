#include "hooks/tapline.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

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
constexpr int64_t kGoalSpan = 300000;
constexpr size_t kUserTextCut = 900;
constexpr size_t kKeptCursors = 64;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr int kLockTries = 200;  // 10 s of kPoll

// Bytes [start, end) of the file as it stands, decoded with U+FFFD; throws on OS errors
// and for a path that is not a regular file, which is no transcript.
string read_range(const string& path, int64_t start, int64_t end) {
  return text::decode_lossy(fsx::read_regular(path, start, end - start));
}

int64_t file_size(const string& path) {
  int64_t size = 0;
  fsx::open_regular(path, &size);
  return size;
}

// A record's send time; anything but a number counts as never.
double sent_at(const Json& rec) {
  const Json* at = rec.is_object() ? json::find(rec, "at") : nullptr;
  return at && at->is_number() && !at->is_boolean() ? at->get<double>() : 0.0;
}

Json extract_request(const string& transcript, const string& tpath, const string& goal,
                     const string& root, int64_t end) {
  Json req = Json::object();
  req["op"] = "extract";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  req["transcript"] = transcript;
  req["transcript_path"] = tpath;
  req["goal"] = goal;
  // What was read, so that the server never counts bytes written after as covered.
  req["transcript_end"] = end;
  return req;
}

Json events_request(const string& transcript, const string& root) {
  Json req = Json::object();
  req["op"] = "ingest_events";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  req["transcript"] = transcript;
  return req;
}

// Whether line is a whole assistant record whose text, or one of whose text parts, is
// want (already stripped).
bool names_message(std::string_view line, std::string_view want) {
  if (!text::contains(line, "\"assistant\"")) return false;
  const std::optional<Json> d = json::loads(line);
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

// An advisory lock on "capture-cursors.lock" beside the cursor file, held for the
// object's life. Without it (no data root, no lock in 10 s) the send goes on unlocked:
// at worst a part is sent twice, never lost.
class CursorLock {
 public:
  CursorLock() {
    const std::optional<string> cf = cursor_file();
    if (!cf) return;
    try {
      fsx::make_dirs(pathx::dirname(*cf));
    } catch (const std::exception&) {
      return;
    }
    const string path = pathx::join(pathx::dirname(*cf), "capture-cursors.lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    for (int i = 0; fd_ >= 0 && i < kLockTries; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      std::this_thread::sleep_for(kPoll);
    }
  }
  ~CursorLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CursorLock(const CursorLock&) = delete;
  CursorLock& operator=(const CursorLock&) = delete;

 private:
  int fd_ = -1;
};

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
    if (!unsent(tpath, timeutil::now(), SCAN_REACH, Pace::kFinal)) return 0;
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
  const std::optional<Span> first = unsent(tpath, timeutil::now(), SCAN_REACH, Pace::kFinal);
  if (!first) return;
  // From where nothing was sent yet: the last turn's answer, repeated before, is no end.
  const TurnEnd turn = settle(tpath, first->fresh, last_message, wait_sec);
  const CursorLock lock;
  // The cursor again, under the lock: another turn end may have sent meanwhile.
  const Tail t = tail(tpath, timeutil::now(), pace, turn.end);
  if (t.text.empty()) return;
  const std::optional<string> sock = hooks::reachable_sock(root);
  if (!sock) return;
  if (!t.due || !turn.complete) {
    memclient::tell(*sock, events_request(t.text, root), kConnectTimeout);
    return;
  }
  const string goal = current_goal(tpath, t.text, t.from);
  // A failed send leaves the cursor, so the same bytes go again at the next turn end.
  const memclient::Result r =
      memclient::tell(*sock, extract_request(t.text, tpath, goal, root, *t.size), kConnectTimeout);
  if (r.outcome != memclient::Outcome::kSent) return;
  commit_cursor(tpath, t.size, timeutil::now());
}

TurnEnd settle(const string& path, int64_t from, std::string_view last_message, double wait_sec,
               double quiet_sec) {
  const std::string_view want = text::strip(last_message);
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  TurnEnd out{std::max<int64_t>(from, 0), want.empty()};
  int64_t seen = -1;
  double grew_at = 0;
  for (;;) {
    int64_t size = 0;
    string fragment;
    try {
      size = file_size(path);
      if (size != seen) {
        seen = size;
        grew_at = elapsed();
      }
      if (size > out.end) {
        const string data = fsx::read_regular(path, out.end, size - out.end);
        const size_t whole = data.find_last_of('\n') + 1;  // 0 when there is no line end
        bool found = false;
        for (std::string_view line : text::split_records(std::string_view(data).substr(0, whole)))
          found = found || (!want.empty() && names_message(line, want));
        out.end += static_cast<int64_t>(whole);
        if (found) {
          out.complete = true;
          return out;
        }
        fragment = data.substr(whole);
      }
    } catch (const std::exception&) {
      return out;
    }
    const double t = elapsed();
    if (want.empty() && t - grew_at >= quiet_sec) {
      // A whole last record without its line end is the host's last word.
      if (!fragment.empty() && json::loads(fragment)) out.end = size;
      return out;
    }
    if (t >= wait_sec) return out;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<Span> unsent(const string& path, double now, int64_t reach, Pace pace,
                           std::optional<int64_t> end) {
  if (path.empty()) return std::nullopt;
  try {
    int64_t size = file_size(path);
    if (end && *end < size) size = std::max<int64_t>(*end, 0);
    const int64_t floor = std::max<int64_t>(size - reach, 0);
    const std::optional<string> cf = cursor_file();
    const Json cursors = cf ? load_cursors(*cf) : Json::object();
    const Json* rec = json::find(cursors, path);
    const Json* prev = rec && rec->is_object() ? json::find(*rec, "size") : nullptr;
    Span span{floor, size, true, floor};
    if (prev && prev->is_number_integer()) {
      const int64_t p = prev->get<int64_t>();
      if (p > 0 && p <= size) {
        if (p == size) return std::nullopt;
        span.due = pace == Pace::kFinal || now - sent_at(*rec) >= CAPTURE_MIN_INTERVAL_SEC;
        span.start = std::max({p - CURSOR_OVERLAP, int64_t{0}, floor});
        span.fresh = std::max(p, floor);
      }
    }
    return span;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

string conversation(std::string_view raw, int64_t budget) {
  std::vector<std::string_view> kept;
  int64_t used = 0;
  std::vector<std::string_view> lines = text::split_records(raw);
  for (auto it = lines.rbegin(); it != lines.rend() && used < budget; ++it) {
    const std::string_view line = *it;
    const auto len = static_cast<int64_t>(line.size()) + 1;  // with its "\n"
    if (used + len > budget) continue;
    // Only a line naming a role can be a record of one: the host's large records of
    // other kinds are passed over without being parsed.
    if (!text::contains(line, "\"user\"") && !text::contains(line, "\"assistant\"")) continue;
    const std::optional<Json> d = json::loads(line);
    if (!d || !d->is_object()) continue;
    const string type = json::get_str(*d, "type");
    if (type != "user" && type != "assistant") continue;
    kept.push_back(line);
    used += len;
  }
  string out;
  out.reserve(static_cast<size_t>(used));
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out.append(*it);
    out += '\n';
  }
  return out;
}

Tail tail(const string& path, double now, Pace pace, std::optional<int64_t> end) {
  const std::optional<Span> span = unsent(path, now, SCAN_REACH, pace, end);
  if (!span) return {};
  try {
    string text = conversation(read_range(path, span->start, span->size));
    if (text.empty()) return {};
    return {std::move(text), span->size, span->start, span->due};
  } catch (const std::exception&) {
    return {};
  }
}

void commit_cursor(const string& path, std::optional<int64_t> size, double now) {
  if (!size) return;
  const std::optional<string> cf = cursor_file();
  if (!cf) return;
  Json d = load_cursors(*cf);
  Json rec = Json::object();
  rec["size"] = *size;
  rec["at"] = static_cast<int64_t>(std::floor(now));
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
    const std::optional<string> data = fsx::read_file(cf);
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
      return sent_at(a.second) < sent_at(b.second);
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
    before = read_range(tpath, lo, start);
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
