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

// A message gathered for extraction, with the span it stands for: its line and the
// lines without a message before it.
struct Gathered {
  std::string line;  // as extraction reads it
  int64_t from = 0;
  int64_t end = 0;
  std::string timestamp;
};

using Span = catchup::Coverage::Span;

// The span of spans that holds the line ending at end_offset; nullopt when none does.
std::optional<Span> claim_holding(const std::vector<Span>& spans, int64_t end_offset) {
  for (const Span& s : spans) {
    if (s.first < end_offset && end_offset <= s.second) return s;
  }
  return std::nullopt;
}

// One run's values and its batch step.
struct Run {
  Run(Ingestor& e, DirLocks& locks, SpanClaims& c, const Backfiller::ProgressFn& cb)
      : engine(e), dir_locks(locks), claims(c), progress_cb(cb) {}

  Ingestor& engine;
  DirLocks& dir_locks;
  SpanClaims& claims;
  const Backfiller::ProgressFn& progress_cb;
  std::string root;
  std::string mem_dir;
  std::string session_id;
  std::string path;  // the transcript's real path
  std::string path_stored;
  bool ignore_live = false;
  int64_t total = 0;

  // The coverage the run goes by, the latest record's, and the spans claimed by other
  // extractions, as last read (again before each batch).
  catchup::Coverage seen;
  std::vector<Span> held;
  std::string gist_ws;
  std::optional<std::string> src_model;
  std::vector<Gathered> batch;
  size_t batch_chars = 0;
  // Spans without a message the run walked since the last record.
  catchup::Coverage walked;
  int64_t stretch = 0;  // where the span of the next message starts
  int64_t end_byte = 0;
  int64_t text_acc = 0;
  int64_t added = 0;
  int64_t superseded = 0;

  // The range of the coverage or the claim holding the line that ends at end_offset.
  std::optional<Span> taken(int64_t end_offset) const {
    if (std::optional<Span> s = seen.holding(end_offset)) return s;
    return claim_holding(held, end_offset);
  }

  // Gathers m, or walks past it when its line is covered or claimed; true when the
  // batch is full.
  bool take(const catchup::TranscriptMessage& m) {
    if (const std::optional<Span> s = taken(m.end_offset)) {
      // The lines between hold no message: read, nothing to extract.
      walked.add(stretch, s->first);
      stretch = m.end_offset;
      return false;
    }
    batch.push_back({catchup::message_line(m), stretch, m.end_offset, m.timestamp});
    batch_chars += text::cp_len(m.text) + backfill::kMessageOverhead;
    stretch = m.end_offset;
    end_byte = m.end_offset;
    return batch_chars >= backfill::kBatchChars;
  }

  // REQUIRES: the directory lock held.
  catchup::Coverage latest(Json* record) const {
    return catchup::latest_coverage(mem_dir, session_id, path, catchup::LedgerRead::kStrict,
                                    record);
  }

  // Drops what was covered or claimed since it was gathered and claims the rest, in one
  // step under the directory lock.
  SpanClaims::Hold recheck_and_claim() {
    std::lock_guard<std::mutex> lock(dir_locks.for_dir(mem_dir));
    seen = latest(nullptr);
    held = claims.claimed(mem_dir, session_id);
    std::erase_if(batch, [&](const Gathered& g) {
      return seen.holding(g.end) || claim_holding(held, g.end);
    });
    catchup::Coverage mine;
    for (const Gathered& g : batch) mine.add(g.from, g.end);
    return claims.claim(mem_dir, session_id, mine.ranges());
  }

  // Merges what this run read into the session's latest record and appends the result.
  void append_record(const catchup::Coverage& read) {
    std::lock_guard<std::mutex> lock(dir_locks.for_dir(mem_dir));
    Json prior;
    catchup::Coverage c = latest(&prior);
    for (const auto& [from, to] : read.ranges()) c.add(from, to);
    // The fence stays while live capture goes on: a later run must not read past it.
    const bool live = !ignore_live && !c.stale() &&
                      catchup::live_fence(
                          prior, {live_capture_on, [](const Json& ts) { return live_recent(ts); }})
                          .has_value();
    Json rec = Json::object();
    rec["session"] = session_id;
    rec["path"] = path_stored;
    rec["covered_bytes"] = 0;
    rec["total_bytes"] = total;
    rec["text_bytes"] = text_acc;
    rec["at"] = scoring::now_iso();
    rec["src"] = "backfill";
    if (live) {
      rec["live_from"] = 0;
      rec["live_end"] = 0;
      rec["live_at"] = catchup::live_stamp(prior);
    }
    c.write(rec,
            live ? catchup::Coverage::LiveFields::kWrite : catchup::Coverage::LiveFields::kOmit,
            path);
    catchup::ledger_append(mem_dir, rec);
    seen = std::move(c);
  }

