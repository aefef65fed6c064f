// Recap, timeline and file brief: memories (and ledger events) over time or a file.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pathx.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "engine/lookups.hpp"
#include "engine/lookups_internal.hpp"
#include "engine/memory_engine.hpp"
#include "engine/retrieval.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/queries.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::lookups {

using detail::id_of;
using entrylog::EntryList;
using entrylog::EntryPtr;

namespace {

// Stable sort of items by a text key, newest (greatest) first.
template <class T, class Key>
void sort_desc(std::vector<T>& items, Key key) {
  // The key is computed again for every comparison, so a key function that builds a string pays
  // that cost each time. Items with equal keys keep the order they were gathered in.
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return key(a) > key(b); });
}

}  // namespace

// ---- Recap ----------------------------------------------------------------------------------

namespace {

// The cutoff a window text names: "<n> d|h|w" back from now, else the text itself.
std::string recap_cutoff(const std::string& since, const scoring::DateTime& now) {
  // Anchored at both ends and applied to the trimmed, lower-cased text, so " 2W " is read as two
  // weeks, while "2 weeks" falls through to the literal branch.
  static const Regex window(R"(^([0-9]+)\s*([dhw])$)");
  // An empty window gives the same 7-day cutoff as the default "7d".
  if (since.empty()) return scoring::iso_days_ago(now, 7);
  const std::string t = text::lower(text::strip(since));
  const std::optional<Match> m = window.search(t);
  // Text that is not a window is used as the cutoff itself: the raw argument, untrimmed and in its
  // own case, cut to 19 code points. It is then compared as plain text with created_at and
  // valid_to.
  if (!m) return std::string(text::cp_head(since, 19));
  const std::optional<int64_t> n = text::py_int(m->group(1));
  // The regex guarantees digits, so a failed parse here means the number does not fit. The call
  // throws instead of refusing, and the server turns that into its error reply.
  if (!n) throw std::overflow_error("recap window out of range: " + since);
  const char unit = m->group(2)[0];
  // Hours become fractional days: "48h" gives 2.0, "36h" gives 1.5 and "2w" gives 14.0, all passed
  // to iso_days_ago.
  const double days = unit == 'w'   ? static_cast<double>(*n) * 7
                      : unit == 'd' ? static_cast<double>(*n)
                                    : static_cast<double>(*n) / 24;
  return scoring::iso_days_ago(now, days);
}

}  // namespace

// Splits each readable source's log into two lists. Entries with no valid_to that were created at
// or after the cutoff count as new. Entries whose valid_to is at or after the cutoff count as
// retired, each paired with the entry that supersedes it.
Json recap(MemoryEngine& engine, const std::string& ws, const std::string& root,
           const std::string& since, const std::string& agent) {
  const scoring::DateTime now = scoring::now_dt();
  const std::string cutoff = recap_cutoff(since, now);
  const std::string reader = engine.retriever().reader_ref(ws, root, agent);

  EntryList fresh;
  std::vector<std::pair<EntryPtr, EntryPtr>> retired;  // (entry, successor or null)
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    // The full log is loaded, not only current entries, because retired entries are needed for
    // their valid_to.
    const EntryList all = detail::with_ids(*entrylog::load_entries(entrylog::jsonl_path(src.dir)));
    // The map is rebuilt for each source directory, so a successor is found only in the same
    // directory as the entry it replaces.
    std::unordered_map<std::string, EntryPtr> successor;  // the last in log order wins
    for (const EntryPtr& e : all) {
      const std::string sup = json::get_str(e->json(), "supersedes");
      if (!sup.empty()) successor[sup] = e;
    }
    for (const EntryPtr& e : all) {
      const std::string valid_to = json::get_str(e->json(), "valid_to");
      if (valid_to.empty()) {
        // A missing created_at reads as "" and sorts before any non-empty cutoff, so such an entry
        // is never listed as new.
        if (json::get_str(e->json(), "created_at") >= cutoff) fresh.push_back(e);
      } else if (valid_to >= cutoff) {
        auto it = successor.find(std::string(e->id()));
        // A retired entry that nothing in its directory supersedes, such as a forgotten one, is
        // listed with a null successor and shows no "now:" line.
        retired.emplace_back(e, it == successor.end() ? nullptr : it->second);
      }
    }
  }
  sort_desc(fresh, [](const EntryPtr& e) { return json::get_str(e->json(), "created_at"); });
  sort_desc(retired, [](const auto& r) { return json::get_str(r.first->json(), "valid_to"); });

  // The heading shows the first 10 code points of the cutoff, the date part of an ISO timestamp or
  // the head of the literal text.
  std::vector<std::string> lines = {"## Memory recap since " +
                                    std::string(text::cp_head(cutoff, 10))};
  if (!fresh.empty()) {
    lines.push_back("### New (" + std::to_string(fresh.size()) + ")");
    // The heading count is the full total; only 30 are listed. For example, 42 new entries give 30
    // lines and then "… and 12 more".
    for (size_t i = 0; i < fresh.size() && i < 30; ++i) {
      lines.push_back(scoring::fmt_retrieval_entry(fresh[i]->json(), now));
    }
    if (fresh.size() > 30) {
      lines.push_back("\u2026 and " + std::to_string(fresh.size() - 30) + " more (use search)");
    }
  }
  if (!retired.empty()) {
    lines.push_back("### Updated or retired (" + std::to_string(retired.size()) + ")");
    // Retired entries are capped at 15 with no overflow line, while both the heading and the reply
    // carry the full count.
    for (size_t i = 0; i < retired.size() && i < 15; ++i) {
      const auto& [old, next] = retired[i];
      std::string line = "\u25B8 " + detail::trimmed_text(old->json());
      if (next) line += "\n  \u2192 now: " + detail::marked_line("", next->json());
      lines.push_back(std::move(line));
    }
  }
  if (fresh.empty() && retired.empty()) lines.emplace_back("(no memory changes in this window)");

  Json reply = Json::object();
  reply["block"] = text::join(lines, "\n");
  // Both counts are totals taken before the display caps.
  reply["new"] = static_cast<int64_t>(fresh.size());
  reply["retired"] = static_cast<int64_t>(retired.size());
  return reply;
}

