// Parsing of the models' JSON-array replies and the example guard.
#include <algorithm>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "prompts/wording.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::wording {
namespace {

// A key whose closing quote is missing before its colon. It also matches inside string
// values ("Note: ..."), which then fail to decode: such replies are dropped, not guessed.
const Regex& unclosed_key_re() {
  static const Regex re(R"re("([A-Za-z_][A-Za-z0-9_]*)\s*:)re");
  return re;
}

const Regex& trailing_comma_re() {
  static const Regex re(R"re(,\s*([\]}]))re");
  return re;
}

// A rule illustration copied with its placeholder ("takes N minutes").
const Regex& placeholder_re() {
  static const Regex re(R"re(\b[nx] (minutes|minute|hours|hour|days|dollars|euros)\b)re");
  return re;
}

std::optional<Json> decode_array(std::string_view s) {
  std::optional<Json> v = json::loads(s);
  if (!v || !v->is_array()) return std::nullopt;
  return v;
}

bool is_stopword(std::string_view w) {
  return std::find(GUARD_STOPWORDS.begin(), GUARD_STOPWORDS.end(), w) != GUARD_STOPWORDS.end();
}

bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// content_tokens of a text already normalised (ASCII words joined by single blanks).
std::set<std::string> tokens_of_norm(std::string_view norm) {
  std::set<std::string> out;
  size_t i = 0;
  while (i < norm.size()) {
    size_t j = norm.find(' ', i);
    if (j == std::string_view::npos) j = norm.size();
    std::string_view w = norm.substr(i, j - i);
    if ((w.size() > 2 || all_digits(w)) && !is_stopword(w)) out.emplace(w);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<Json> repair_json_array(std::string_view frag) {
  std::string fixed = unclosed_key_re().sub(R"("\1":)", frag);
  fixed = trailing_comma_re().sub(R"(\1)", fixed);
  if (auto v = decode_array(fixed)) return v;
  if (auto v = decode_array(fixed + "]")) return v;
  std::string trimmed(text::rstrip(fixed, ","));
  return decode_array(trimmed + "]");
}

Json parse_json_array(std::optional<std::string_view> raw) {
  Json empty = Json::array();
  if (!raw || raw->empty()) return empty;
  std::string_view s = text::strip(*raw);
  size_t open = s.find('[');
  size_t close = s.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return empty;
  }
  std::string_view frag = s.substr(open, close - open + 1);
  std::optional<Json> v = json::loads(frag);
  if (!v) v = repair_json_array(frag);
  if (v && v->is_array()) return std::move(*v);
  return empty;
}

namespace {

bool is_candidate(const Json& item) {
  if (!item.is_object()) return false;
  auto it = item.find("text");
  return it != item.end() && it->is_string() &&
         !text::strip(it->get_ref<const std::string&>()).empty();
}

}  // namespace

bool parse_failed(std::optional<std::string_view> raw) {
  if (!raw) return false;
  std::string_view s = text::strip(*raw);
  if (s.empty() || s.starts_with("[]")) return false;
  // Items without one fact to store are no answer either: [1, 2, 3] or a list of
  // strings taken as "nothing to remember" would cover the turn and lose it.
  const Json items = parse_json_array(raw);
  return std::none_of(items.begin(), items.end(), is_candidate);
}

Json parse_candidates(std::optional<std::string_view> raw) {
  Json out = Json::array();
  for (Json& item : parse_json_array(raw)) {
    if (is_candidate(item)) out.push_back(std::move(item));
  }
  return out;
}

std::set<std::string> content_tokens(std::string_view text) {
  return tokens_of_norm(scoring::norm_text(text));
}

bool example_like(std::string_view text) {
  std::string norm = scoring::norm_text(text);
  if (example_norms().contains(norm)) return true;
  if (placeholder_re().test(norm)) return true;
  std::set<std::string> mine = tokens_of_norm(norm);
  if (mine.empty()) return false;
  for (const std::set<std::string>& ex : example_tokens()) {
    if (ex.size() < 4) continue;
    size_t shared = 0;
    for (const std::string& t : mine) shared += ex.count(t);
    size_t smaller = std::max<size_t>(1, std::min(mine.size(), ex.size()));
    if (static_cast<double>(shared) / static_cast<double>(smaller) >= 0.65) return true;
  }
  return false;
}

}  // namespace ostrel::wording
