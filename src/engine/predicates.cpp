#include "engine/predicates.hpp"

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace ostrel::recalld {

const Regex& scaffold_note_re() {
  static const Regex re(
      R"(\bdebug(?:ging)?\s+script\b|\bdebug\s+print(?:\s+statement)?\b|\breproduction\s+script\b|)"
      R"(\brepro\s+script\b|(?:^|\s)(?:the|a|this)\s+(?:temporary|throwaway|test)\s+(?:script|file)\b|)"
      R"(SYNTAX_ERROR_TO_TEST|/(?:tmp|temp)/|\b(?:debug_\w+|reproduce\w*|test_reproduction\w*|)"
      R"(test_fix\w*|final_test\w*|bug_repro\w*|minimal_repro\w*)\.(?:py|js|ts|sh|rb)\b)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& scaffold_keep_re() {
  static const Regex re(R"(\broot cause\b|\bthe fix\b|\bfixed by\b|\bthe bug (?:is|was)\b)",
                        Regex::kIgnoreCase);
  return re;
}

const Regex& current_state_re() {
  static const Regex re(
      R"(\bcurrent (?:state|value|version|status|contents?)\b|\bstate of the\b|)"
      R"(\blast step (?:when|where)\b|\blatest (?:state|value|version|change)\b|)"
      R"(\bmost recent(?:ly)?\b|\bas of (?:step|now|today)\b|\bup to (?:step|that point|now)\b|)"
      R"(\bwhat (?:is|was) .{0,40}\bnow\b|\bhidden state\b|\bstill (?:present|there|failing|broken)\b)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& causal_q_re() {
  static const Regex re(
      R"(\b(?:which|what)\b.{0,30}\b(?:step|edit|change|action|commit)\b.{0,40})"
      R"(\b(?:caus|led\s+to|resolv|fix(?:ed|es|ing)?|trigger|introduc|result(?:ed)?\s+in|broke|solv|address)|)"
      R"(\bwhat\s+(?:fix|fixed|resolved|caused|broke|solved)\b|\broot\s+cause\b)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& query_file_re() {
  static const Regex re(
      R"([\w./-]*[\w-]+\.(?:py|ts|tsx|js|jsx|json|sql|cfg|toml|yaml|yml|sh|rb|go|rs)\b)");
  return re;
}

bool is_scaffold_note(std::string_view text) {
  if (text::lower(text::strip(text)).starts_with("session summary")) return false;
  return scaffold_note_re().test(text) && !scaffold_keep_re().test(text);
}

bool is_current_state_query(std::string_view query) { return current_state_re().test(query); }

bool is_session_summary_entry(const Json& e) {
  if (const Json* subject = json::find(e, "subject"); subject && json::truthy(*subject)) {
    if (json::py_str(*subject).starts_with("session:")) return true;
  }
  const Json* tags = json::find(e, "tags");
  if (!tags) return false;
  // Python's `in` on a text tests for a substring.
  if (tags->is_string())
    return text::contains(tags->get_ref<const std::string&>(), "session-summary");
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
  out["causal"] = causal_q_re().test(query);
  Json files = Json::array();
  for (std::string& f : scoring::extract_file_refs(query)) files.push_back(std::move(f));
  out["files"] = std::move(files);
  return out;
}

}  // namespace ostrel::recalld
