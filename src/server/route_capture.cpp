// Capture, session and backfill operations: extraction of a live turn with its
// coverage record, the coverage view of a workspace, and queuing a transcript for
// backfill.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/ingest.hpp"
#include "engine/memory_engine.hpp"
#include "models/weightpull.hpp"
#include "scoring/scoring.hpp"
#include "server/route_internal.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"
#include "transcripts/echoes.hpp"

namespace ostrel::recalld::detail {

namespace {

// The size of the file at path; throws std::system_error when it cannot be had.
int64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + path);
  }
  return static_cast<int64_t>(st.st_size);
}

// Whether path names a transcript whose bytes can be covered: a regular file, and not
// one of the kernel's (their sizes are no content).
bool transcript_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
#ifdef __linux__
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) return false;
#endif
  return true;
}

// A byte offset the request may give: nullopt when absent or null.
std::optional<int64_t> offset_field(const Request& r, const char* key) {
  const Json* v = r.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number_integer() || v->get<int64_t>() < 0)
    throw std::invalid_argument("'" + std::string(key) +
                                "' must be a byte offset (an integer >= 0)");
  return v->get<int64_t>();
}

// int() of a stored SessionRecord field; absent or null counts as 0. A value that is
// no integer fails the operation: the ledger is not ours to guess at.
int64_t field_int(const Json& rec, std::string_view key) {
  const Json* v = json::find(rec, key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float() && std::isfinite(v->get<double>())) {
    return static_cast<int64_t>(std::trunc(v->get<double>()));
  }
  if (v->is_string()) {
    if (std::optional<int64_t> n = text::py_int(v->get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument("session record: '" + std::string(key) +
                              "' is not an integer: " + json::py_repr(*v));
}

bool has_value(const Json& rec, std::string_view key) {
  const Json* v = json::find(rec, key);
  return v != nullptr && !v->is_null();
}

// The reply of a turn's extraction. The window counts appear only when some window
// failed (with the extractor's reason when windows got no reply), so a clean
// extraction's reply stays as it was; when not one window was read, the turn's events
// did not reach the ledger, or its coverage could not be recorded (coverage_error), the
// reply is an error (with the stats of what was stored all the same).
Json extract_reply(engine::ExtractOutcome& out, const std::string& coverage_error) {
  const int lost = out.failed + out.unparseable;
  std::vector<std::string> errors;
  if (out.windows > 0 && lost >= out.windows) {
    errors.push_back("extraction failed for every window (" + std::to_string(out.failed) +
                     " without a reply, " + std::to_string(out.unparseable) + " unparseable)");
  }
  if (!out.ledger_error.empty()) {
    errors.push_back("the turn's events were not written to the ledger: " + out.ledger_error);
  }
  if (!coverage_error.empty()) {
    errors.push_back("the turn's coverage was not recorded: " + coverage_error);
  }
  Json reply = Json::object();
  reply["ok"] = errors.empty();
  if (!errors.empty()) reply["error"] = text::join(errors, "; ");
  reply["stats"] = std::move(out.report);
  if (out.failed != 0) {
    reply["windows_failed"] = out.failed;
    reply["reason"] = out.failure;
  }
  if (out.unparseable != 0) reply["windows_unparseable"] = out.unparseable;
  return reply;
}

}  // namespace

Json op_extract(engine::MemoryEngine& engine, const Request& r) {
  const std::string root = r.write_root();
  const std::string ws = r.ws();
  // The host's own records and our injected block are nobody's memories. The ledger
  // reads the records; extraction reads their words, as a backfill would.
  const std::string sent = r.text("transcript");
  const std::string records = catchup::turn_conversation(sent);
  const std::string words = catchup::turn_words(sent);
  const std::optional<int64_t> read_to = offset_field(r, "transcript_end");
  const std::optional<int64_t> read_from = offset_field(r, "transcript_from");
  if (read_from && read_to && *read_from > *read_to)
    throw std::invalid_argument("'transcript_from' must not lie past 'transcript_end'");
  // None (extracted here), or the memories a caller extracted itself.
  const Json candidates = r.value("candidates");
  if (!candidates.is_null() &&
      (!candidates.is_array() ||
       !std::ranges::all_of(candidates, [](const Json& c) { return c.is_object(); }))) {
    throw std::invalid_argument("'candidates' must be a list of objects");
  }
  const Json source_ref = r.value("source_ref");
  const std::string goal = r.text("goal");
  const std::string transcript_path = r.text("transcript_path");
  // A path the OS would read cut at its NUL names another file.
  if (transcript_path.find('\0') != std::string::npos)
    throw std::invalid_argument("'transcript_path' must not hold a NUL character");
  const std::string dir = entrylog::scope_dir(ws, root, "channel");

  std::string coverage_error;
  engine::ExtractOutcome out =
      engine.extract(ws, root, words, candidates.is_null() ? nullptr : &candidates, {}, goal,
                     source_ref.is_null() ? nullptr : &source_ref, &records);
  if (out.report.is_object()) out.report.erase("_new_ids");

  // This call's own failures decide: another extraction may finish in between. A turn
  // is covered only when every window was read; backfill takes up the others.
  if (!transcript_path.empty() && !out.ledger_error.empty()) {
    diag("live turn NOT marked covered — its events did not reach the ledger");
  } else if (!transcript_path.empty() && out.failed != 0) {
    diag("live turn NOT marked covered — extractor unavailable; it remains backfillable");
  } else if (!transcript_path.empty() && out.unparseable != 0) {
    diag("live turn NOT marked covered — extractor output unparseable; it remains backfillable");
  } else if (!transcript_path.empty() && transcript_file(transcript_path)) {
    // Only a regular file is a transcript: a FIFO, a device or a directory has no bytes
    // to cover.
    std::optional<int64_t> size;
    try {
      size = file_size(transcript_path);
      if (read_to) size = std::min(*size, *read_to);
    } catch (const std::system_error&) {
      // The transcript vanished: nothing to cover.
    }
    try {
      if (size) {
        // One read and append at a time: pieces of one turn arrive together.
        std::lock_guard lock(engine.dir_lock(dir));
        catchup::append_live_turn(
            dir, transcript_path, *size, static_cast<int64_t>(sent.size()),
            [](const Json& ts) { return engine::live_recent(ts); },
            read_from ? std::optional<int64_t>(std::min(*read_from, *size)) : std::nullopt);
      }
    } catch (const std::system_error& e) {
      // A backfill reads the turn again; the caller must not take it for covered.
      coverage_error = e.what();
      diag("live turn NOT marked covered — " + coverage_error + "; it remains backfillable");
    }
  }
  return extract_reply(out, coverage_error);
}

Json op_sessions(engine::MemoryEngine& engine, const Request& r) {
  const std::string dir = r.channel_dir();
  // Strict: an unreadable ledger must not look empty, or the truncation below would follow.
  Json records = catchup::read_sessions_ledger(dir, catchup::LedgerRead::kStrict);
  for (auto& [sid, rec] : records.items()) {
    if (!rec.is_object()) continue;
    if (!has_value(rec, "live_from")) {
      if (json::get_str(rec, "src") == "live") rec["covered_bytes"] = 0;
      continue;
    }
    int64_t total = 0;
    try {
      total = file_size(json::get_str(rec, "path"));
    } catch (const std::system_error&) {
      total = field_int(rec, "total_bytes");
    }
    // Only bytes that were sent count, however recent the last turn: the rest of the
    // file is nobody's coverage yet.
    const int64_t live_from = field_int(rec, "live_from");
    const int64_t end = std::min(std::max(live_from, field_int(rec, "live_end")), total);
    const int64_t covered = field_int(rec, "covered_bytes");
    const int64_t counted = covered >= live_from ? std::max(covered, end)
                                                 : covered + std::max<int64_t>(end - live_from, 0);
    rec["covered_bytes"] = std::min(counted, total);
    rec["total_bytes"] = total;
  }
  if (!records.empty() && entrylog::load_entries(entrylog::jsonl_path(dir))->empty()) {
    // The store was wiped: coverage claims would only stop a backfill from rebuilding it.
    // Entries retired on purpose stay in the log, and so does the coverage that keeps
    // them from coming back.
    const int fd = fsx::open_file(catchup::sessions_ledger_path(dir), O_WRONLY | O_TRUNC);
    if (fd >= 0) ::close(fd);
    records = Json::object();
  }
  return Json{{"sessions", std::move(records)}, {"job", engine.backfill_status()}};
}

Json op_backfill(engine::MemoryEngine& engine, const Request& r) {
  const Json* raw = r.find("path");
  const std::string given = raw != nullptr && json::truthy(*raw) ? json::py_str(*raw) : "";
  const std::string path = given.empty() ? "" : pathx::realpath(given);
  bool inside = false;
  for (const char* folder : {"~/.claude/projects", "~/.codex/sessions"}) {
    const std::string prefix = pathx::realpath(pathx::expanduser(folder)) + "/";
    if (!path.empty() && path.starts_with(prefix)) inside = true;
  }
  if (!inside || !path.ends_with(".jsonl") || !pathx::isfile(path)) {
    return Json{{"error", "invalid transcript path"}};
  }
  const std::string gguf = weightpull::role_model("extractor");
  if (!env::is_set("OSTREL_LLM_URL")) {
    const engine::ModelServers::StartFiles files = engine::ModelServers::start_files("extractor");
    if (!files.missing.empty() || !pathx::isfile(files.bin) || !pathx::isfile(files.gguf)) {
      return Json{{"error", "capture-unavailable"},
                  {"reason", "the capture model isn't installed"}};
    }
  }
  try {
    const capability::RoleAdmission a =
        engine.seams.memory_role_allowed("extractor", file_size(gguf));
    if (!a.allowed) return Json{{"error", "capture-unavailable"}, {"reason", a.reason}};
  } catch (const std::exception&) {
    // The memory check only ever holds a job back; one that cannot be made does not.
  }
  const Json* s = r.find("session");
  const std::string session =
      s != nullptr && json::truthy(*s) ? json::py_str(*s) : catchup::session_of_path(path);
  const std::string root = r.write_root();
  try {
    return Json{{"ok", true},
                {"job", engine.backfill_enqueue(r.ws(), root, path, session, r.truth("force"))}};
  } catch (const std::invalid_argument& e) {
    return Json{{"error", e.what()}};
  }
}

}  // namespace ostrel::recalld::detail
