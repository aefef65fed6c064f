// Query and entry predicates of the memory server: what kind of question a query asks
// (current state, cause or fix, which files it names) and what kind of note an entry is
// (throw-away scaffold, session summary). Pure functions over text and entries: no I/O,
// no state; safe for concurrent use. The patterns are compiled once.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_fwd.hpp"
#include "scoring/scoring.hpp"

namespace ostrel {
class Regex;
}

namespace ostrel::recalld {

// The salience ceiling that ingestion applies to a scaffold note.
inline constexpr double SCAFFOLD_NOTE_SALIENCE = 0.12;

// Notes about debug or reproduction scripts, debug prints, throw-away files (ignores case).
const Regex& scaffold_note_re();
// A cause or a fix stated in a note (ignores case).
const Regex& scaffold_keep_re();
// Questions about the current or latest state (ignores case).
const Regex& current_state_re();
// Questions about what caused, broke or fixed something (ignores case).
const Regex& causal_q_re();
// A file name or relative path with one of fifteen code or configuration extensions
// (case-sensitive; the whole match is the reference).
const Regex& query_file_re();

// True when the note is scaffold noise: the scaffold pattern matches and the keep pattern
// does not. A note starting with "session summary" (any case, after blanks) never is.
bool is_scaffold_note(std::string_view text);
// True when current_state_re() matches anywhere in the query.
bool is_current_state_query(std::string_view query);
// True when the entry's subject starts with "session:" (exact case) or its tags hold
// "session-summary". Reads only `subject` and `tags`.
bool is_session_summary_entry(const Json& e);

// The query's intent as the map {temporal: [start, end] or null, state: "current" or
// "historical", causal: bool, files: the file references (at most 6)}, in that order.
Json classify_query_intent(std::string_view query,
                           const std::optional<scoring::DateTime>& now = std::nullopt);

}  // namespace ostrel::recalld
