// Chat replies by prompt shape. Each shape is recognised by a sentence of its
// instruction (the prompt's first paragraph, after an extraction's dated preamble) and
// answered by simple, deterministic rules over the material that follows it. The
// material may quote any instruction: it never decides the shape.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "core/json.hpp"
#include "core/text.hpp"
#include "stub.hpp"

namespace ostrel::llmstub {

namespace {

// Each mark is searched for only within the instruction paragraph. chat_reply tries them in a
// fixed order, so an instruction holding two marks gets the earlier one's reply.
constexpr std::string_view kFeedbackMark = "A coding agent was shown the numbered MEMORIES below";
constexpr std::string_view kReconcileMark =
    "decide how the NEW fact relates to the EXISTING memory";
constexpr std::string_view kInsightMark = "Derive up to 2 NEW higher-level insights";
constexpr std::string_view kCoreMark = "core memory block";
constexpr std::string_view kDeepMark = "Name up to 3 SHORT follow-up search queries";
constexpr std::string_view kExtractMark = "extract facts worth remembering weeks later";
constexpr std::string_view kConversationalMark = "LONG-LIVED memory about its user";
// An extraction prompt may open with a dated paragraph that starts with this. instruction_part
// skips that paragraph.
constexpr std::string_view kPreambleMark = "The conversation below took place on ";
// Must follow the instruction paragraph immediately; otherwise extraction_reply answers "[]".
constexpr std::string_view kTranscriptHeader = "\n\nTRANSCRIPT:\n";
// Caps the sentence facts of one reply. The session gist is appended beyond the cap, so a reply
// holds at most nine items.
constexpr size_t kMaxFactsPerWindow = 8;

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// substr clamps its length, so a string shorter than the prefix compares unequal rather than
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Text after the first occurrence of mark, up to the next blank line (or the end).
std::string_view section(std::string_view s, std::string_view mark) {
  // Only the first occurrence of mark counts, even if it sits inside quoted material. With no
  // mark, the result is an empty view. Example: section("A: x\ny\n\nz", "A: ") gives "x\ny".
  size_t at = s.find(mark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = s.substr(at + mark.size());
  size_t end = rest.find("\n\n");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// The prompt's instruction: its first paragraph, or the second after the dated
// preamble of an extraction prompt.
std::string_view instruction_part(std::string_view prompt) {
  if (starts_with(prompt, kPreambleMark)) {
    size_t end = prompt.find("\n\n");
    // A preamble with no blank line after it leaves an empty instruction. Then only the
    // QUESTION/ANSWER check or "OK." can apply.
    prompt = end == std::string_view::npos ? std::string_view{} : prompt.substr(end + 2);
  }
  // The result is a view into the caller's prompt, and extraction_reply relies on that to find
  // where the instruction ends.
  return prompt.substr(0, prompt.find("\n\n"));
}

const std::unordered_set<std::string>& filler() {
  // Built once, on first call. These words are dropped from every token comparison below.
  static const std::unordered_set<std::string> kWords = {
      "the",  "and",   "not",   "with",  "from", "for",    "are",    "was",   "has",
      "have", "this",  "that",  "its",   "his",  "her",    "their",  "our",   "your",
      "only", "into",  "over",  "when",  "will", "can",    "should", "never", "always",
      "uses", "use",   "which", "takes", "does", "during", "daily",  "you",   "they",
      "them", "then",  "than",  "there", "what", "about",  "just",   "also",  "been",
      "were", "would", "could", "some",  "all",  "any",    "more",   "most",  "very"};
  return kWords;
}

// Words that carry content: longer than two letters or all digits, not filler.
std::vector<std::string> content_tokens(std::string_view s) {
  std::vector<std::string> out;
  for (std::string& w : words(s)) {
    // Example: "we use go 1 port" keeps "1" (all digits) and "port". "use" is filler, and "we" and
    // "go" are too short.
    bool digits = std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    if ((w.size() > 2 || digits) && !filler().count(w)) out.push_back(std::move(w));
  }
  return out;
}

std::set<std::string> token_set(std::string_view s) {
  std::vector<std::string> t = content_tokens(s);
  // Duplicates collapse here. With sets on both sides, shared_count gives the size of the
  // intersection.
  return {t.begin(), t.end()};
}

size_t shared_count(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t n = 0;
  for (const std::string& w : a) n += b.count(w);
  return n;
}

// Used for duplicate and sameness checks, so two texts match when they give the same words.
std::string norm(std::string_view s) { return text::join(words(s), " "); }

// "- text" list lines of a block, without the marker.
std::vector<std::string> bullet_lines(std::string_view block) {
  std::vector<std::string> out;
  for (const std::string& line : text::splitlines(block)) {
    std::string_view l = text::strip(line);
    // Only lines that start with "- " after stripping count; "* " bullets and prose are skipped.
    if (starts_with(l, "- ")) out.emplace_back(text::strip(l.substr(2)));
  }
  return out;
}

// Sentences of one line: cut after ".", "!" or "?" followed by a blank.
std::vector<std::string> sentences(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A stop counts only before a blank or at the end of the line, so "3.5" and "a.txt" do not
    // split. Example: "Use v2. Done!" gives "Use v2." and "Done!".
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == line.size() || line[i + 1] == ' ')) {
      std::string_view s = text::strip(line.substr(start, i + 1 - start));
      if (!s.empty()) out.emplace_back(s);
      start = i + 1;
    }
  }
  // Text after the last stop is kept as a sentence without end punctuation.
  std::string_view tail = text::strip(line.substr(std::min(start, line.size())));
  if (!tail.empty()) out.emplace_back(tail);
  return out;
}

// The number of a listed item ("3" of "3. NEW: ..."): one to six digits.
std::optional<int> item_number(std::string_view s) {
  // Six digits at most keeps n within 999999, well inside int. A sign or any other character
  // yields nullopt.
  if (s.empty() || s.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Matches whole words only, not substrings.
bool has_word(const std::vector<std::string>& ws, std::initializer_list<std::string_view> any) {
  for (const std::string& w : ws) {
    for (std::string_view a : any) {
      if (w == a) return true;
    }
  }
  return false;
}

// ---- Extraction -------------------------------------------------------------------

struct Line {
  std::string speaker;
  std::string body;
};

// Drops the speaker label and the task and step markers the caller adds to windows.
Line parse_line(std::string_view raw) {
  // A line without a label counts as the user's.
  Line out{"user", ""};
  std::string_view l = text::strip(raw);
  // "[task]" is removed once; any number of leading "[step...]" tags are removed after it. An
  // unclosed "[step" stops the loop and stays in the body.
  if (starts_with(l, "[task]")) l = text::strip(l.substr(6));
  while (starts_with(l, "[step")) {
    size_t close = l.find(']');
    if (close == std::string_view::npos) break;
    l = text::strip(l.substr(close + 1));
  }
  // Labels are matched case-insensitively against the first 12 characters, enough for
  // "assistant:". "human:" maps to user.
  std::string lower = text::ascii_lower(l.substr(0, 12));
  for (std::string_view label : {"user:", "assistant:", "human:"}) {
    if (starts_with(lower, label)) {
      out.speaker = label == "assistant:" ? "assistant" : "user";
      l = text::strip(l.substr(label.size()));
      break;
    }
  }
  out.body = std::string(l);
  return out;
}

// A transcript record of an agent host ({"type": ..., "message": {"content": ...}}):
// its speaker and the text of its message, content given as a string or as text parts.
// nullopt for anything else (tool calls and results carry no text part).
std::optional<Line> record_line(std::string_view raw) {
  // Text parts are joined with single spaces, and other parts are ignored. Any record type but
  // "assistant" counts as the user's.
  std::optional<Json> rec = json::loads(raw);
  if (!rec || !rec->is_object()) return std::nullopt;
  const Json* msg = json::find(*rec, "message");
  const Json* content = msg && msg->is_object() ? json::find(*msg, "content") : nullptr;
  if (!content) return std::nullopt;
  std::string body;
  if (content->is_string()) body = content->get<std::string>();
  if (content->is_array()) {
    for (const Json& part : *content) {
      if (part.is_object() && json::get_str(part, "type") == "text") {
        if (!body.empty()) body += ' ';
        body += json::get_str(part, "text");
      }
    }
  }
  body = std::string(text::strip(body));
  // On nullopt the caller keeps the raw line. That line starts with '{', so extraction skips it.
  if (body.empty()) return std::nullopt;
  return Line{json::get_str(*rec, "type") == "assistant" ? "assistant" : "user", std::move(body)};
}

const std::map<std::string, std::string>& third_person() {
  // "always", "never" and "don't" also appear, so restate treats them like the verbs it
  // conjugates.
  static const std::map<std::string, std::string> kVerbs = {
      {"use", "uses"},           {"live", "lives"},  {"work", "works"},
      {"prefer", "prefers"},     {"like", "likes"},  {"love", "loves"},
      {"hate", "hates"},         {"have", "has"},    {"want", "wants"},
      {"need", "needs"},         {"go", "goes"},     {"play", "plays"},
      {"own", "owns"},           {"run", "runs"},    {"deploy", "deploys"},
      {"build", "builds"},       {"keep", "keeps"},  {"store", "stores"},
      {"practice", "practices"}, {"do", "does"},     {"avoid", "avoids"},
      {"always", "always"},      {"never", "never"}, {"don't", "doesn't"}};
  return kVerbs;
}

// First-person openings become a stated subject, so a fact reads on its own.
std::string restate(std::string_view s, bool conversational) {
  struct Rewrite {
    std::string_view from;
    std::string_view dev;
    std::string_view conv;
  };
  // Tried in order, so "we've " and "we're " match before "we ". dev names the team and conv names
  // the user, except that "i" forms always name the user.
  static const Rewrite kRewrites[] = {
      {"we've ", "The team has ", "The user has "},
      {"we're ", "The team is ", "The user is "},
      {"we ", "The team ", "The user "},
      {"let's ", "The team will ", "The user will "},
      {"i've ", "The user has ", "The user has "},
      {"i'm ", "The user is ", "The user is "},
      {"i ", "The user ", "The user "},
      {"my ", "The user's ", "The user's "},
      {"our ", "The team's ", "The user's "},
  };
  for (std::string_view fill : {"so ", "ok ", "okay ", "well ", "also ", "btw ", "fyi ",
                                "note that ", "remember that ", "please remember that "}) {
    if (text::ascii_lower(s.substr(0, fill.size())) == fill)
      s = text::lstrip(s.substr(fill.size()));
  }
  std::string lower = text::ascii_lower(s.substr(0, 16));
  for (const Rewrite& r : kRewrites) {
    if (starts_with(lower, r.from)) {
      std::string_view rest = s.substr(r.from.size());
      std::string out(conversational ? r.conv : r.dev);
      // Only bare "we" and "i" conjugate the next word, and only when it is in third_person().
      // Example: "we deploy nightly" becomes "The team deploys nightly".
      if (r.from == "we " || r.from == "i ") {
        // "we use" becomes "The team uses": the verb follows its new subject.
        size_t end = rest.find(' ');
        std::string verb = text::ascii_lower(rest.substr(0, end));
        if (auto it = third_person().find(verb); it != third_person().end()) {
          // With no space left, end is npos and the min keeps the substr in range. Example: "i
          // run" becomes "The user runs".
          return out + it->second + std::string(rest.substr(std::min(end, rest.size())));
        }
      }
      return out + std::string(rest);
    }
  }
  std::string out(s);
  // No rewrite applied, so only the first letter is raised.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool is_durable(const std::vector<std::string>& ws, std::string_view sentence) {
  if (has_word(ws,
               {"decided", "decision", "use",     "uses",     "using",    "prefer",     "prefers",
                "always",  "never",    "must",    "avoid",    "remember", "convention", "lives",
                "located", "port",     "version", "deadline", "requires", "because",    "failed",
                "fails",   "broke",    "breaks",  "deploy",   "deploys",  "build",      "config",
                "like",    "likes",    "love",    "loves",    "hate",     "hates",      "allergic",
                "work",    "works",    "live",    "moved",    "born",     "favorite",   "favourite",
                "planning"})) {
    return true;
  }
  // A sentence without a listed word still counts if it has a digit or '/'. Example: "Builds sit
  // under out/bin" passes through the '/'.
  return std::any_of(sentence.begin(), sentence.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '/'; });
}

std::string extraction_reply(std::string_view prompt, std::string_view instruction) {
  const bool conversational = contains(instruction, kConversationalMark);
  // The window follows the instruction; it may itself hold a "TRANSCRIPT:" line.
  const size_t after = static_cast<size_t>(instruction.data() - prompt.data()) + instruction.size();
  if (prompt.substr(after, kTranscriptHeader.size()) != kTranscriptHeader) return "[]";
  std::string_view window = prompt.substr(after + kTranscriptHeader.size());

  Json facts = Json::array();
  std::set<std::string> seen;
  std::map<std::string, int> topic_counts;
  for (const std::string& raw : text::splitlines(window)) {
    Line line = parse_line(raw);
    if (line.body.empty()) continue;
    if (line.body[0] == '{') {
      // A JSON record is replaced by its speaker and text. A record that does not parse, or has no
      // text, keeps its '{' and is skipped just below.
      if (std::optional<Line> rec = record_line(line.body)) line = std::move(*rec);
    }
    char first = line.body[0];
    if (first == '{' || first == '[' || first == '<' || first == '$' ||
        starts_with(line.body, "```")) {
      continue;  // markup, code or raw records: nothing to remember
    }
    for (const std::string& w : content_tokens(line.body)) {
      // Counted once per occurrence on each line, across the whole window. Counting continues
      // after the fact cap is reached, so the gist covers every line.
      if (w.size() > 3) topic_counts[w]++;
    }
    for (const std::string& s : sentences(line.body)) {
      std::vector<std::string> ws = words(s);
      // Only sentences of 4 to 40 words that are not questions are considered.
      if (ws.size() < 4 || ws.size() > 40 || s.back() == '?') continue;
      if (!is_durable(ws, s) || facts.size() >= kMaxFactsPerWindow) continue;
      std::string fact = restate(s, conversational);
      // When restating left a one-sentence line reading the same, a prefix marks it as a stated
      // fact.
      if (norm(fact) == norm(line.body))
        fact = (conversational ? "About the user: " : "Project fact: ") + fact;
      // Duplicates are detected across the whole window, by normalized text.
      if (!seen.insert(norm(fact)).second) continue;
      const bool avoid = has_word(ws, {"never", "avoid", "don", "failed", "fails", "broke"}) ||
                         contains(text::ascii_lower(s), "do not");
      Json item = Json::object();
      item["text"] = fact;
      // Avoid sentences are procedural with salience 0.9. Example: "We must never use python2
      // here" matches "never", so it gets polarity "avoid" and the tag "dead-end". Decision words
      // give 0.8; anything else gives 0.6.
      item["type"] = avoid || has_word(ws, {"prefer", "prefers", "always", "convention", "should"})
                         ? "procedural"
                         : "semantic";
      item["salience"] = avoid                                                     ? 0.9
                         : has_word(ws, {"decided", "decision", "must", "always"}) ? 0.8
                                                                                   : 0.6;
      item["speaker"] = line.speaker;
      if (avoid) item["polarity"] = "avoid";
      item["subject"] = "";
      item["tags"] = avoid ? Json::array({"dead-end"}) : Json::array();
      item["relations"] = Json::array();
      facts.push_back(std::move(item));
    }
  }
  // The gist is added whenever any line gave a word of four or more letters, even when no fact was
  // kept.
  if (!topic_counts.empty()) {
    std::vector<std::pair<std::string, int>> topics(topic_counts.begin(), topic_counts.end());
    // Sorting is stable over the map's alphabetical order, so ties stay alphabetical. Example:
    // {deploy:5, build:3, port:3} gives "covered deploy, build, port".
    std::stable_sort(topics.begin(), topics.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> top;
    for (size_t i = 0; i < topics.size() && i < 3; ++i) top.push_back(topics[i].first);
    Json gist = Json::object();
    gist["text"] = "Session summary: covered " + text::join(top, ", ");
    gist["type"] = "episodic";
    gist["salience"] = 0.4;
    gist["subject"] = "session-gist";
    gist["tags"] = Json::array({"session-summary"});
    facts.push_back(std::move(gist));
  }
  return json::dumps(facts);
}

// ---- Reconciliation ----------------------------------------------------------------

std::string reconcile_reply(std::string_view prompt) {
  Json verdicts = Json::array();
  std::vector<std::string> lines = text::splitlines(prompt);
  // Each line "N. NEW: ..." is paired with the line after it, which must start with "   EXISTING:
  // ". The offsets 7 and 13 are those two labels' lengths.
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    std::string_view l = lines[k];
    size_t dot = l.find(". NEW: ");
    if (dot == std::string_view::npos || dot == 0) continue;
    std::optional<int> num = item_number(l.substr(0, dot));
    if (!num) continue;
    std::string_view next = lines[k + 1];
    if (!starts_with(next, "   EXISTING: ")) continue;
    std::set<std::string> fresh = token_set(l.substr(dot + 7));
    std::set<std::string> old = token_set(next.substr(13));
    const size_t shared = shared_count(fresh, old);
    const size_t uni = fresh.size() + old.size() - shared;
    std::string op = "separate";
    // confirm means every new token is already present. update means the shared tokens are at
    // least half the union. Example: NEW {port, 8443, api} and EXISTING {port, 8443}: shared 2,
    // union 3, 4 >= 3, so update. An empty NEW set is always separate.
    if (!fresh.empty() && shared == fresh.size()) {
      op = "confirm";  // nothing new
    } else if (uni && shared * 2 >= uni) {
      op = "update";
    }
    verdicts.push_back(Json{{"i", *num}, {"op", op}});
  }
  return json::dumps(verdicts);
}

// ---- Insight synthesis ---------------------------------------------------------------

std::string insight_reply(std::string_view prompt) {
  std::vector<std::string> recent = bullet_lines(section(prompt, "RECENT MEMORIES:\n"));
  std::string existing = text::ascii_lower(section(prompt, "EXISTING FACTS:\n"));
  std::map<std::string, int> counts;
  for (const std::string& m : recent) {
    // token_set counts each word once per memory, so n is the number of memories that mention it.
    for (const std::string& w : token_set(m)) {
      if (w.size() > 3) counts[w]++;
    }
  }
  std::string best;
  int best_n = 0;
  for (const auto& [w, n] : counts) {
    // A word needs at least three memories and must not appear anywhere in the lowercased existing
    // facts, even as part of a longer word. With strict >, the alphabetically first wins a tie. At
    // most one insight is returned.
    if (n > best_n && n >= 3 && !contains(existing, w)) {
      best = w;
      best_n = n;
    }
  }
  if (best.empty()) return "[]";
  Json item = Json::object();
  item["text"] = "Recent work keeps returning to " + best + " (" + std::to_string(best_n) +
                 " related memories).";
  item["tags"] = Json::array({"pattern", best});
  return json::dumps(Json::array({item}));
}

// ---- Core memory rewrite ----------------------------------------------------------------

std::string core_reply(std::string_view prompt) {
  std::string out = "# Core memory\n";
  size_t at = prompt.find("FACTS:\n");
  std::vector<std::string> facts =
      at == std::string_view::npos ? std::vector<std::string>{} : bullet_lines(prompt.substr(at));
  size_t kept = 0;
  for (const std::string& f : facts) {
    // The 3 covers "- " and the newline. The loop stops at the first fact that would pass 1100
    // characters, without trying shorter ones after it, and also stops after 12 facts.
    if (kept == 12 || out.size() + f.size() + 3 > 1100) break;
    out += "- " + f + "\n";
    ++kept;
  }
  if (!kept) out += "- No durable facts recorded yet.\n";
  return out;
}

// ---- Deep recall ---------------------------------------------------------------------------

std::string deep_reply(std::string_view prompt) {
  std::string question = text::ascii_lower(section(prompt, "\n\nQuestion: "));
  std::vector<std::string> found = bullet_lines(section(prompt, "Memories found:\n"));
  std::vector<std::string> queries;
  for (const std::string& m : found) {
    std::vector<std::string> toks = text::split(m);
    // The first token of each memory is skipped, and at most two queries are made in all. Example:
    // "Builds run through Ledger from src/app." gives "Ledger details" and "src/app details".
    for (size_t i = 1; i < toks.size() && queries.size() < 2; ++i) {
      std::string t(text::strip(toks[i], ".,;:!?()\"'"));
      if (t.size() < 4) continue;
      bool named = t[0] >= 'A' && t[0] <= 'Z';
      bool ident = t.find_first_of("_/.-") != std::string::npos;
      if (!named && !ident) continue;
      // A term already found in the question, even inside a longer word, is not searched again.
      if (contains(question, text::ascii_lower(t))) continue;
      std::string q = t + " details";
      if (std::find(queries.begin(), queries.end(), q) == queries.end()) queries.push_back(q);
    }
  }
  return queries.empty() ? "NONE" : text::join(queries, "\n");
}

// ---- Outcome feedback ----------------------------------------------------------------------

std::string feedback_reply(std::string_view prompt) {
  std::string_view memories = section(prompt, "MEMORIES:\n");
  size_t at = prompt.find("\n\nTRANSCRIPT:\n");
  // 14 is the length of the transcript header. Without that header, nothing is said, so memories
  // can only be unrelated.
  std::string_view transcript = at == std::string_view::npos ? "" : prompt.substr(at + 14);
  std::set<std::string> said = token_set(transcript);
  std::vector<std::string> said_sentences;
  for (const std::string& line : text::splitlines(transcript)) {
    for (std::string& s : sentences(parse_line(line).body)) said_sentences.push_back(std::move(s));
  }
  Json verdicts = Json::array();
  for (const std::string& line : text::splitlines(memories)) {
    size_t dot = line.find(". ");
    if (dot == std::string::npos || dot == 0) continue;
    std::optional<int> num = item_number(std::string_view(line).substr(0, dot));
    if (!num) continue;
    std::set<std::string> mem = token_set(line.substr(dot + 2));
    Json v = Json::object();
    v["i"] = *num;
    v["v"] = "unrelated";
    for (const std::string& s : said_sentences) {
      std::string lower = text::ascii_lower(s);
      bool correction = contains(lower, "actually") || contains(lower, "no longer") ||
                        contains(lower, "instead") || contains(lower, "changed to") ||
                        contains(lower, "moved to") || contains(lower, "not anymore");
      size_t shared = shared_count(mem, token_set(s));
      // The first transcript sentence that carries a correction cue and shares at least two
      // tokens, and at least half the memory's tokens, contradicts the memory. Its restated text
      // is the fix.
      if (correction && shared >= 2 && shared * 2 >= mem.size() && s.size() > 11) {
        std::string_view fix = s;
        if (text::ascii_lower(fix.substr(0, 9)) == "actually,") fix = text::lstrip(fix.substr(9));
        v["v"] = "contradicted";
        v["fix"] = restate(fix, false);
        v["evidence"] = s;
        break;
      }
    }
    // Otherwise the memory is confirmed when at least 60% of its tokens appear anywhere in the
    // transcript. Example: 2 of {port, 8443, api} gives 10 >= 9.
    if (v["v"] == "unrelated" && mem.size() >= 2 && shared_count(mem, said) * 5 >= mem.size() * 3) {
      v["v"] = "confirmed";
    }
    verdicts.push_back(std::move(v));
  }
  return json::dumps(verdicts);
}

// ---- Question answering --------------------------------------------------------------------

std::string answer_reply(std::string_view prompt) {
  // chat_reply calls this only when "\n\nQUESTION: " is present, so q_at is found. The context
  // runs from the first blank line up to the last question marker.
  size_t q_at = prompt.rfind("\n\nQUESTION: ");
  size_t ctx_at = prompt.find("\n\n");
  std::string_view context =
      ctx_at < q_at ? prompt.substr(ctx_at + 2, q_at - ctx_at - 2) : std::string_view{};
  std::string_view question = section(prompt.substr(q_at), "QUESTION: ");
  std::set<std::string> q = token_set(question);
  std::string best;
  size_t best_n = 0;
  for (const std::string& line : text::splitlines(context)) {
    std::string_view l = text::strip(line);
    if (starts_with(l, "- ") || starts_with(l, "* ")) l = text::strip(l.substr(2));
    if (l.empty() || starts_with(l, "#")) continue;
    size_t n = shared_count(q, token_set(l));
    // A line must share at least one token with the question. With strict >, the earliest line
    // wins a tie.
    if (n > best_n) {
      best = std::string(l);
      best_n = n;
    }
  }
  return best.empty() ? "The recorded context does not answer this question." : best;
}

}  // namespace

std::string chat_reply(std::string_view prompt) {
  const std::string_view instruction = instruction_part(prompt);
  // Marks are tried in this order; extraction comes last.
  if (contains(instruction, kFeedbackMark)) return feedback_reply(prompt);
  if (contains(instruction, kReconcileMark)) return reconcile_reply(prompt);
  if (contains(instruction, kInsightMark)) return insight_reply(prompt);
  if (contains(instruction, kCoreMark)) return core_reply(prompt);
  if (contains(instruction, kDeepMark)) return deep_reply(prompt);
  if (contains(instruction, kExtractMark)) return extraction_reply(prompt, instruction);
  std::string_view trimmed = text::rstrip(prompt);
  // The answer shape needs a question marker anywhere and "ANSWER:" at the very end, ignoring
  // trailing whitespace. Any other prompt gets "OK.".
  if (contains(prompt, "\n\nQUESTION: ") && trimmed.size() >= 7 &&
      trimmed.substr(trimmed.size() - 7) == "ANSWER:") {
    return answer_reply(prompt);
  }
  return "OK.";
}

}  // namespace ostrel::llmstub