// ---- Timeline -------------------------------------------------------------------------------

namespace {

// One timeline line of a ledger event (after its date).
std::string fmt_event(const Json& ev) {
  const Json* ok = json::find(ev, "ok");
  // Only an explicit boolean false marks a failure; a missing or non-boolean "ok" adds nothing.
  const char* fail = ok != nullptr && ok->is_boolean() && !ok->get<bool>() ? " \u2014 FAILED" : "";
  const std::string path = eventbook::field_text(ev, "path");
  const std::string cmd = eventbook::field_text(ev, "cmd");
  const Json* kind_v = json::find(ev, "ev");
  // An absent "ev" prints as "None". A kind that is not a string never matches the named cases
  // below and falls to the generic form.
  const std::string kind = kind_v != nullptr ? json::py_str(*kind_v) : "None";
  const bool text_kind = kind_v != nullptr && kind_v->is_string();
  std::string out;
  if (text_kind && kind == "file_edit") {
    out = "edited " + (path.empty() ? "?" : path);
  } else if (text_kind && kind == "file_create") {
    out = "created " + (path.empty() ? "?" : path);
  } else if (text_kind && kind == "test_run") {
    out = "ran tests: " + cmd;
  } else if (text_kind && kind == "command") {
    out = "$ " + cmd;
  } else if (text_kind && kind == "subagent") {
    out = "delegated: " + (cmd.empty() ? eventbook::field_text(ev, "tool") : cmd);
  } else {
    // Any other kind is printed as its kind plus the path, or the command when there is no path.
    out = kind + " " + (path.empty() ? cmd : path);
  }
  return out + fail;
}

// Whether one of the entry's files names the file: a wanted form inside it, or the
// same base name.
bool names_file(const Json& e, const std::vector<std::string>& wants, const std::string& base) {
  // Both the listed file and the wanted forms are lower-cased, and a match is a substring match,
  // so "src/a.py" matches a listed "repo/src/a.py". An empty base turns off the base-name test.
  const Json* files = json::find(e, "files");
  if (files == nullptr || !files->is_array()) return false;
  for (const Json& f : *files) {
    const std::string r = text::lower(json::py_str(f));
    for (const std::string& w : wants) {
      if (text::contains(r, w)) return true;
    }
    if (!base.empty() && text::lower(pathx::basename(r)) == base) return true;
  }
  return false;
}

// An entry with neither key gets "". It then sorts before every event and is dropped by any since
// cut.
std::string mem_time_key(const Json& e) {
  std::string key = json::get_str(e, "valid_from");
  return key.empty() ? json::get_str(e, "created_at") : key;
}

// Orders entries by score, highest first (ties keep their order), and keeps the pool.
EntryList ranked_pool(const EntryList& entries, const std::vector<double>& scores, size_t pool) {
  // Indices are sorted instead of entries so each score stays tied to its entry. The stable sort
  // keeps load order among equal scores.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  EntryList out;
  for (size_t i = 0; i < order.size() && i < pool; ++i) out.push_back(entries[order[i]]);
  return out;
}

EntryList rank_by_query(MemoryEngine& engine, const EntryList& entries, const std::string& query,
                        int64_t limit) {
  // The pool is the larger of twice the limit and 60: limit 40 gives 80, while limit 10, 0 or a
  // negative limit gives 60.
  const size_t pool = static_cast<size_t>(std::max<int64_t>(limit * 2, 60));
  std::vector<double> scores;
  scores.reserve(entries.size());
  if (const engine::EmbedFn embedder = engine.models().ensure_embedder()) {
    const auto qv = embedder({query});
    // When the query cannot be embedded, every entry is returned in load order, with no ranking
    // and no pool cut.
    if (!qv || qv->empty()) return entries;
    const engine::VectorMap vecs = engine.retriever().entry_vectors(embedder, entries);
    const engine::SimMap sem = engine.retriever().bulk_sims(qv->front(), entries, vecs);
    for (const EntryPtr& e : entries) {
      auto it = sem.find(e->id());
      // An entry missing from the similarity map scores 0.0 and so sinks below every entry with a
      // positive score.
      scores.push_back(it == sem.end() ? 0.0 : it->second);
    }
  } else {
    for (const EntryPtr& e : entries)
      scores.push_back(scoring::text_sim(query, json::get_str(e->json(), "text")));
  }
  return ranked_pool(entries, scores, pool);
}

// Exactly one of mem and ev is set. Both point into the entry list and the event query result held
// by timeline, so rows must not outlive them.
struct Row {
  std::string key;
  const Json* mem = nullptr;  // a memory row, else an event row
  const Json* ev = nullptr;
};

}  // namespace

