// Prompt texts for the local models, the capture domain, the parsers of the models'
// JSON-array replies and the guard against replies that copy the prompts' examples.
//
// The texts are fixed UTF-8 (em dashes, ellipses and runs of blanks are part of them)
// and are assembled once during static initialisation; do not read them from another
// translation unit's static initialiser. Everything here is immutable or a pure function
// (capture_domain and default_framing read the environment on each call): safe for
// concurrent use, no locks.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace ostrel::wording {

// ---- Capture domain ----------------------------------------------------------------------

// "conversational" when OSTREL_EXTRACT_DOMAIN, trimmed and lower-cased, is exactly that
// word; "dev" otherwise (also when unset or empty). Read anew on every call.
std::string capture_domain();

// ---- Prompt texts ------------------------------------------------------------------------

// One line ending in a line feed: asks for one extra "session-gist" summary item.
extern const std::string SESSION_SUMMARY_RULE;
// Fact extraction from a transcript window, coding work ("dev"): ten lines, the sixth
// being SESSION_SUMMARY_RULE; ends with the example array's "]" and no line feed.
extern const std::string EXTRACTION_PROMPT;
// Fact extraction about one user ("conversational"): nine lines, the fifth being
// SESSION_SUMMARY_RULE; no final line feed.
extern const std::string EXTRACTION_PROMPT_CONVERSATIONAL;
// Reconciliation of numbered NEW/EXISTING pairs into {"i", "op"} verdicts; five lines.
extern const std::string RECONCILE_PROMPT;
// Up to two higher-level insights from recent memories; one line.
extern const std::string INSIGHT_PROMPT;
// Follow-up search queries for deep recall, one per line or NONE; two lines.
extern const std::string DEEP_RECALL_PROMPT;
// Outcome feedback on injected memories into {"i", "v", "fix", "evidence"}; nine lines.
extern const std::string AUTO_FEEDBACK_PROMPT;
// Rewrite of the core memory block as markdown; one line.
extern const std::string CORE_REFLECT_PROMPT;

// The fictional example facts of the extraction prompts: the three "text" values of the
// dev example array, the four of the conversational one, then the two facts each SPLIT
// illustration yields (dev first). Changing an example in a prompt means changing it here.
extern const std::array<std::string_view, 11> EXAMPLE_TEXTS;

// The text that goes before an extraction prompt: the conversation's day (UTC) as
// "Wednesday, May 14, 2025", with the rule to write every time reference as an absolute
// date, ending in two line feeds.
std::string extraction_preamble(double epoch_seconds);

// ---- Reply parsing -------------------------------------------------------------------------
// A reply of nullopt stands for no reply at all. None of these throws on any reply text.

// The JSON array cut from the first "[" to the last "]" of the reply, decoded as is or,
// failing that, through repair_json_array. Always an array (possibly empty); its items may
// be of any JSON type.
Json parse_json_array(std::optional<std::string_view> raw);

// Closes keys that lack their closing quote ("key: -> "key":) and drops trailing commas
// before "]" or "}", then tries the result as is, with "]" appended, and with its final
// commas removed and "]" appended. The first attempt that decodes to an array, or nullopt.
std::optional<Json> repair_json_array(std::string_view frag);

// True when a reply was given but could not be read: not blank, not starting with "[]",
// and not one item that parse_candidates keeps (an array of numbers, of strings or of
// objects without a usable "text" is unreadable too).
bool parse_failed(std::optional<std::string_view> raw);

// The objects of parse_json_array whose "text" is a string that is not blank, in order and
// unchanged. Items of other types, and objects whose "text" is missing, blank or not a
// string, are dropped.
Json parse_candidates(std::optional<std::string_view> raw);

// ---- Example guard -------------------------------------------------------------------------

// Words that never count as content tokens.
inline constexpr std::array<std::string_view, 35> GUARD_STOPWORDS = {
    "the",    "and",  "not",  "with",  "from",  "for",  "are",    "was",    "has",
    "have",   "this", "that", "its",   "his",   "her",  "their",  "our",    "your",
    "onl",    "only", "into", "over",  "when",  "will", "can",    "should", "never",
    "always", "uses", "use",  "which", "takes", "does", "during", "daily"};

// The words of the normalised text (see scoring::norm_text) that are longer than two
// characters or all digits, minus GUARD_STOPWORDS.
std::set<std::string> content_tokens(std::string_view text);

// The normalised EXAMPLE_TEXTS, and their content tokens in EXAMPLE_TEXTS order. Made on
// first use: normalising loads the Unicode tables, which a process start should not pay.
const std::set<std::string>& example_norms();
const std::vector<std::set<std::string>>& example_tokens();

// True when text repeats or paraphrases an example: its normalised form is an example's,
// it holds a placeholder such as "takes N minutes", or its content tokens overlap those of
// an example of at least 4 tokens by 65% or more of the smaller of the two sets.
bool example_like(std::string_view text);

// ---- Question answering --------------------------------------------------------------------

// Framings that tell the reader model what kind of record the excerpts come from.
extern const std::string PROJECT_FRAMING;
extern const std::string TRAJECTORY_FRAMING;
extern const std::string CONVERSATIONAL_FRAMING;
// Two lines joined by one line feed, no final line feed.
extern const std::string ANSWER_RULES;

// CONVERSATIONAL_FRAMING for the conversational capture domain, else PROJECT_FRAMING.
// Never TRAJECTORY_FRAMING.
std::string default_framing();

// framing, "\n\n", context, "\n\nQUESTION: ", question, "\n\n", ANSWER_RULES, "\nANSWER:".
// The three texts are taken exactly as given; an empty framing stays empty.
std::string build_prompt(std::string_view context, std::string_view question,
                         std::string_view framing = PROJECT_FRAMING);

}  // namespace ostrel::wording
