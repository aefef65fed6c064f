// Query and entry predicates of the memory server: what kind of question a query asks
// (current state, cause or fix, which files it names) and what kind of note an entry is
// (throw-away scaffold, session summary). Pure functions over text and entries, on the
// patterns of engine/constants.hpp: no I/O, no state; safe for concurrent use.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_fwd.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::engine {

// True when the note is scaffold noise: SCAFFOLD_NOTE_RE matches and SCAFFOLD_KEEP_RE
// does not. A note starting with "session summary" (any case, after blanks) never is.
bool is_scaffold_note(std::string_view text);
// True when CURRENT_STATE_RE matches anywhere in the query.
bool is_current_state_query(std::string_view query);
// True when the entry's subject starts with "session:" (exact case) or its tags hold
// "session-summary". Reads only `subject` and `tags`.
bool is_session_summary_entry(const Json& e);

// The query's intent as the map {temporal: [start, end] or null, state: "current" or
// "historical", causal: bool, files: the file references (at most 6)}, in that order.
Json classify_query_intent(std::string_view query,
                           const std::optional<scoring::DateTime>& now = std::nullopt);

}  // namespace ostrel::engine
