// The engine module's tuning constants, patterns and small module functions: the
// clock, live-capture tests and extraction power levels.
//
// Every constant is fixed for the life of the process. The one setting read from the
// environment, OSTREL_EXTRACT_PARALLEL, is read by load_engine_settings() (the server's
// process entry calls it before anything else; otherwise the first use loads it).
// Everything here is safe for concurrent use.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/json_fwd.hpp"
#include "core/regex.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::engine {

// ---- Live capture ---------------------------------------------------------------------

// A live capture time at most this many seconds old counts as still live.
inline constexpr int LIVE_GAP_SEC = 2700;

// ---- Storage and retrieval ------------------------------------------------------------

// Memory types that consolidation may prune.
inline constexpr std::array<std::string_view, 4> PRUNE_TYPES = {"semantic", "procedural", "entity",
                                                                "episodic"};
// Salience ceiling of a scaffold note when it is stored.
inline constexpr double SCAFFOLD_NOTE_SALIENCE = 0.12;
// Debug, reproduction and throw-away scripts, temporary paths (case-insensitive).
const Regex& SCAFFOLD_NOTE_RE();
// Text that keeps a scaffold-looking note a normal memory (case-insensitive).
const Regex& SCAFFOLD_KEEP_RE();
// Questions about a current or latest state (case-insensitive).
const Regex& CURRENT_STATE_RE();
// Budget multiplier of the deep path of retrieval.
inline constexpr int DEEP_BUDGET_MULT = 2;
// What one query may cost, whatever a client sends. Its words, identifiers, file
// references and time words are read from its first QUERY_READ_CHARS characters, and
// at most QUERY_IDS_MAX distinct identifiers are looked up (a query of up to 2,560
// characters has no more). The models get a head of it that fits their context: the
// embedder's (genclient::kEmbedTextChars), and the reranker's 512 tokens for query and
// memory together.
inline constexpr size_t QUERY_READ_CHARS = 20000;
inline constexpr size_t QUERY_IDS_MAX = 512;
inline constexpr size_t RERANK_QUERY_CHARS = 600;
inline constexpr size_t RERANK_DOC_CHARS = 1200;
// A memory is matched against a query's words by its first MEMORY_MATCH_CHARS
// characters: `remember` takes texts of megabytes, and one of those would otherwise cost
// every first retrieve of its workspace the reading of all its words.
inline constexpr size_t MEMORY_MATCH_CHARS = 20000;
// The head of a question that goes into a prompt asking the extractor for follow-up
// queries (its context per slot is 5,120 tokens, the memories listed take up to 2,400).
inline constexpr size_t DEEP_QUESTION_CHARS = 2000;
// The reader model's context in tokens. A question is asked, and retrieved for, by its
// head of ASK_QUESTION_CHARS characters; its prompt is cut to what the context holds
// beside the answer, counting a token a character at most.
inline constexpr size_t READER_CTX_TOKENS = 32768;
inline constexpr size_t ASK_QUESTION_CHARS = 8000;
// File names with a code or configuration extension inside a query (case-sensitive).
const Regex& QUERY_FILE_RE();
// The 99 words dropped from query terms.
const std::unordered_set<std::string>& LEX_STOP();
// Causal questions: which step caused or fixed something, root cause (case-insensitive).
const Regex& CAUSAL_Q_RE();

// ---- Consolidation and extraction -----------------------------------------------------

inline constexpr int CONSOLIDATE_INTERVAL_SEC = 1800;
inline constexpr int CONSOLIDATE_FORCE_SEC = 21600;
inline constexpr int EXTRACT_WINDOW_CHARS = 3500;
inline constexpr int EXTRACT_MAX_WINDOWS = 18;
// Curator label written into the provenance of extracted memories.
inline constexpr std::string_view LOCAL_EXTRACTOR = "qwen3-4b-local";

// Per capture domain: extraction prompt, half-lives and type priors.
struct DomainProfile {
  const std::string* prompt;
  const std::array<scoring::NamedValue, 4>* half_life;
  const std::array<scoring::NamedValue, 4>* type_prior;
};
// "dev" and "conversational".
const std::map<std::string, DomainProfile>& DOMAIN_PROFILES();

// Extraction workers per power level, in the order quiet, balanced, fast.
inline constexpr std::array<std::pair<std::string_view, int>, 3> POWER_PAR = {
    {{"quiet", 1}, {"balanced", 2}, {"fast", 4}}};

inline constexpr int EXTRACT_MAX_TOKENS = 1600;
// Default time-out of a completion on the extractor.
inline constexpr double EXTRACT_TIMEOUT_SEC = 90.0;
// Time-out of the reconciliation, outcome feedback, insight and reflection completions.
inline constexpr double REFLECT_TIMEOUT_SEC = 60.0;
// Idle span after which the extractor server is unloaded.
inline constexpr int EXTRACTOR_IDLE_SEC = 120;
// Idle spans per role when the capability gate cannot give them; only "reader" is read.
inline constexpr std::array<std::pair<std::string_view, double>, 3> MODEL_IDLE_SEC = {
    {{"embed", 1800.0}, {"rerank", 900.0}, {"reader", 300.0}}};

// ---- Settings read from the environment -------------------------------------------------

// Reads OSTREL_EXTRACT_PARALLEL now: unset or empty gives 2; a decimal integer with
// optional sign and surrounding blanks gives its value, raised to 1 when below.
// Throws std::invalid_argument naming the variable for anything else; the stored
// value is then unchanged. Calling it again re-reads (for tests).
void load_engine_settings();
// The value of the last successful load (loading now when none happened yet; a failed
// first load gives 2).
int EXTRACT_PARALLEL();

// ---- Module functions -----------------------------------------------------------------

// Seconds of a monotonic clock.
double monotonic();

// Whether ts (normally ISO-8601 text) lies at most LIVE_GAP_SEC before now; a future
// time counts as recent. False for a false-like value or text that is no date.
// now_epoch: the current UTC time in epoch seconds (default: now).
bool live_recent(const Json& ts, std::optional<double> now_epoch = std::nullopt);
// Whether live capture is on for the data root: false when "memory-disabled" exists
// under it or "memory-extraction-mode" reads "off" (trimmed, any case); true on any
// failure.
bool live_capture_on();

// The power level of kind ("backfill" reads memory-backfill-power, any other kind
// memory-power): "quiet", "balanced" or "fast"; "balanced" for anything else.
std::string power_level(std::string_view kind = "memory");
// Extraction workers: EXTRACT_PARALLEL() while OSTREL_EXTRACT_PARALLEL is non-empty,
// else the POWER_PAR entry of power_level(kind).
int power_parallel(std::string_view kind = "memory");
// Slots of the extractor server: the larger worker count of "backfill" and "memory".
int spawn_slots();

}  // namespace ostrel::engine
