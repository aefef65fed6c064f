// The session coverage ledger, sessions.jsonl.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/diag.hpp"
#include "core/digest.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {

std::string sessions_ledger_path(const std::string& mem_dir) {
  return pathx::join(mem_dir, "sessions.jsonl");
}

Json read_sessions_ledger(const std::string& mem_dir, LedgerRead mode) {
  Json out = Json::object();
  fsx::LineChunk chunk;
  try {
    chunk = fsx::read_lines(sessions_ledger_path(mem_dir));
  } catch (const std::system_error& e) {
    const bool missing =
        e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
    if (mode == LedgerRead::kStrict && !missing) throw;
    return out;
  }
  // A complete record that lacks only its line end is still a record.
  if (!chunk.fragment.empty()) chunk.lines.push_back(std::move(chunk.fragment));

  // A later line replaces its session's record whole, keeping the session's place.
  Json::object_t& sessions = out.get_ref<Json::object_t&>();
  std::unordered_map<std::string, size_t> slot;
  for (const std::string& line : chunk.lines) {
    std::optional<Json> rec =
        text::is_valid_utf8(line) ? json::loads(line) : json::loads(text::decode_lossy(line));
    if (!rec || !rec->is_object()) continue;
    const Json* sid = json::find(*rec, "session");
    if (sid == nullptr || !sid->is_string() || sid->get_ref<const std::string&>().empty()) continue;
    std::string key = sid->get_ref<const std::string&>();
    auto [it, fresh] = slot.try_emplace(key, sessions.size());
    if (fresh) {
      // Unique by construction: the linear key search of the object's own insert is not needed.
      sessions.emplace_back(std::move(key), std::move(*rec));
    } else {
      (sessions.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(*rec);
    }
  }
  return out;
}

void ledger_append(const std::string& mem_dir, const Json& rec) {
  fsx::make_dirs(mem_dir);
  entrylog::append_raw(sessions_ledger_path(mem_dir), rec);
}

namespace {

// Python's int() of a stored value: numbers cut toward zero, decimal integer texts.
int64_t py_int(const Json& v, std::string_view key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  } else if (v.is_string()) {
    if (std::optional<int64_t> n = text::py_int(v.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument("session record: " + std::string(key) +
                              " is not an integer: " + json::py_repr(v));
}

// live_from when the record has one (absent and null both mean none).
std::optional<int64_t> live_from_of(const Json& rec) {
  const Json* v = json::find(rec, "live_from");
  if (v == nullptr || v->is_null()) return std::nullopt;
  return py_int(*v, "live_from");
}

}  // namespace

int64_t record_int(const Json& rec, std::string_view key) {
  const Json* v = json::find(rec, key);
  return v == nullptr || !json::truthy(*v) ? 0 : py_int(*v, key);
}

Json live_stamp(const Json& rec) {
  if (const Json* at = json::find(rec, "live_at"); at != nullptr && json::truthy(*at)) return *at;
  const Json* at = json::find(rec, "at");
  return at != nullptr ? *at : Json(nullptr);
}

std::optional<int64_t> live_fence(const Json& rec, const LiveTests& live) {
  std::optional<int64_t> from = live_from_of(rec);
  if (!from || !live.capture_on() || !live.recent(live_stamp(rec))) return std::nullopt;
  return from;
}

std::string session_of_path(std::string_view path) {
  const std::string base = pathx::basename(path);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

namespace {

// Bytes before the frontier a mark covers.
constexpr int64_t kMarkBytes = 64;

std::string mark_of(const std::string& bytes) { return digest::sha1_hex(bytes); }

// The spans key of a record: a list of [from, to] integer pairs.
std::vector<Coverage::Span> stored_spans(const Json& v) {
  if (!v.is_array()) {
    throw std::invalid_argument("session record: spans is not a list: " + json::py_repr(v));
  }
  std::vector<Coverage::Span> out;
  for (const Json& pair : v) {
    if (!pair.is_array() || pair.size() != 2) {
      throw std::invalid_argument("session record: a span is not a pair: " + json::py_repr(pair));
    }
    out.emplace_back(py_int(pair[0], "spans"), py_int(pair[1], "spans"));
  }
  return out;
}

}  // namespace

Coverage Coverage::of_record(const Json& rec) {
  Coverage c;
  c.live_from_ = live_from_of(rec);
  const int64_t covered = record_int(rec, "covered_bytes");
  if (const Json* spans = json::find(rec, "spans"); spans != nullptr && !spans->is_null()) {
    c.add(0, covered);
    for (const auto& [from, to] : stored_spans(*spans)) c.add(from, to);
    if (const Json* mark = json::find(rec, "mark"); mark != nullptr && mark->is_string()) {
      c.mark_ = mark->get<std::string>();
    }
    return c;
  }
  // Older records: a live record without a range carries no coverage of its own.
  if (json::get_str(rec, "src") != "live" || c.live_from_) c.add(0, covered);
  if (c.live_from_) c.add(*c.live_from_, std::max(*c.live_from_, record_int(rec, "live_end")));
  return c;
}

Coverage Coverage::of_file(const Json& rec, const std::string& path) {
  Coverage c = of_record(rec);
  const int64_t frontier = c.frontier();
  if (frontier == 0) return c;
  try {
    int64_t size = 0;
    const fsx::UniqueFd fd = fsx::open_regular(path, &size);
    bool other = size < frontier;
    if (!other && c.mark_) {
      const int64_t n = std::min(frontier, kMarkBytes);
      other = mark_of(fsx::pread_upto(fd.get(), frontier - n, n, path)) != *c.mark_;
    }
    if (other) {
      Coverage none;
      none.stale_ = true;
      return none;
    }
  } catch (const std::system_error&) {
    // No file to compare with: the record stands as stated.
  }
  return c;
}

void Coverage::add(int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  if (to <= from) return;
  // The first range that touches or follows [from, to), and the first one past it.
  auto lo = std::lower_bound(ranges_.begin(), ranges_.end(), from,
                             [](const Span& r, int64_t v) { return r.second < v; });
  auto hi = lo;
  while (hi != ranges_.end() && hi->first <= to) ++hi;
  if (lo != hi) {
    from = std::min(from, lo->first);
    to = std::max(to, std::prev(hi)->second);
  }
  ranges_.insert(ranges_.erase(lo, hi), Span{from, to});
}

int64_t Coverage::prefix() const {
  return !ranges_.empty() && ranges_.front().first == 0 ? ranges_.front().second : 0;
}

int64_t Coverage::frontier() const { return ranges_.empty() ? 0 : ranges_.back().second; }

int64_t Coverage::bytes(int64_t size) const {
  int64_t n = 0;
  for (const auto& [from, to] : ranges_) {
    if (from >= size) break;
    n += std::min(to, size) - from;
  }
  return n;
}

bool Coverage::covers(int64_t from, int64_t to) const {
  if (to <= from) return false;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), from,
                             [](int64_t v, const Span& r) { return v < r.first; });
  return it != ranges_.begin() && std::prev(it)->second >= to;
}

std::optional<Coverage::Span> Coverage::holding(int64_t end_offset) const {
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), end_offset,
                             [](const Span& r, int64_t v) { return r.first < v; });
  if (it == ranges_.begin() || std::prev(it)->second < end_offset) return std::nullopt;
  return *std::prev(it);
}

