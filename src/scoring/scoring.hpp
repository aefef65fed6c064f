// Scoring and ranking of memory entries: the MemoryEntry record's persisted field order,
// the tuning constants, text and vector similarity, time helpers and time windows, the
// hybrid score with ranking and diversification, and the rendering of the memory block.
//
// A MemoryEntry is a Json object (key order kept). Its persisted keys are exactly
// PERSIST_FIELDS, in that order; any of them may be absent. Keys that begin with "_"
// (and "score") are in-memory annotations and are never persisted: clean_entry drops
// them before an entry is written back.
//
// Everything here is a pure function of its arguments and the constants below (plus the
// clock where a current time is not passed): safe for concurrent use, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"

namespace ostrel {
class Regex;
}

namespace ostrel::scoring {

// ---- The record and the constants ------------------------------------------------------

// Persisted MemoryEntry keys, in the order every written entry keeps.
inline constexpr std::array<std::string_view, 23> PERSIST_FIELDS = {"id",
                                                                    "type",
                                                                    "text",
                                                                    "tags",
                                                                    "created_at",
                                                                    "valid_from",
                                                                    "valid_to",
                                                                    "supersedes",
                                                                    "salience",
                                                                    "pinned",
                                                                    "provenance",
                                                                    "subject",
                                                                    "polarity",
                                                                    "detail",
                                                                    "command",
                                                                    "files",
                                                                    "file_state",
                                                                    "code_changed",
                                                                    "command_missing",
                                                                    "helpful_count",
                                                                    "stale_count",
                                                                    "use_count",
                                                                    "last_used"};
// The same list under the name the entry store uses.
inline constexpr const auto& MEMORY_ENTRY_FIELDS = PERSIST_FIELDS;

// A name and its value, for the constant tables whose order matters.
struct NamedValue {
  std::string_view name;
  double value;
};

// Weights of the four terms of the hybrid score (they sum to 1.0), in this order.
struct Weights {
  double semantic = 0.62;
  double recency = 0.13;
  double salience = 0.15;
  double type_prior = 0.10;
};
inline constexpr Weights WEIGHTS{};

inline constexpr double PINNED_BOOST = 1000.0;
// Prior by memory type; a type not listed counts 0.5 (see type_prior).
inline constexpr std::array<NamedValue, 4> TYPE_PRIOR = {
    {{"semantic", 1.0}, {"procedural", 0.9}, {"entity", 0.7}, {"episodic", 0.5}}};
inline constexpr double RECENCY_HALFLIFE_DAYS = 30.0;
inline constexpr int TOPK = 12;
inline constexpr int RERANK_POOL = 30;
inline constexpr double GRAPH_BONUS = 0.15;
inline constexpr double ASSOC_BONUS = 0.08;
inline constexpr double RECONCILE_MIN_SIM = 0.6;
inline constexpr double CONFIRM_BOOST = 0.08;
// Half-life of salience decay by memory type; a type not listed uses
// SALIENCE_HALFLIFE_DAYS (see type_halflife_days).
inline constexpr std::array<NamedValue, 4> TYPE_HALFLIFE_DAYS = {
    {{"episodic", 10.0}, {"semantic", 45.0}, {"procedural", 60.0}, {"entity", 45.0}}};
inline constexpr int INSIGHT_MIN_NEW = 6;
inline constexpr double PROMOTE_SIM = 0.88;
inline constexpr double DUP_SIM_SEMANTIC = 0.86;
inline constexpr double DUP_SIM_LEXICAL = 0.6;
inline constexpr double SALIENCE_HALFLIFE_DAYS = 30.0;
inline constexpr double SALIENCE_FLOOR = 0.05;
inline constexpr int PRUNE_MIN_AGE_DAYS = 120;
inline constexpr int SUPERSEDED_RETAIN_DAYS = 30;
inline constexpr double RERANK_SKIP_MARGIN = 0.05;
inline constexpr int DIVERSIFY_PER_SOURCE = 2;

struct MonthName {
  std::string_view name;
  int number;
};
// Lower-case English month names, January first.
inline constexpr std::array<MonthName, 12> MONTHS_EN = {{{"january", 1},
                                                         {"february", 2},
                                                         {"march", 3},
                                                         {"april", 4},
                                                         {"may", 5},
                                                         {"june", 6},
                                                         {"july", 7},
                                                         {"august", 8},
                                                         {"september", 9},
                                                         {"october", 10},
                                                         {"november", 11},
                                                         {"december", 12}}};

// Extensions that make a bare file name a code or configuration file, as one alternation.
inline constexpr std::string_view CODE_EXT =
    "ts|tsx|js|jsx|mjs|cjs|py|md|json|css|scss|html|sh|bash|zsh|yml|yaml|toml|go|rs|java|rb|"
    "c|h|hpp|cpp|swift|kt|sql|proto|tf|ini|cfg|conf|env|txt";

// The file-reference pattern (a path with a directory part, or a bare name with one of
// CODE_EXT), compiled once; case-sensitive, Unicode word characters.
const Regex& file_ref_re();

// TYPE_PRIOR of type, 0.5 for any other type.
double type_prior(std::string_view type);
// TYPE_HALFLIFE_DAYS of type, SALIENCE_HALFLIFE_DAYS for any other type.
double type_halflife_days(std::string_view type);

// A new object holding, in PERSIST_FIELDS order, each persisted key that e holds (with
// its value as is, null included); every other key is dropped.
// Throws std::invalid_argument when e is not an object.
Json clean_entry(const Json& e);

// ---- Text and vector similarity ----------------------------------------------------------

// Lower-cases s (full Unicode) and keeps the runs of ASCII letters and digits, joined by
// single blanks: "Node18 uses TLS1.3" -> "node18 uses tls1 3".
std::string norm_text(std::string_view s);
// The set of lower-cased words of Unicode letters and digits that are 3 or more code
// points long; every other character separates words.
std::set<std::string> tokens(std::string_view t);
// Jaccard similarity of tokens(a) and tokens(b); 0.0 when either is empty.
double text_sim(std::string_view a, std::string_view b);
// Cosine similarity, not clamped; 0.0 for empty vectors, unequal lengths or a zero norm.
// The sums are compensated and taken in element order.
double cosine(std::span<const double> a, std::span<const double> b);
double cosine(std::span<const float> a, std::span<const float> b);
// Dot product over the common length, summed in float32 lanes as CosineMatrix sums it
// (for callers that keep rows in a buffer of their own).
double dot_f32(std::span<const float> a, std::span<const float> b);

// Row vectors (float32, row-major) with their norms taken once, for the similarity of one
// query against every row. Rows are copied in; the matrix is immutable afterwards.
class CosineMatrix {
 public:
  // REQUIRES: data.size() == rows * dim.
  CosineMatrix(std::vector<float> data, size_t dim);
  size_t rows() const { return dim_ == 0 ? 0 : data_.size() / dim_; }
  size_t dim() const { return dim_; }
  // Cosine of query with each row, in row order; 0.0 for a row or query of zero norm,
  // and for every row when the query's length differs from dim(). The dot products are
  // summed in float32 lanes (as a float32 matrix product), so they may differ from
  // cosine() in the last float32 digits. A large matrix is split over up to four
  // threads, joined before the call returns; the results do not depend on the split.
  std::vector<double> similarities(std::span<const float> query) const;

