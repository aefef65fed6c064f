// Question cues: content words, named step numbers, and whether a question wants counts.
#include <limits>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

std::set<std::string, std::less<>> build_stop() {
  static constexpr std::string_view kWords =
      "which that this what when where step steps caused cause causes agent understand "
      "understanding understood discover discovered discovery realize realized recognize "
      "learned learn identify identified module method most reasonable next action about "
      "because between based given before after during first exact actually there their "
      "would should could into onto from with were have been the and for was did does how "
      "why who they them being managed handled appear appears appeared output message "
      "trajectory";
  std::set<std::string, std::less<>> out;
  // The text has exactly one space between words, so splitting on single spaces puts no empty word
  // in the set.
  for (std::string& w : text::split(kWords, " ")) out.insert(std::move(w));
  return out;
}

// Only lower-case ASCII is in the class, so terms() lower-cases first. Bytes of multi-byte UTF-8
// characters never belong to the class and therefore break a term.
bool term_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '/';
}

const Regex& agg_query_re() {
  // Examples: "how many tests failed" and "which files changed" match. "what is the bug" does not,
  // because the lookahead refuses which/what followed by is, was, does and similar words.
  static const Regex re(
      R"((?i)\bhow (?:many|often|much)\b|\bnumber of\b|\bcount\b|\bin total\b|\bthe total\b|\baltogether\b|\bfrequen|\blist all\b|\b(?:which|what) (?!was\b|is\b|does\b|has\b|this\b|happens\b|means\b|needs\b|takes\b|goes\b|says\b|comes\b)[a-z]+s\b|\bwhat .{0,40}(?:changes|changed)\b|\ball (?:the |of the )?[a-z]+s\b|\bevery\b|\beach\b|\bthroughout\b|\bhistor(?:y|ies)\b|\bhow did .{0,50}chang|\bbetween steps? \d+ and\b|\b(?:last|first) step\b|\bfirst appear|\bacross the\b)");
  return re;
}

}  // namespace

const std::set<std::string, std::less<>> FS_STOP = build_stop();

std::set<std::string> terms(std::string_view s) {
  // One pass over maximal runs of the term class, which is what a greedy scan of
  // "[a-z0-9_./]{3,}" yields; linear whatever the input.
  std::string low = text::lower(s);
  std::set<std::string> out;
  size_t i = 0;
  // Example: "Fix src/app.py now" gives {"fix", "now", "src/app.py"}. Stop words are not removed
  // here.
  while (i < low.size()) {
    if (!term_char(static_cast<unsigned char>(low[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < low.size() && term_char(static_cast<unsigned char>(low[j]))) ++j;
    if (j - i >= 3) out.emplace(low, i, j - i);
    i = j;
  }
  return out;
}

std::vector<int64_t> step_nums(std::string_view text) {
  // Example: "steps 3, 5 and 7 then step 12" gives 3, 5, 7, 12. "step4" gives nothing, because
  // whitespace must follow the word.
  static const Regex re(R"(\bsteps?\s+((?:[0-9]+\s*(?:,|and|&)\s*)*[0-9]+))", Regex::kIgnoreCase);
  static const Regex digits(R"([0-9]+)");
  std::vector<int64_t> out;
  for (const Match& m : re.finditer(text)) {
    for (const Match& d : digits.finditer(m.group(1))) {
      int64_t v = 0;
      bool fits = true;
      for (char c : d.group()) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) {
          fits = false;
          break;
        }
      }
      if (fits) out.push_back(v);
    }
  }
  return out;
}

std::vector<int64_t> step_nums(const Json& text) {
  // A value that truthy() rejects names no steps. A non-string value is scanned through its py_str
  // text.
  if (!json::truthy(text)) return {};
  if (text.is_string()) return step_nums(std::string_view(text.get_ref<const std::string&>()));
  return step_nums(std::string_view(json::py_str(text)));
}

bool wants_aggregates(std::string_view question) {
  // An empty text is answered without running the pattern.
  if (question.empty()) return false;
  return agg_query_re().test(question);
}

bool wants_aggregates(const Json& question) {
  if (!json::truthy(question)) return false;
  if (question.is_string())
    return wants_aggregates(std::string_view(question.get_ref<const std::string&>()));
  return wants_aggregates(std::string_view(json::py_str(question)));
}

}  // namespace ostrel::eventbook
