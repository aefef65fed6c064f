// The coverage rules of the session coverage ledger: its records read and written.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/diag.hpp"
#include "core/digest.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {

namespace {

// A stored value that cannot be read as an integer: the record it is in is damaged.
struct Unreadable {};

// Python's int() of a stored value: numbers cut toward zero, decimal integer texts.
int64_t py_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  } else if (v.is_string()) {
    if (std::optional<int64_t> n = text::py_int(v.get_ref<const std::string&>())) return *n;
  }
  throw Unreadable{};
}

// record_int, but throwing Unreadable for a value that is no integer.
int64_t stored_int(const Json& rec, std::string_view key) {
  const Json* v = json::find(rec, key);
  return v == nullptr || !json::truthy(*v) ? 0 : py_int(*v);
}

// live_from when the record has one (absent and null both mean none). Throws Unreadable.
std::optional<int64_t> live_from_of(const Json& rec) {
  const Json* v = json::find(rec, "live_from");
  if (v == nullptr || v->is_null()) return std::nullopt;
  return py_int(*v);
}

}  // namespace

int64_t record_int(const Json& rec, std::string_view key) {
  try {
    return stored_int(rec, key);
  } catch (const Unreadable&) {
    return 0;
  }
}

Json live_stamp(const Json& rec) {
  if (const Json* at = json::find(rec, "live_at"); at != nullptr && json::truthy(*at)) return *at;
  const Json* at = json::find(rec, "at");
  return at != nullptr ? *at : Json(nullptr);
}

std::optional<int64_t> live_fence(const Json& rec, const LiveTests& live) {
  std::optional<int64_t> from;
  try {
    from = live_from_of(rec);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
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

// The spans key of a record: a list of [from, to] integer pairs. Throws Unreadable.
void stored_spans(const Json& v, std::vector<Coverage::Span>* out) {
  if (!v.is_array()) throw Unreadable{};
  for (const Json& pair : v) {
    if (!pair.is_array() || pair.size() != 2) throw Unreadable{};
    out->emplace_back(py_int(pair[0]), py_int(pair[1]));
  }
}

// Sorted, disjoint, non-touching ranges of any ranges (empty ones dropped, starts taken
// as at least 0), in one sort and one pass however they were stored.
std::vector<Coverage::Span> merged(std::vector<Coverage::Span> spans) {
  for (auto& s : spans) s.first = std::max<int64_t>(s.first, 0);
  std::erase_if(spans, [](const Coverage::Span& s) { return s.second <= s.first; });
  std::sort(spans.begin(), spans.end());
  std::vector<Coverage::Span> out;
  for (const Coverage::Span& s : spans) {
    if (!out.empty() && s.first <= out.back().second) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace

Coverage Coverage::of_record(const Json& rec) {
  Coverage c;
  std::vector<Span> spans;
  try {
    c.live_from_ = live_from_of(rec);
    const int64_t covered = stored_int(rec, "covered_bytes");
    spans.emplace_back(0, covered);
    if (const Json* stored = json::find(rec, "spans"); stored != nullptr && !stored->is_null()) {
      stored_spans(*stored, &spans);
      if (const Json* mark = json::find(rec, "mark"); mark != nullptr && mark->is_string()) {
        c.mark_ = mark->get<std::string>();
      }
    } else {
      // Older records: a live record without a range carries no coverage of its own.
      if (json::get_str(rec, "src") == "live" && !c.live_from_) spans.clear();
      if (c.live_from_) {
        spans.emplace_back(*c.live_from_, std::max(*c.live_from_, stored_int(rec, "live_end")));
      }
    }
  } catch (const Unreadable&) {
    Coverage none;
    none.stale_ = true;
    return none;
  }
  c.ranges_ = merged(std::move(spans));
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
  const Json rec = latest_record(mem_dir, session, mode);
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
