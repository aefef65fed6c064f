// The session coverage ledger, sessions.jsonl.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>

#include "core/diag.hpp"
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

// The stretch [from, end) a request says it sent, merged into the coverage exactly:
// bytes never sent are never counted, and pieces of one turn may arrive in any order.
void merge_span(int64_t from, int64_t end, int64_t* covered, std::optional<int64_t>* live_from,
                int64_t* live_end) {
  if (*covered >= from) *covered = std::max(*covered, end);
  if (*live_from && from <= *live_end && end >= **live_from) {
    *live_from = std::min(**live_from, from);
    *live_end = std::max(*live_end, end);
  } else if (!*live_from || end >= **live_from) {
    // A gap before this stretch stays uncovered; an older stretch not joined to the
    // covered prefix is given up (read again by a backfill, never lost).
    *live_from = from;
    *live_end = end;
  }
  if (*covered >= **live_from) *covered = std::max(*covered, *live_end);
}

}  // namespace

Json next_live_record(const Json& prior, const std::string& session, const std::string& path,
                      int64_t size, int64_t turn_bytes, bool prior_recent,
                      const std::function<std::string()>& now_iso, std::optional<int64_t> from) {
  std::optional<int64_t> live_from = live_from_of(prior);
  const int64_t prev_end = record_int(prior, "live_end");
  // A live record without a range carries no coverage of its own.
  int64_t covered =
      json::get_str(prior, "src") == "live" && json::find(prior, "live_from") == nullptr
          ? 0
          : record_int(prior, "covered_bytes");
  int64_t live_end = size;
  if (from) {
    int64_t stretch_end = live_from ? std::max(*live_from, prev_end) : 0;
    if (live_from && covered >= *live_from) covered = std::max(covered, stretch_end);
    merge_span(std::clamp<int64_t>(*from, 0, size), size, &covered, &live_from, &stretch_end);
    live_end = stretch_end;
  } else {
    if (live_from && !prior_recent && size > std::max(*live_from, prev_end)) {
      // A gap between the covered prefix and the old range stays uncovered.
      if (covered >= *live_from) covered = std::max(covered, prev_end);
      live_from.reset();
    }
    if (!live_from) live_from = std::max<int64_t>(size - turn_bytes, 0);
  }

  Json rec = Json::object();
  rec["session"] = session;
  rec["path"] = path;
  rec["covered_bytes"] = covered;
  rec["live_from"] = *live_from;
  rec["live_end"] = live_end;
  rec["live_at"] = now_iso();
  rec["total_bytes"] = size;
  rec["at"] = now_iso();
  rec["src"] = "live";
  return rec;
}

void append_live_turn(const std::string& mem_dir, const std::string& transcript_path, int64_t size,
                      int64_t turn_bytes, const std::function<bool(const Json& ts)>& recent,
                      std::optional<int64_t> from) {
  const std::string session = session_of_path(transcript_path);
  const Json sessions = read_sessions_ledger(mem_dir);
  Json prior = Json::object();
  if (const Json* p = json::find(sessions, session); p != nullptr && p->is_object()) prior = *p;
  ledger_append(mem_dir, next_live_record(prior, session, transcript_path, size, turn_bytes,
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
