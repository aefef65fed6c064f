// Backfill of one transcript: the stretch no earlier run covered, batch by batch.
#include "engine/backfill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/ingest.hpp"
#include "engine/ingest_rules.hpp"
#include "ledger/eventbook.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::engine {

namespace backfill {

std::optional<std::string> resolve_transcript_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const std::string real = pathx::realpath(path);
  if (!real.ends_with(".jsonl")) return std::nullopt;
  bool inside = false;
  for (const char* folder : {"~/.claude/projects", "~/.codex/sessions"}) {
    const std::string base = pathx::realpath(pathx::expanduser(folder)) + "/";
    if (real.starts_with(base)) inside = true;
  }
  struct stat st;
  if (!inside || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

}  // namespace backfill

namespace {

// The size of the transcript, which must be a regular file: a FIFO or device named
// where a transcript was expected would block or never end.
int64_t transcript_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fsx::throw_os_error("open", path, errno);
  fsx::UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fsx::throw_os_error("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path);
  return st.st_size;
}

// Puts the extraction power kind back to "memory" however the run ends.
class PowerKindScope {
 public:
  explicit PowerKindScope(Ingestor& e) : e_(e) { e_.set_extract_power_kind("backfill"); }
  ~PowerKindScope() { e_.set_extract_power_kind("memory"); }
  PowerKindScope(const PowerKindScope&) = delete;
  PowerKindScope& operator=(const PowerKindScope&) = delete;

 private:
  Ingestor& e_;
};

// One run's values and its batch step.
struct Run {
  Run(Ingestor& e, const Backfiller::ProgressFn& cb) : engine(e), progress_cb(cb) {}

  Ingestor& engine;
  const Backfiller::ProgressFn& progress_cb;
  std::string root;
  std::string mem_dir;
  std::string session_id;
  std::string path_stored;
  int64_t total = 0;
  std::optional<int64_t> live_from;
  int64_t live_end = 0;  // the end of the live range, carried with live_from

  std::string gist_ws;
  std::optional<std::string> src_model;
  std::vector<std::string> buf;
  size_t batch_chars = 0;
  std::string last_ts;
  int64_t end_byte = 0;
  int64_t text_acc = 0;
  int64_t added = 0;
  int64_t superseded = 0;

  void append_record(int64_t covered) const {
    Json rec = Json::object();
    rec["session"] = session_id;
    rec["path"] = path_stored;
    rec["covered_bytes"] = covered;
    rec["total_bytes"] = total;
    rec["text_bytes"] = text_acc;
    rec["at"] = scoring::now_iso();
    rec["src"] = "backfill";
    if (live_from) rec["live_from"] = *live_from;
    // The live range stays known while the fence holds: a later run must not read it again.
    if (live_from && live_end > *live_from) rec["live_end"] = live_end;
    catchup::ledger_append(mem_dir, rec);
  }

  Json provenance() const {
    Json prov = Json::object();
    prov["source"] = "backfill";
    prov["session"] = session_id;
    prov["curator"] = LOCAL_EXTRACTOR;
    if (src_model && !src_model->empty()) prov["model"] = *src_model;
    return prov;
  }

  void flush() {
    if (buf.empty()) return;
    const std::string batch = text::join(buf, "\n");
    // Counted before extraction: a failed batch is read again by a later run, which
    // restarts from the last record's count.
    text_acc += static_cast<int64_t>(batch.size());
    buf.clear();
    batch_chars = 0;

    const scoring::DateTime when = catchup::parse_iso_dt(last_ts);
    TranscriptCandidates tc = engine.extract_transcript(batch, when);
    if (const int failed = tc.failed.value_or(0); failed != 0) {
      throw std::runtime_error("extraction failed for " + std::to_string(failed) +
                               " window(s) — will resume");
    }
    // A batch the model's output left unread is no batch read: recorded as covered, it
    // would never be read again.
    if (const int unread = tc.unparseable.value_or(0); unread != 0) {
      throw std::runtime_error("extractor output unparseable for " + std::to_string(unread) +
                               " window(s) — will resume");
    }
    Json candidates = Json::array();
    for (Json& c : tc.candidates) {
      // Model output may not retire memories; the provenance is ours.
      if (!ingest::coerce_candidate(c, ingest::Origin::kModel)) continue;
      c["provenance"] = provenance();
      candidates.push_back(std::move(c));
    }
    const ExtractOutcome out = engine.extract(gist_ws, root, "", &candidates, when);
    added += json::get_int(out.report, "added");
    superseded += json::get_int(out.report, "superseded");
    append_record(end_byte);
    if (progress_cb) progress_cb(end_byte, total, text_acc);
  }