Json timeline(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const TimelineArgs& args) {
  const std::string reader = engine.retriever().reader_ref(ws, root, args.agent);
  EntryList entries = detail::with_ids(engine.retriever().load_all(root, reader).entries);

  // A memory is kept when it names the file as given, its form normalized against the workspace
  // roots, or the same base name, all lower-cased.
  if (!args.file.empty()) {
    const eventbook::VariantList roots = eventbook::norm_roots(root);
    const std::vector<std::string> wants = {text::lower(args.file),
                                            text::lower(eventbook::norm_path(args.file, roots))};
    const std::string base = text::lower(pathx::basename(args.file));
    std::erase_if(entries, [&](const EntryPtr& e) { return !names_file(e->json(), wants, base); });
  }
  if (!args.since.empty()) {
    // Only the cut is shortened to 19 code points. A longer time key that shares the cut's prefix
    // compares as greater and is kept.
    const std::string cut(text::cp_head(args.since, 19));
    std::erase_if(entries, [&](const EntryPtr& e) { return mem_time_key(e->json()) < cut; });
  }
  // The query only decides which memories take part. Every row is re-sorted by time below, so the
  // similarity order never reaches the output.
  if (!args.query.empty()) entries = rank_by_query(engine, entries, args.query, args.limit);

  std::vector<Row> rows;
  for (const EntryPtr& e : entries) rows.push_back({mem_time_key(e->json()), &e->json(), nullptr});

  eventbook::QueryArgs q;
  // The limit goes to the event query as well as to the final tail, so the events are already
  // narrowed before they are merged with memories.
  q.kind = Json::array({"file_edit", "file_create", "command", "test_run", "subagent"});
  if (!args.file.empty()) q.file = args.file;
  if (!args.since.empty()) q.since = args.since;
  q.limit = args.limit;
  const eventbook::QueryResult events =
      eventbook::query(entrylog::scope_dir(ws, root, "channel"), q);
  // Events are not ranked. They are kept when the lower-cased query appears inside their command
  // or path.
  const std::string needle = text::lower(args.query);
  for (const Json* ev : events.events) {
    if (!needle.empty() &&
        !text::contains(text::lower(eventbook::field_text(*ev, "cmd")), needle) &&
        !text::contains(text::lower(eventbook::field_text(*ev, "path")), needle)) {
      continue;
    }
    rows.push_back({eventbook::field_text(*ev, "at"), nullptr, ev});
  }
  // The sort is ascending by time key and stable; memory rows were pushed first, so on equal keys
  // a memory precedes an event.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.key < b.key; });
  // tail_by_limit keeps the newest rows, the end of the ascending list, according to limit.
  rows = eventbook::tail_by_limit(std::move(rows), args.limit);

  const scoring::DateTime now = scoring::now_dt();
  // The heading shows the query's head, as much as the other reads of it take.
  std::vector<std::string> lines = {args.query.empty()
                                        ? "## Timeline"
                                        : "## Timeline \u2014 " +
                                              std::string(engine::bounded_question(args.query))};
  for (const Row& row : rows) {
    if (row.mem != nullptr) {
      std::string line = scoring::fmt_retrieval_entry(*row.mem, now);
      const Json* prov = json::find(*row.mem, "provenance");
      const Json* commit = prov != nullptr ? json::find(*prov, "commit") : nullptr;
      // The commit is read from the entry's provenance and appended only when it is truthy.
      if (commit != nullptr && json::truthy(*commit))
        line += " (commit " + json::py_str(*commit) + ")";
      lines.push_back(std::move(line));
    } else {
      lines.push_back("\u00B7 [" +
                      std::string(text::cp_head(eventbook::field_text(*row.ev, "at"), 10)) + "] " +
                      fmt_event(*row.ev));
    }
  }
  if (rows.empty()) lines.emplace_back("(no matching events)");

  Json reply = Json::object();
  reply["block"] = text::join(lines, "\n");
  // n counts the rows shown, after the limit tail.
  reply["n"] = static_cast<int64_t>(rows.size());
  return reply;
}

