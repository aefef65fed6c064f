// Capture, session and backfill operations: extraction of a live turn with its
// coverage record, the coverage view of a workspace, and queuing a transcript for
// backfill.
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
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
#include "engine/span_claims.hpp"
#include "ledger/eventbook.hpp"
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

// What a piece's claim on its span came to.
enum class PieceClaim { kCovered, kClaimed };

// Claims span of the transcript at path for this piece's extraction, unless its bytes
// were all extracted already (a piece sent again). A claim in flight that overlaps it (a
// backfill batch, or the piece itself sent twice) is waited for, at most kClaimWaitSec,
// and the coverage read again once it is done; past that the piece is extracted anyway.
// *seen is the coverage the claim was taken against: while the claim holds, nobody else
// covers a byte of span.
PieceClaim claim_piece(engine::MemoryEngine& engine, const std::string& dir,
                       const std::string& path, engine::SpanClaims::Span span,
                       engine::SpanClaims::Hold* claim, catchup::Coverage* seen) {
  const std::string session = catchup::session_of_path(path);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(engine::kClaimWaitSec));
  for (;;) {
    {
      // The check and the claim are one step for every claimer.
      std::lock_guard lock(engine.dir_lock(dir));
      *seen = catchup::latest_coverage(dir, session, path);
      if (seen->covers(span.first, span.second)) return PieceClaim::kCovered;
      if (!engine.span_claims().overlaps(dir, session, span) ||
          std::chrono::steady_clock::now() >= deadline) {
        *claim = engine.span_claims().claim(dir, session, {span});
        return PieceClaim::kClaimed;
      }
    }
    engine.span_claims().wait_clear(dir, session, span, deadline);
  }
}