  Json result(int64_t covered, bool paused) const {
    Json r = Json::object();
    r["ok"] = true;
    if (paused) r["paused"] = true;
    r["covered_bytes"] = covered;
    r["total_bytes"] = total;
    r["added"] = added;
    r["superseded"] = superseded;
    return r;
  }
};

// Where a run starts: past the covered prefix, and past the live range too when the
// prefix reaches it, since live capture extracted those bytes already.
int64_t resume_at(const Json& rec) {
  const int64_t covered = catchup::record_int(rec, "covered_bytes");
  const Json* from = json::find(rec, "live_from");
  if (from == nullptr || from->is_null()) return covered;
  const int64_t live_from = catchup::record_int(rec, "live_from");
  if (covered < live_from) return covered;
  return std::max(covered, catchup::record_int(rec, "live_end"));
}

}  // namespace

Backfiller::Backfiller(Ingestor& ingestor, DirLocks& dir_locks, const genclient::Clock& clock,
                       DetachedThreads& threads)
    : ingestor_(ingestor), dir_locks_(dir_locks), clock_(clock), threads_(threads) {}

Json Backfiller::session(const std::string& ws, const std::string& root, const std::string& path,
                         const std::string& session_id, const ProgressFn& progress_cb,
                         bool ignore_live) {
  Run run(ingestor_, progress_cb);
  run.root = root;
  run.mem_dir = entrylog::scope_dir(ws, root, "channel");
  run.session_id = session_id;
  {
    const std::optional<std::string> ws_root = eventbook::root_for_mem_dir(run.mem_dir);
    const eventbook::VariantList roots = eventbook::norm_roots(ws_root.value_or(""));
    run.path_stored = eventbook::norm_text(eventbook::norm_path(path, roots), roots);
  }
  const Json sessions = catchup::read_sessions_ledger(run.mem_dir, catchup::LedgerRead::kStrict);
  const Json* found = json::find(sessions, session_id);
  const Json rec = found != nullptr && found->is_object() ? *found : Json::object();
  // Forced, a run ignores the live range and reads it again.
  const int64_t resume = ignore_live ? catchup::record_int(rec, "covered_bytes") : resume_at(rec);
  run.total = transcript_size(path);

  if (progress_cb) progress_cb(resume, run.total, std::nullopt);

  if (!catchup::is_codex_transcript(path)) {
    std::lock_guard<std::mutex> lock(dir_locks_.for_dir(run.mem_dir));
    eventbook::ingest_file(run.mem_dir, path);
  }

  if (!ignore_live)
    run.live_from =
        catchup::live_fence(rec, {live_capture_on, [](const Json& ts) { return live_recent(ts); }});
  if (run.live_from) run.live_end = catchup::record_int(rec, "live_end");
  const int64_t fence = run.live_from ? std::min(run.total, *run.live_from) : run.total;
  if (resume >= fence) return run.result(resume, false);

  run.end_byte = resume;
  const int64_t text_before = catchup::record_int(rec, "text_bytes");
  run.text_acc = text_before;
  // Every rollout's name starts "rollout-": its own id keeps sessions of one day apart.
  const std::string gist_id = catchup::is_codex_transcript(path)
                                  ? catchup::codex_session_id(path).value_or(session_id)
                                  : session_id;
  run.gist_ws = "s_" + std::string(text::cp_head(gist_id, 8));
  run.src_model = catchup::model_from_file(path);

  {
    PowerKindScope power(ingestor_);
    catchup::MessageReader reader = catchup::iter_session_messages(path, resume);
    while (std::optional<catchup::TranscriptMessage> m = reader.next()) {
      if (m->end_offset > fence) break;
      if (stop_asked(session_id)) {
        run.flush();
        return run.result(run.end_byte, true);
      }
      run.buf.push_back(catchup::message_line(*m));
      run.batch_chars += text::cp_len(m->text) + backfill::kMessageOverhead;
      if (!m->timestamp.empty()) run.last_ts = m->timestamp;
      run.end_byte = m->end_offset;
      if (run.batch_chars >= backfill::kBatchChars) {
        const double t0 = monotonic();
        run.flush();
        if (power_level("backfill") == "quiet") {
          clock_.sleep(std::min(monotonic() - t0, backfill::kQuietPauseMaxSec));
        }
      }
    }
    // A last line the host is still writing is read again, whole, by the next run.
    run.end_byte = fence == run.total ? catchup::complete_end(path, resume, fence) : fence;
    run.flush();
  }
  const int64_t end = run.end_byte;
  run.append_record(end);

  const int64_t span = end - resume;
  if (span > backfill::kTextRatioMinSpan) {
    catchup::save_text_ratio(static_cast<double>(run.text_acc - text_before) /
                             static_cast<double>(span));
  }
  return run.result(end, false);
}

}  // namespace ostrel::engine
