/*
 * Decides, from the engine's regex patterns, whether a note is scaffold noise or a session summary
 * and what a query asks, and builds a query's intent map from the time window and file references
 * that scoring extracts. Each function reads only its arguments.
 */
#include "engine/predicates.hpp"

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"

namespace ostrel::engine {

bool is_scaffold_note(std::string_view text) {
  // Only this check sees the stripped, lowered text; both patterns below test the raw note.
  if (text::lower(text::strip(text)).starts_with("session summary")) return false;
  return SCAFFOLD_NOTE_RE().test(text) && !SCAFFOLD_KEEP_RE().test(text);
}

bool is_current_state_query(std::string_view query) { return CURRENT_STATE_RE().test(query); }

bool is_session_summary_entry(const Json& e) {
  if (const Json* subject = json::find(e, "subject"); subject && json::truthy(*subject)) {
    if (json::py_str(*subject).starts_with("session:")) return true;
  }
  const Json* tags = json::find(e, "tags");
  if (!tags) return false;
  // Python's `in` on a text tests for a substring.
  if (tags->is_string())
    return text::contains(tags->get_ref<const std::string&>(), "session-summary");
  // In an array only a string element exactly equal to "session-summary" counts; a tags value of
  // any other kind gives false.
  if (!tags->is_array()) return false;
  for (const Json& t : *tags) {
    if (t.is_string() && t.get_ref<const std::string&>() == "session-summary") return true;
  }
  return false;
}

Json classify_query_intent(std::string_view query, const std::optional<scoring::DateTime>& now) {
  Json out = Json::object();
  auto win = scoring::parse_time_window(query, now);
  out["temporal"] = win ? Json::array({win->start, win->end}) : Json(nullptr);
  out["state"] = is_current_state_query(query) ? "current" : "historical";
  out["causal"] = CAUSAL_Q_RE().test(query);
  Json files = Json::array();
  for (std::string& f : scoring::extract_file_refs(query)) files.push_back(std::move(f));
  out["files"] = std::move(files);
  return out;
}

}  // namespace ostrel::engine