// ---- File brief -----------------------------------------------------------------------------

Json file_brief(MemoryEngine& engine, const std::string& ws, const std::string& root,
                const std::string& path, const std::string& agent) {
  // The file is identified by its lower-cased base name only. An empty base name is refused before
  // anything is loaded.
  const std::string base = text::lower(pathx::basename(path));
  if (base.empty()) return detail::error_reply("empty path");
  const std::string reader = engine.retriever().reader_ref(ws, root, agent);
  const EntryList entries = detail::with_ids(engine.retriever().load_all(root, reader).entries);

  EntryList matching, dead_ends, stale, others;
  for (const EntryPtr& e : entries) {
    // The base name is the only wanted form and is matched as a substring, so "a.py" also matches
    // a listed "src/data.py".
    if (!names_file(e->json(), {base}, "")) continue;
    matching.push_back(e);
    (json::get_str(e->json(), "polarity") == "avoid" ? dead_ends : others).push_back(e);
    const Json* changed = json::find(e->json(), "code_changed");
    if (changed != nullptr && json::truthy(*changed)) stale.push_back(e);
  }

  eventbook::QueryArgs q;
  // Events are queried by the base name, at most 200 of them. Only change kinds are counted as
  // edits.
  q.file = base;
  q.limit = 200;
  const eventbook::QueryResult events =
      eventbook::query(entrylog::scope_dir(ws, root, "channel"), q);
  std::vector<const Json*> edits;
  for (const Json* ev : events.events) {
    if (eventbook::is_change_kind(eventbook::event_kind(*ev))) edits.push_back(ev);
  }

  // Like every echo of what a caller named, the heading shows its head only.
  std::vector<std::string> lines = {"## Before touching " +
                                    std::string(engine::bounded_question(path))};
  // An empty group adds no heading. The heading shows the group's full size, while only the first
  // cap entries are listed.
  auto list = [&](const EntryList& group, size_t cap, const std::string& head, const char* lead) {
    if (group.empty()) return;
    lines.push_back(head);
    for (size_t i = 0; i < group.size() && i < cap; ++i) {
      lines.push_back(detail::marked_line(lead, group[i]->json()));
    }
  };
  list(dead_ends, 5,
       "\u26A0\uFE0F " + std::to_string(dead_ends.size()) + " DEAD END(S) \u2014 do not repeat:",
       "  \u26A0\uFE0F ");
  list(stale, 3,
       "\u27F3 " + std::to_string(stale.size()) + " memory(ies) may be STALE (file changed since):",
       "  \u27F3 ");
  // Only this group is ordered by salience, highest first; dead ends and stale entries keep load
  // order. A salience that is not a number throws here.
  list(detail::by_salience(others), 8,
       "What we know (" + std::to_string(others.size()) + "):", "  \u25B8 ");
  if (!edits.empty()) {
    // The last edit is the final one in the order the query returned it. Its time is cut to 16
    // code points with "T" replaced by a space.
    const Json& last = *edits.back();
    std::string line =
        "Edit history: " + std::to_string(edits.size()) + " recorded edits; last " +
        text::replace(text::cp_head(eventbook::field_text(last, "at"), 16), "T", " ");
    const std::string symbol = eventbook::field_text(last, "symbol");
    if (!symbol.empty()) line += " :: " + symbol + "()";
    lines.push_back(std::move(line));
  }
  // The fallback line appears only when there are neither memories nor edits.
  if (matching.empty() && edits.empty()) {
    lines.emplace_back("(no memory or recorded activity for this file yet)");
  }

  Json reply = Json::object();
  reply["block"] = text::join(lines, "\n");
  reply["memories"] = static_cast<int64_t>(matching.size());
  reply["dead_ends"] = static_cast<int64_t>(dead_ends.size());
  reply["stale"] = static_cast<int64_t>(stale.size());
  reply["edits"] = static_cast<int64_t>(edits.size());
  // coverage is passed through from the event query unchanged.
  reply["coverage"] = events.coverage;
  return reply;
}

}  // namespace ostrel::lookups
