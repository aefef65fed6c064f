// First sightings: the earliest steps that show a question's telling terms.
#include <algorithm>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

constexpr int64_t kSightingWindow = 4000;

struct Row {
  const Json* event;
  std::string text;    // searchable text, lower-cased
  std::string output;  // lower-cased tool output of runs, else ""
};

std::string event_text(const Json& e) {
  std::string t;
  bool first = true;
  for (std::string_view key : {"cmd", "path", "symbol", "new", "old", "result"}) {
    if (!first) t += ' ';
    t += field_text(e, key);
    first = false;
  }
  return text::lower(t);
}

std::string event_output(const Json& e) {
  std::string ev = field_text(e, "ev");
  if (ev != "command" && ev != "test_run" && ev != "tool") return {};
  return text::lower(field_text(e, "result"));
}

std::string ev_text(const Json& e) {
  const Json* ev = json::find(e, "ev");
  return ev ? json::py_str(*ev) : std::string("None");
}

}  // namespace

FirstSeen first_seen(std::string_view mem_dir, std::string_view q, int64_t k) {
  static const Regex phrase_re(R"(['‘’"]([^'‘’"]{4,80})['‘’"])");
  FirstSeen out;
  QueryArgs args;
  args.limit = kSightingWindow;
  args.drop_scaffold = false;
  QueryResult res = query(mem_dir, args);
  out.view = res.view;

  std::vector<Row> rows;
  for (const Json* e : res.events) {
    const Json* tool = json::find(*e, "tool");
    if (tool && tool->is_string() && tool->get_ref<const std::string&>() == "think") continue;
    rows.push_back(Row{e, {}, {}});
  }

  std::vector<std::string> phrases;
  for (const Match& m : phrase_re.finditer(q)) phrases.push_back(text::lower(m.group(1)));
  std::vector<std::string> words;
  for (const std::string& w : terms(q)) {
    if (FS_STOP.count(w)) continue;
    if (w.size() > 4 || w.find('.') != std::string::npos || w.find('_') != std::string::npos)
      words.push_back(w);
  }
  if ((words.empty() && phrases.empty()) || rows.empty()) return out;

  for (Row& r : rows) {
    r.text = event_text(*r.event);
    r.output = event_output(*r.event);
  }
  auto held_by_some = [&rows](const std::string& term) {
    return std::any_of(rows.begin(), rows.end(),
                       [&term](const Row& r) { return r.text.find(term) != std::string::npos; });
  };
  std::vector<std::pair<size_t, std::string>> freq;  // (events holding it, word)
  for (const std::string& w : words) {
    size_t n = 0;
    for (const Row& r : rows) n += r.text.find(w) != std::string::npos;
    if (n > 0) freq.emplace_back(n, w);
  }
  // Equal frequencies keep code-point order of the words.
  std::stable_sort(freq.begin(), freq.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> chosen;
  for (const std::string& p : phrases)
    if (held_by_some(p)) chosen.push_back(p);
  const int64_t n_phrases = static_cast<int64_t>(chosen.size());
  const size_t word_room = k > n_phrases ? static_cast<size_t>(k - n_phrases) : 0;
  for (size_t i = 0; i < freq.size() && i < word_room; ++i) chosen.push_back(freq[i].second);

  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return step_key(*a.event) < step_key(*b.event);
  });

  for (const std::string& term : chosen) {
    TermSighting s{term, nullptr, nullptr};
    for (const Row& r : rows) {
      if (!s.first && r.text.find(term) != std::string::npos) s.first = r.event;
      if (!s.first_output && r.output.find(term) != std::string::npos) s.first_output = r.event;
      if (s.first && s.first_output) break;
    }
    if (s.first) out.sightings.push_back(std::move(s));
  }
  std::stable_sort(out.sightings.begin(), out.sightings.end(),
                   [](const TermSighting& a, const TermSighting& b) {
                     return step_key(*a.first) < step_key(*b.first);
                   });

  const size_t n_terms = chosen.size();
  const size_t need = n_terms < 2 ? 1 : std::max<size_t>(2, (n_terms + 1) / 2);
  for (const Row& r : rows) {
    size_t held = 0;
    for (const std::string& term : chosen) held += r.text.find(term) != std::string::npos;
    if (held >= need) {
      out.together = r.event;
      break;
    }
  }
  return out;
}

std::string render_first_seen(const std::vector<TermSighting>& sightings, const Json* together) {
  if (sightings.empty() && !together) return {};
  std::string out = "## First evidence in the record (earliest step showing each term):";
  for (const TermSighting& s : sightings) {
    const Json& e = *s.first;
    out += "\n· '" + s.term + "' first appears at [step " + step_text(e) + "] " + ev_text(e) +
           ": " + cut(event_subject(e), 100);
    if (s.first_output) {
      const Json* a = json::find(e, "step");
      const Json* b = json::find(*s.first_output, "step");
      static const Json kNull;
      if ((a ? *a : kNull) != (b ? *b : kNull))
        out += " — first OBSERVED in an output at [step " + step_text(*s.first_output) + "]";
    }
  }
  if (together) {
    out += "\n· FIRST event showing these together (the discovery moment): [step " +
           step_text(*together) + "] " + ev_text(*together) + ": " +
           cut(event_subject(*together), 120);
  }
  return out;
}

std::string render_first_seen(const FirstSeen& found) {
  return render_first_seen(found.sightings, found.together);
}

}  // namespace ostrel::eventbook
