#include "hooks/tapline.hpp"

#include <algorithm>
#include <cmath>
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
                     const string& root) {
  Json req = Json::object();
  req["op"] = "extract";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  req["transcript"] = transcript;
  req["transcript_path"] = tpath;
  req["goal"] = goal;
  return req;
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
    const Tail t = tail(tpath, timeutil::now());
    if (t.text.empty()) return 0;
    const string goal = current_goal(tpath, t.text, t.from);
    const std::optional<string> sock = hooks::reachable_sock(root);
    if (!sock) return 0;
    // A failed send leaves the cursor, so the same bytes go again at the next turn end.
    const memclient::Result r =
        memclient::tell(*sock, extract_request(t.text, tpath, goal, root), kConnectTimeout);
    if (r.outcome != memclient::Outcome::kSent) return 0;
    commit_cursor(tpath, t.size, timeutil::now());
  } catch (...) {
    // A hook never fails its host; the cursor stays where it was.
  }
  return 0;
}

std::optional<Span> unsent(const string& path, double now, int64_t reach) {
  if (path.empty()) return std::nullopt;
  try {
    const int64_t size = file_size(path);
    const int64_t floor = std::max<int64_t>(size - reach, 0);
    const std::optional<string> cf = cursor_file();
    const Json cursors = cf ? load_cursors(*cf) : Json::object();
    const Json* rec = json::find(cursors, path);
    const Json* prev = rec && rec->is_object() ? json::find(*rec, "size") : nullptr;
    int64_t start = floor;
    if (prev && prev->is_number_integer()) {
      const int64_t p = prev->get<int64_t>();
      if (p > 0 && p <= size) {
        if (p == size) return std::nullopt;
        if (now - sent_at(*rec) < CAPTURE_MIN_INTERVAL_SEC) return std::nullopt;
        start = std::max({p - CURSOR_OVERLAP, int64_t{0}, floor});
      }
    }
    return Span{start, size};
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

Tail tail(const string& path, double now) {
  const std::optional<Span> span = unsent(path, now);
  if (!span) return {};
  try {
    string text = conversation(read_range(path, span->start, span->size));
    if (text.empty()) return {};
    return {std::move(text), span->size, span->start};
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
