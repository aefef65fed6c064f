// First sightings: the earliest steps that show a question's telling terms.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/chain.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

constexpr int64_t kSightingWindow = 4000;

// One row of the window as the sightings search it.
struct SightRow {
  const Json* event = nullptr;  // null for a reasoning turn, which is never searched
  int64_t key = 0;              // step sort key
  std::string text;             // searchable text, lower-cased
  std::string output;           // lower-cased tool output of runs, else ""
};

SightRow sight_row(const RecordRow& r) {
  SightRow out;
  if (r.tool == "think") return out;
  out.event = &r.rec->json();
  out.key = r.step_key;
  bool first = true;
  for (std::string_view v : {r.cmd, r.path, r.symbol, r.new_, r.old, r.result}) {
    if (!first) out.text += ' ';
    out.text += v;
    first = false;
  }
  out.text = text::lower(out.text);
  if (r.ev_string && (r.ev == "command" || r.ev == "test_run" || r.ev == "tool"))
    out.output = text::lower(r.result);
  return out;
}

// The searchable rows of the newest records, from a start row on, kept per table and
// grown with it.
struct SightIndex {
  std::shared_ptr<const RecordTable> table;
  size_t start = 0;                                            // rows of the table before rows[0]
  std::vector<const SightRow*> rows;                           // one per table row from start on
  std::vector<uint32_t> order;                                 // searched rows by key, then place
  std::shared_ptr<const Chain<std::vector<SightRow>>> chunks;  // owns the rows
};

// The index covers at most this many windows of rows before it is rebuilt.
constexpr size_t kIndexedSightingWindows = 3;

std::shared_ptr<const SightIndex> build_sights(const std::shared_ptr<const RecordTable>& table,
                                               const SightIndex* base) {
  auto out = std::make_shared<SightIndex>();
  size_t from;
  if (base) {
    out->start = base->start;
    out->rows = base->rows;
    out->order = base->order;
    out->chunks = base->chunks;
    from = base->table->all.size();
  } else {
    from = table->all.size() - std::min<size_t>(table->all.size(), kSightingWindow);
    out->start = from;
  }
  std::vector<SightRow> chunk;
  chunk.reserve(table->all.size() - from);
  for (size_t i = from; i < table->all.size(); ++i) chunk.push_back(sight_row(*table->all[i]));
  out->chunks = chain_push(std::move(out->chunks), std::move(chunk));
  auto& order = out->order;
  const auto& rows = out->rows;
  auto by_key = [&rows](uint32_t a, uint32_t b) { return rows[a]->key < rows[b]->key; };
  for (const SightRow& r : out->chunks->value) {
    const uint32_t at = static_cast<uint32_t>(out->rows.size());
    out->rows.push_back(&r);
    if (!r.event) continue;
    // Steps mostly grow with the record: a new row usually goes last.
    if (!base || order.empty() || !by_key(at, order.back())) {
      order.push_back(at);
    } else {
      order.insert(std::upper_bound(order.begin(), order.end(), at, by_key), at);
    }
  }
  if (!base) std::stable_sort(order.begin(), order.end(), by_key);
  out->table = table;
  return out;
}

std::shared_ptr<const SightIndex> sight_index(const std::shared_ptr<const RecordTable>& table) {
  static GrowingMemo<SightIndex> memo(Reads::kRecords);
  return memo.get(
      table, [](const std::shared_ptr<const RecordTable>& t, const SightIndex* base, bool grows) {
        const bool roomy =
            base && t->all.size() - base->start <= kIndexedSightingWindows * kSightingWindow;
        return build_sights(t, grows && roomy ? base : nullptr);
      });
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
  if (res.events.empty()) return out;
  // The rows of the same parse; the window is the last rows of its index.
  const std::shared_ptr<const SightIndex> index = sight_index(record_table(res.view));
  const size_t lo = index->rows.size() - res.events.size();
  std::vector<const SightRow*> rows;
  for (uint32_t o : index->order)
    if (o >= lo) rows.push_back(index->rows[o]);

  std::vector<std::string> phrases;
  for (const Match& m : phrase_re.finditer(q)) phrases.push_back(text::lower(m.group(1)));
  std::vector<std::string> words;
  for (const std::string& w : terms(q)) {
    if (FS_STOP.count(w)) continue;
    if (w.size() > 4 || w.find('.') != std::string::npos || w.find('_') != std::string::npos)
      words.push_back(w);
  }
  if ((words.empty() && phrases.empty()) || rows.empty()) return out;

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
  for (const SightRow* r : rows) {
    matcher.find_all(r->text, &seen, &hits);
    for (size_t i = row_end.empty() ? 0 : row_end.back(); i < hits.size(); ++i) {
      ++holders[hits[i]];
      if (!first[hits[i]]) first[hits[i]] = r->event;
    }
    row_end.push_back(hits.size());
    if (!r->output.empty()) {
      found.clear();
      matcher.find_all(r->output, &seen, &found);
      for (uint32_t id : found)
        if (!first_output[id]) first_output[id] = r->event;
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
      out.together = rows[r]->event;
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
