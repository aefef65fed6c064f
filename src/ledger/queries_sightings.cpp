// First sightings: the earliest steps that show a question's telling terms.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

constexpr int64_t kSightingWindow = 4000;

struct Row {
  const Json* event;
  int64_t key;         // step sort key
  std::string text;    // searchable text, lower-cased
  std::string output;  // lower-cased tool output of runs, else ""
};

std::string event_text(const EventFields& f) {
  std::string t;
  std::string scratch;
  bool first = true;
  for (const Json* v : {f.cmd, f.path, f.symbol, f.new_, f.old, f.result}) {
    if (!first) t += ' ';
    t += text_of(v, &scratch);
    first = false;
  }
  return text::lower(t);
}

std::string event_output(const EventFields& f) {
  if (!is_text(f.ev, "command") && !is_text(f.ev, "test_run") && !is_text(f.ev, "tool")) return {};
  std::string scratch;
  return text::lower(text_of(f.result, &scratch));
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
    if (is_text(json::find(*e, "tool"), "think")) continue;
    rows.push_back(Row{e, step_key(*e), {}, {}});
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
    const EventFields f = event_fields(*r.event);
    r.text = event_text(f);
    r.output = event_output(f);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.key < b.key; });

  // One pass over each text finds every term in it, however long the question: the
  // distinct term strings go into one matcher.
  std::vector<std::string> patterns;
  patterns.reserve(phrases.size() + words.size());  // keeps the views in id_of valid
  std::unordered_map<std::string_view, uint32_t> id_of;
  std::vector<uint32_t> phrase_ids, word_ids;
  auto intern = [&](const std::string& t) {
    auto it = id_of.find(t);
    if (it != id_of.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(patterns.size());
    id_of.emplace(patterns.emplace_back(t), id);
    return id;
  };
  for (const std::string& p : phrases) phrase_ids.push_back(intern(p));
  for (const std::string& w : words) word_ids.push_back(intern(w));
  const TermMatcher matcher(patterns);
  TermMatcher::Seen seen;
  std::vector<size_t> holders(patterns.size(), 0);
  std::vector<const Json*> first(patterns.size(), nullptr), first_output(patterns.size(), nullptr);
  std::vector<uint32_t> hits;   // ids found in each row's text, row after row
  std::vector<size_t> row_end;  // end of each row's ids in hits
  std::vector<uint32_t> found;
  for (const Row& r : rows) {
    matcher.find_all(r.text, &seen, &hits);
    for (size_t i = row_end.empty() ? 0 : row_end.back(); i < hits.size(); ++i) {
      ++holders[hits[i]];
      if (!first[hits[i]]) first[hits[i]] = r.event;
    }
    row_end.push_back(hits.size());
    if (!r.output.empty()) {
      found.clear();
      matcher.find_all(r.output, &seen, &found);
      for (uint32_t id : found)
        if (!first_output[id]) first_output[id] = r.event;
    }
  }

  std::vector<std::pair<size_t, uint32_t>> freq;  // (events holding it, word id)
  for (uint32_t id : word_ids)
    if (holders[id] > 0) freq.emplace_back(holders[id], id);
  // Words come in code-point order; equal frequencies keep it.
  std::stable_sort(freq.begin(), freq.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<uint32_t> chosen;
  for (uint32_t id : phrase_ids)
    if (holders[id] > 0) chosen.push_back(id);
  const int64_t n_phrases = static_cast<int64_t>(chosen.size());
  const size_t word_room = k > n_phrases ? static_cast<size_t>(k - n_phrases) : 0;
  for (size_t i = 0; i < freq.size() && i < word_room; ++i) chosen.push_back(freq[i].second);

  // Every chosen term has a first event: only terms some text holds were chosen.
  for (uint32_t id : chosen)
    out.sightings.push_back(TermSighting{patterns[id], first[id], first_output[id]});
  std::stable_sort(out.sightings.begin(), out.sightings.end(),
                   [](const TermSighting& a, const TermSighting& b) {
                     return step_key(*a.first) < step_key(*b.first);
                   });

  // Each entry of the term list counts once, so a term listed twice counts twice.
  const size_t n_terms = chosen.size();
  const size_t need = n_terms < 2 ? 1 : std::max<size_t>(2, (n_terms + 1) / 2);
  std::vector<size_t> weight(patterns.size(), 0);
  for (uint32_t id : chosen) ++weight[id];
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t held = 0;
    for (size_t i = r == 0 ? 0 : row_end[r - 1]; i < row_end[r]; ++i) held += weight[hits[i]];
    if (held >= need) {
      out.together = rows[r].event;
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