 private:
  std::vector<float> data_;
  std::vector<double> inv_norm_;  // 1 / norm of each row, 0.0 for a zero row
  size_t dim_;
};

// ---- Times ---------------------------------------------------------------------------------

// A date-time to the microsecond, with a fixed UTC offset or none ("naive").
struct DateTime {
  // Wall-clock time as microseconds since 1970-01-01T00:00:00 of the same calendar.
  int64_t wall_us = 0;
  // Seconds east of UTC; nullopt for a date-time without a zone.
  std::optional<int32_t> utc_offset;

  bool aware() const { return utc_offset.has_value(); }
  // The instant in microseconds since the Unix epoch; a naive time counts as UTC.
  int64_t instant_us() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// ISO-8601 rendering: "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]", the fraction only when the
// microseconds are not 0, the offset only for an aware time.
std::string isoformat(const DateTime& dt);
// A time from seconds since the epoch, in UTC (aware).
DateTime utc_from_epoch_us(int64_t epoch_us);

// The current UTC time in stored form, seconds precision: "2026-03-04T05:06:07+00:00".
std::string now_iso();
// The current UTC time, aware, with microseconds.
DateTime now_dt();
// Reads a date, or date "T" time with an optional fraction, optionally followed by "Z" or
// a +HH:MM / -HH:MM offset. A text with a zone gives an aware time, one without a naive
// time; nullopt when ts is not a string or not such a time (the empty text included).
std::optional<DateTime> parse_ts(const Json& ts);
std::optional<DateTime> parse_ts_text(std::string_view ts);
// Days from ts to now, at least 0.0. 0.0 when ts is empty/null/false, unreadable (a
// non-text value is read as its Python str()), or when exactly one of the two is aware.
double age_days(const Json& ts, const DateTime& now);
double age_days_text(std::string_view ts, const DateTime& now);
// isoformat(now - days), fractions of a day allowed (rounded to the microsecond).
// Throws std::overflow_error when the result leaves the years 1 to 9999.
std::string iso_days_ago(const DateTime& now, double days);

// A time window [start, end] of ISO-8601 texts; compare entry times as text.
struct TimeWindow {
  std::string start;
  std::string end;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};
// The window that a query's time expression names ("today", "last week", "last 3 days",
// "in march", ...), or nullopt when it names none. now defaults to now_dt().
std::optional<TimeWindow> parse_time_window(std::string_view query,
                                            const std::optional<DateTime>& now = std::nullopt);

// ---- Hybrid score, ranking, diversification -----------------------------------------------

// An entry and its score. The entry is borrowed: it must outlive the pair.
struct RankedPair {
  const Json* entry = nullptr;
  double score = 0.0;
};

// 0.5 ** (age in days / max(half_life_days, 1e-6)), age at least 0; 0.0 when iso_ts does
// not read as a time (checked before the clock is read). A naive iso_ts counts as UTC.
// now defaults to the current UTC time. Throws std::invalid_argument when now is naive
// and iso_ts reads as a time.
double recency_score(const Json& iso_ts, const std::optional<DateTime>& now = std::nullopt,
                     double half_life_days = RECENCY_HALFLIFE_DAYS);

// w.semantic*semantic + w.recency*recency + w.salience*salience + w.type_prior*prior,
// added left to right, plus PINNED_BOOST when the entry is pinned. Salience: 0.5 when
// absent, 0.0 when null or false-like. Throws std::invalid_argument for a salience that
// is neither a number nor null/false-like, and as recency_score for a naive now.
double hybrid_score(const Json& entry, double semantic,
                    const std::optional<DateTime>& now = std::nullopt, const Weights& w = WEIGHTS);

// One pair per entry, best first; equal scores keep input order, NaN scores go last.
// An entry's similarity is semantic_by_id[its id], 0.0 when missing. When now is absent
// the clock is read once for the whole list. Throws as hybrid_score.
std::vector<RankedPair> rank_entries(std::span<const Json> entries,
                                     const std::unordered_map<std::string, double>& semantic_by_id,
                                     const std::optional<DateTime>& now = std::nullopt);
// The same over borrowed entries (for example the entry store's shared entries).
std::vector<RankedPair> rank_entries(std::vector<const Json*> entries,
                                     const std::unordered_map<std::string, double>& semantic_by_id,
                                     const std::optional<DateTime>& now = std::nullopt);

// A typed snapshot of entries for ranking them against many queries: times, salience,
// type prior and pin are read once. The entries are borrowed and must outlive the view
// unchanged. Construction throws as hybrid_score does for a bad salience.
class RankView {
 public:
  explicit RankView(std::span<const Json> entries);
  explicit RankView(std::vector<const Json*> entries);
  size_t size() const { return entries_.size(); }
  const Json& entry(size_t i) const { return *entries_[i]; }
  // The same pairs, in the same order, as rank_entries gives when entry i has the
  // similarity sims[i]. REQUIRES: sims.size() == size().
  // Throws std::invalid_argument when now is naive and some entry has a readable time.
  std::vector<RankedPair> rank(std::span<const double> sims, const DateTime& now,
                               const Weights& w = WEIGHTS) const;