  Json provenance() const {
    Json prov = Json::object();
    prov["source"] = "backfill";
    prov["session"] = session_id;
    prov["curator"] = LOCAL_EXTRACTOR;
    if (src_model && !src_model->empty()) prov["model"] = *src_model;
    return prov;
  }

  // Extracts the batch in hand and records it.
  void flush() {
    if (batch.empty()) return;
    const SpanClaims::Hold claim = recheck_and_claim();
    std::vector<std::string> lines;
    std::string last_ts;
    for (const Gathered& g : batch) {
      lines.push_back(g.line);
      if (!g.timestamp.empty()) last_ts = g.timestamp;
    }
    catchup::Coverage read = std::move(walked);
    walked = {};
    for (const Gathered& g : batch) read.add(g.from, g.end);
    batch.clear();
    batch_chars = 0;
    if (!lines.empty()) extract(text::join(lines, "\n"), last_ts);
    append_record(read);
    if (progress_cb) progress_cb(end_byte, total, text_acc);
  }

  void extract(const std::string& text, const std::string& last_ts) {
    // Counted before extraction: a failed batch is read again by a later run, which
    // restarts from the last record's count.
    text_acc += static_cast<int64_t>(text.size());
    const scoring::DateTime when = catchup::parse_iso_dt(last_ts);
    TranscriptCandidates tc = engine.extract_transcript(text, when);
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
  }

  // The closing record: the lines without a message up to the reach.
  void close(int64_t reach) {
    walked.add(stretch, reach);
    catchup::Coverage read = std::move(walked);
    walked = {};
    end_byte = reach;
    append_record(read);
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

}  // namespace

Backfiller::Backfiller(Ingestor& ingestor, DirLocks& dir_locks, SpanClaims& claims,
                       const genclient::Clock& clock, DetachedThreads& threads)
    : ingestor_(ingestor),
      dir_locks_(dir_locks),
      claims_(claims),
      clock_(clock),
      threads_(threads) {}

Json Backfiller::session(const std::string& ws, const std::string& root, const std::string& path,
                         const std::string& session_id, const ProgressFn& progress_cb,
                         bool ignore_live) {
  Run run(ingestor_, dir_locks_, claims_, progress_cb);
  run.root = root;
  run.mem_dir = entrylog::scope_dir(ws, root, "channel");
  run.session_id = session_id;
  run.path = path;
  run.ignore_live = ignore_live;
  {
    const std::optional<std::string> ws_root = eventbook::root_for_mem_dir(run.mem_dir);
    const eventbook::VariantList roots = eventbook::norm_roots(ws_root.value_or(""));
    run.path_stored = eventbook::norm_text(eventbook::norm_path(path, roots), roots);
  }
  Json rec;
  {
    std::lock_guard<std::mutex> lock(dir_locks_.for_dir(run.mem_dir));
    run.seen = run.latest(&rec);
    run.held = claims_.claimed(run.mem_dir, session_id);
  }
  const int64_t resume = run.seen.prefix();
  run.total = transcript_size(path);

  if (progress_cb) progress_cb(resume, run.total, std::nullopt);

  if (!catchup::is_codex_transcript(path)) {
    std::lock_guard<std::mutex> lock(dir_locks_.for_dir(run.mem_dir));
    eventbook::ingest_file(run.mem_dir, path);
  }

  // A record of another file fences nothing.
  std::optional<int64_t> live_from;
  if (!ignore_live && !run.seen.stale()) {
    live_from =
        catchup::live_fence(rec, {live_capture_on, [](const Json& ts) { return live_recent(ts); }});
  }
  const int64_t fence = live_from ? std::min(run.total, *live_from) : run.total;
  if (resume >= fence) return run.result(resume, false);
  // A last line the host is still writing is read again, whole, by the next run.
  const int64_t reach = fence == run.total ? catchup::complete_end(path, resume, fence) : fence;
  const SpanClaims::Hold reaching = claims_.reach(run.mem_dir, session_id, path, reach);

  run.end_byte = resume;
  run.stretch = resume;
  const int64_t text_before = run.seen.stale() ? 0 : catchup::record_int(rec, "text_bytes");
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
      if (m->end_offset > reach) break;
      if (stop_asked(session_id)) {
        run.flush();
        return run.result(run.end_byte, true);
      }
      if (run.take(*m)) {
        const double t0 = monotonic();
        run.flush();
        if (power_level("backfill") == "quiet") {
          clock_.sleep(std::min(monotonic() - t0, backfill::kQuietPauseMaxSec));
        }
      }
    }
    run.flush();
  }
  run.close(reach);

  const int64_t span = reach - resume;
  if (span > backfill::kTextRatioMinSpan) {
    catchup::save_text_ratio(static_cast<double>(run.text_acc - text_before) /
                             static_cast<double>(span));
  }
  return run.result(reach, false);
}

}  // namespace ostrel::engine
