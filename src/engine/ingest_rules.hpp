// The pure rules of ingestion: the goal line of a transcript, the shape a candidate
// memory must have before it is stored, its provenance and the dated session summary,
// step spans and the recurrence of episodes. No I/O, no state; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::ingest {

inline constexpr const char* LOCAL_EXTRACTOR = "qwen3-4b-local";
inline constexpr size_t kGoalMaxChars = 900;

// The transcript opened by "[task] The agent in this session is working on: <goal>"
// and a line feed, the goal's words joined by single blanks and cut to 900 characters.
// Unchanged when the transcript is empty, the goal blank, or the transcript already
// opens with "[task]" after leading white space.
std::string mark_goal(std::string_view transcript, std::string_view goal);

// Where a candidate came from: the caller's candidates keep "supersedes" and
// "provenance"; candidates parsed from model output may not carry them, since a
// transcript could otherwise retire or forge memories.
enum class Origin { kCaller, kModel };

// Brings one candidate into the shape storing reads, in place: keys of the wrong type
// are dropped or coerced (tags and files: lists of texts; relations: objects whose src,
// rel and dst are texts or absent; text, type, subject, supersedes: texts; provenance:
// an object), and kModel candidates lose "supersedes" and "provenance". false for a
// value that is no object at all (nothing to store).
bool coerce_candidate(Json& cand, Origin origin);

// What turn extraction knows when it completes the candidates' provenance.
struct CleanContext {
  std::string ws;
  Json source_ref = nullptr;  // copied into "steps" as text when set
  std::string domain;         // capture domain
  std::optional<std::string> model;
  bool extracted_here = false;  // adds the "curator"
  scoring::DateTime now;        // day of the session summary
};

// The candidates with non-blank text, in order, each with its provenance completed
// (keys already present win) and the session summary item turned into a dated
// episodic memory ("session:<ws or na>:<YYYY-MM-DD>"); a summary whose text keeps the
// placeholder "<" or is shorter than 20 characters is dropped. Of several summaries
// only the last is kept: one per call. Coerces every candidate first (see
// coerce_candidate).
Json clean_candidates(Json candidates, const CleanContext& ctx);

// The step span (low, high) of a record's provenance "steps": the first one or two
// runs of digits in its text; nullopt when there is none.
std::optional<std::pair<int64_t, int64_t>> step_span(const Json& record);

// True when both the candidate and the entry are episodic and the entry's day (first
// ten characters of valid_from, else created_at) lies more than two days from now's
// own calendar day. false when either day does not read as a date.
bool episodic_recurrence(const Json& cand, const Json& entry, const scoring::DateTime& now);

// Whole seconds of a count of microseconds, rounded down.
double floor_seconds(int64_t us);
// The time's own wall-clock fields as seconds since the epoch, read as if they were UTC:
// formatting them prints the day and hour as written in the time's own offset.
double wall_seconds(const scoring::DateTime& t);
// "%Y-%m-%d" of the time's own wall-clock fields.
std::string day_text(const scoring::DateTime& t);

}  // namespace ostrel::ingest