 private:
  struct Row {
    int64_t time_us;  // instant of the entry's time; valid when has_time
    double salience;
    double prior;
    bool has_time;
    bool pinned;
  };
  void build();
  std::vector<const Json*> entries_;
  std::vector<Row> rows_;
  bool any_time_ = false;
};

// Sort key (pinned 1/0, salience (0.5 when absent or no finite number), the entry's time
// text ("" when it is no text)). Compare with <, highest first; a NaN salience compares
// below every number.
struct RankKey {
  int pinned = 0;
  double salience = 0.0;
  std::string time;
};
bool operator<(const RankKey& a, const RankKey& b);
inline bool operator>=(const RankKey& a, const RankKey& b) { return !(a < b); }
// Throws std::invalid_argument when e is no object.
RankKey rank_key(const Json& e);

// Every pair once: first, in rank order, the pairs whose source still has fewer than
// per_source pairs kept, then the others in rank order. The source is the provenance's
// channel, else its session, else "". Throws std::invalid_argument when a provenance is
// set but not an object.
std::vector<RankedPair> diversify_ranked(std::span<const RankedPair> ranked,
                                         int per_source = DIVERSIFY_PER_SOURCE);

// ---- Rendering and the memory block --------------------------------------------------------

// The entry's line: icon, blank, "[March 5, 2025] ", text ("⚠️ AVOID: " before it for
// polarity "avoid"), stale note, "  _(agent)_", " [m:id]". now is not used by the
// rendering. Throws std::invalid_argument when text or the chosen time is set but not
// text, or the provenance is set but not an object.
std::string fmt_retrieval_entry(const Json& e, const DateTime& now);

// File references in text, in order first seen, without repeats, at most cap (checked
// after each accepted match, so a cap below 1 still yields one).
std::vector<std::string> extract_file_refs(std::string_view text, int cap = 6);

struct Block {
  std::string text;
  std::vector<Json> ids;  // ids of the entries in the block, in block order (null if none)
};
// The core text, then each entry's line while it fits the budget (code points, each
// line counting one more for its line feed); pinned entries always go in. Lines come
// from fmt_retrieval_entry when now is given, else from the entry store's line format.
// budget defaults to the entry store's DEFAULT_BUDGET. Throws as fmt_retrieval_entry for
// a malformed entry, except that an unpinned entry whose text alone cannot fit is skipped
// unrendered (only its text is checked).
Block assemble_block(std::string_view core_text, std::span<const RankedPair> ranked_entries,
                     std::optional<int64_t> budget = std::nullopt,
                     const std::optional<DateTime>& now = std::nullopt);

}  // namespace ostrel::scoring