// The words of a piece whose span a backfill batch (or an earlier send) covered in part:
// the messages of the transcript at path within span whose lines no covered range holds,
// read as a backfill reads them (the piece's own words are those of the same lines).
// nullopt when the file cannot be read; the piece's words then stand.
std::optional<std::string> uncovered_words(const std::string& path, engine::SpanClaims::Span span,
                                           const catchup::Coverage& covered) {
  std::vector<std::string> lines;
  try {
    catchup::MessageReader reader = catchup::iter_session_messages(path, span.first);
    while (std::optional<catchup::TranscriptMessage> m = reader.next()) {
      if (m->end_offset > span.second) break;
      if (!covered.holding(m->end_offset)) lines.push_back(catchup::message_line(*m));
    }
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return text::join(lines, "\n");
}

// Where a turn came from, for the log: the transcript path and the byte span the request
// named, the path quoted (a request may put any byte in it); "" when it named neither.
std::string turn_place(const std::string& path, std::optional<int64_t> from,
                       std::optional<int64_t> end) {
  std::string out;
  if (!path.empty()) out += " " + json::dumps(path);
  if (from || end) {
    out += " bytes " + (from ? std::to_string(*from) : std::string("0")) + "-" +
           (end ? std::to_string(*end) : std::string("end"));
  }
  return out.empty() ? out : " (transcript" + out + ")";
}

// The outcome of extract(); a failure (a memory that could not be written, say) is
// logged with where the turn came from, then passed on: the caller gets the error, and
// the log is where anyone learns that a backfill owes the turn its memories.
engine::ExtractOutcome logging_failure(const std::function<engine::ExtractOutcome()>& extract,
                                       bool live, const std::string& place) {
  try {
    return extract();
  } catch (const std::exception& e) {
    diag(live ? "live turn NOT marked covered — its memories were not stored: " +
                    std::string(e.what()) + "; it remains backfillable" + place
              : "a turn's memories were not stored: " + std::string(e.what()) + place);
    throw;
  }
}

// Whether this call's extraction leaves a live turn uncovered, for a backfill to take up;
// the log says why and where the turn came from.
bool left_uncovered(const engine::ExtractOutcome& out, const std::string& place) {
  std::string why;
  if (!out.ledger_error.empty()) {
    why = "its events did not reach the ledger: " + out.ledger_error;
  } else if (out.failed != 0) {
    why = "extractor unavailable";
  } else if (out.unparseable != 0) {
    why = "extractor output unparseable";
  } else {
    return false;
  }
  diag("live turn NOT marked covered — " + why + "; it remains backfillable" + place);
  return true;
}

// Whether some record of a coverage ledger covers words of its transcript: a message a
// backfill could make memories of. A transcript that cannot be read counts as words.
bool covers_words(const std::string& root, const Json& records) {
  for (const auto& [sid, rec] : records.items()) {
    if (!rec.is_object()) continue;
    // A backfill stores the path in root-token form.
    const std::string path = eventbook::resolve_norm(root, json::get_str(rec, "path"));
    const catchup::Coverage coverage = catchup::Coverage::of_file(rec, path);
    if (coverage.ranges().empty()) continue;
    try {
      catchup::MessageReader reader =
          catchup::iter_session_messages(path, coverage.ranges().front().first);
      while (std::optional<catchup::TranscriptMessage> m = reader.next()) {
        if (m->end_offset > coverage.frontier()) break;
        if (coverage.holding(m->end_offset)) return true;
      }
    } catch (const std::system_error&) {
      return true;
    }
  }
  return false;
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
  std::string words = catchup::turn_words(sent);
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

  // The span a piece names, of a transcript file: [from, end) as far as the file
  // reaches now (bytes written later were not sent).
  std::optional<engine::SpanClaims::Span> span;
  if (read_from && !transcript_path.empty() && transcript_file(transcript_path)) {
    try {
      const int64_t size = file_size(transcript_path);
      const int64_t to = read_to ? std::min(*read_to, size) : size;
      span.emplace(std::min(*read_from, to), to);
    } catch (const std::system_error&) {
      // The transcript vanished: nothing to cover.
    }
  }
  engine::SpanClaims::Hold claim;
  catchup::Coverage seen;
  if (span &&
      claim_piece(engine, dir, transcript_path, *span, &claim, &seen) == PieceClaim::kCovered) {
    return Json{{"ok", true}, {"skipped", "covered"}};
  }
  // Bytes of the span extracted meanwhile are not extracted again.
  if (span && seen.bytes(span->second) > seen.bytes(span->first)) {
    if (std::optional<std::string> rest = uncovered_words(transcript_path, *span, seen)) {
      words = std::move(*rest);
    }
  }

  const std::string place = turn_place(transcript_path, read_from, read_to);
  std::string coverage_error;
  engine::ExtractOutcome out = logging_failure(
      [&] {
        return engine.extract(ws, root, words, candidates.is_null() ? nullptr : &candidates, {},
                              goal, source_ref.is_null() ? nullptr : &source_ref, &records);
      },
      !transcript_path.empty(), place);
  if (out.report.is_object()) out.report.erase("_new_ids");

  // This call's own failures decide: another extraction may finish in between. A turn
  // is covered only when every window was read; backfill takes up the others.
  if (!transcript_path.empty() && !left_uncovered(out, place) &&
      (span || (!read_from && transcript_file(transcript_path)))) {
    // Only a regular file is a transcript: a FIFO, a device or a directory has no bytes
    // to cover.
    std::optional<int64_t> size;
    if (span) {
      size = span->second;
    } else {
      try {
        size = file_size(transcript_path);
        if (read_to) size = std::min(*size, *read_to);
      } catch (const std::system_error&) {
        // The transcript vanished: nothing to cover.
      }
    }
    try {
      if (size) {
        // One read and append at a time: pieces of one turn arrive together.
        std::lock_guard lock(engine.dir_lock(dir));
        catchup::append_live_turn(
            dir, transcript_path, *size, static_cast<int64_t>(sent.size()),
            [](const Json& ts) { return engine::live_recent(ts); },
            span ? std::optional<int64_t>(span->first) : std::nullopt);
      }
    } catch (const std::system_error& e) {
      // A backfill reads the turn again; the caller must not take it for covered.
      coverage_error = e.what();
      diag("live turn NOT marked covered — " + coverage_error + "; it remains backfillable" +
           place);
    }
  }
  // Released only now, with the span merged: a piece waiting on it finds it covered.
  claim.release();
  return extract_reply(out, coverage_error);
}

// {sessions: {id: record}, job}: each session's latest record, its path expanded, with
// covered_bytes the bytes of its coverage within the file, total_bytes the file's size
// and covered_to where live capture without a cursor starts; a session whose backfill
// runs without a record yet gets one of these fields alone.
Json op_sessions(engine::MemoryEngine& engine, const Request& r) {
  const std::string dir = r.channel_dir();
  // Strict: an unreadable ledger must not look empty, or the truncation below would follow.
  Json records = catchup::read_sessions_ledger(dir, catchup::LedgerRead::kStrict);
  const std::string root = eventbook::root_for_mem_dir(dir).value_or("");
  // The store was wiped when it holds no entry, though its coverage holds words that
  // gave them; coverage of stretches without words (the host's own records) holds none.
  const bool wiped = !records.empty() &&
                     entrylog::load_entries(entrylog::jsonl_path(dir))->empty() &&
                     covers_words(root, records);
  for (auto& [sid, rec] : records.items()) {
    if (!rec.is_object()) continue;
    // A backfill stores the path in root-token form.
    const std::string path = eventbook::resolve_norm(root, json::get_str(rec, "path"));
    const catchup::Coverage coverage = catchup::Coverage::of_file(rec, path);
    int64_t total = 0;
    try {
      total = file_size(path);
    } catch (const std::system_error&) {
      total = catchup::record_int(rec, "total_bytes");
    }
    // Only bytes that were extracted count, however recent the last turn: the rest of
    // the file is nobody's coverage yet.
    rec["path"] = path;
    rec["covered_bytes"] = coverage.bytes(total);
    rec["total_bytes"] = total;
    // Live capture without a cursor starts here: a running backfill reads up to its
    // reach, and pieces being extracted now will be covered (or stay a gap for a backfill).
    int64_t covered_to = std::max(std::min(coverage.frontier(), total),
                                  engine.span_claims().reach_of(dir, sid).value_or(0));
    for (const engine::SpanClaims::Span& s : engine.span_claims().claimed(dir, sid)) {
      covered_to = std::max(covered_to, s.second);
    }
    rec["covered_to"] = covered_to;
  }
  if (wiped) {
    // Its coverage would only stop a backfill from rebuilding it.
    // Entries retired on purpose stay in the log, and so does the coverage that keeps
    // them from coming back.
    try {
      catchup::clear_sessions_ledger(dir);
    } catch (const std::system_error&) {
      // The view shows no sessions all the same; the next wipe's view tries again.
    }
    records = Json::object();
  }
  // A backfill that has recorded nothing yet tells live capture where it will stop too.
  for (const engine::SpanClaims::Running& b : engine.span_claims().running(dir)) {
    if (records.contains(b.session)) continue;
    int64_t total = 0;
    try {
      total = file_size(b.path);
    } catch (const std::system_error&) {
      continue;
    }
    records[b.session] = Json{{"session", b.session},
                              {"path", b.path},
                              {"covered_bytes", 0},
                              {"total_bytes", total},
                              {"covered_to", b.end}};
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