void Coverage::write(Json& rec, LiveFields live, const std::string& path) const {
  rec["covered_bytes"] = prefix();
  if (live == LiveFields::kWrite) {
    rec["live_from"] = ranges_.empty() ? 0 : ranges_.back().first;
    rec["live_end"] = frontier();
  }
  Json spans = Json::array();
  for (const auto& [from, to] : ranges_) {
    if (from > 0) spans.push_back(Json::array({from, to}));
  }
  rec["spans"] = std::move(spans);
  try {
    const int64_t frontier_at = frontier();
    const int64_t n = std::min(frontier_at, kMarkBytes);
    const std::string bytes = fsx::read_regular(path, frontier_at - n, n);
    // A file already shorter than the frontier gives no mark: the next reader finds the
    // size wrong anyway.
    if (static_cast<int64_t>(bytes.size()) == n) rec["mark"] = mark_of(bytes);
  } catch (const std::system_error&) {
    // Unreadable now: the record is checked by size only.
  }
}

Coverage latest_coverage(const std::string& mem_dir, const std::string& session,
                         const std::string& path, LedgerRead mode, Json* record) {
  const Json sessions = read_sessions_ledger(mem_dir, mode);
  const Json* found = json::find(sessions, session);
  const Json rec = found != nullptr && found->is_object() ? *found : Json::object();
  Coverage c = Coverage::of_file(rec, path);
  if (record != nullptr) *record = rec;
  return c;
}

Json next_live_record(Coverage coverage, const std::string& session, const std::string& path,
                      int64_t size, int64_t turn_bytes, bool prior_recent,
                      const std::function<std::string()>& now_iso, std::optional<int64_t> from) {
  if (from) {
    coverage.add(std::clamp<int64_t>(*from, 0, size), size);
  } else if (const std::optional<int64_t> open = coverage.live_from();
             open && (prior_recent || size <= std::max(*open, coverage.frontier()))) {
    coverage.add(*open, size);
  } else {
    coverage.add(std::max<int64_t>(size - turn_bytes, 0), size);
  }
  Json rec = Json::object();
  rec["session"] = session;
  rec["path"] = path;
  rec["covered_bytes"] = 0;
  rec["live_from"] = 0;
  rec["live_end"] = 0;
  rec["live_at"] = now_iso();
  rec["total_bytes"] = size;
  rec["at"] = now_iso();
  rec["src"] = "live";
  coverage.write(rec, Coverage::LiveFields::kWrite, path);
  return rec;
}

void append_live_turn(const std::string& mem_dir, const std::string& transcript_path, int64_t size,
                      int64_t turn_bytes, const std::function<bool(const Json& ts)>& recent,
                      std::optional<int64_t> from) {
  const std::string session = session_of_path(transcript_path);
  Json prior;
  Coverage coverage =
      latest_coverage(mem_dir, session, transcript_path, LedgerRead::kLenient, &prior);
  ledger_append(mem_dir,
                next_live_record(std::move(coverage), session, transcript_path, size, turn_bytes,
                                 recent(live_stamp(prior)), scoring::now_iso, from));
}

bool record_live_turn(const std::string& mem_dir, const std::string& transcript_path,
                      int64_t turn_bytes, int failed_windows,
                      const std::function<bool(const Json& ts)>& recent) {
  if (transcript_path.empty()) return false;
  if (failed_windows != 0) {
    diag("live turn NOT marked covered — extractor unavailable; it remains backfillable");
    return false;
  }
  try {
    struct stat st;
    if (::stat(transcript_path.c_str(), &st) != 0) return false;
    append_live_turn(mem_dir, transcript_path, st.st_size, turn_bytes, recent);
    return true;
  } catch (const std::system_error&) {
    return false;  // the turn stays backfillable
  }
}

}  // namespace ostrel::catchup
