// Lookup by id, pin and forget, listing and search.
#include "engine/memops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "models/genclient.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::engine {

namespace memops {

// Uses the same rule as the timeline's time key: valid_from, else created_at, else "".
std::string listing_key(const Json& entry) {
  std::string key = json::get_str(entry, "valid_from");
  return key.empty() ? json::get_str(entry, "created_at") : key;
}

}  // namespace memops

namespace {

using memops::kRefs;

// Reads one directory's whole log and keeps only its current entries.
entrylog::Entries current_of(const std::string& mem_dir) {
  return entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(mem_dir)));
}

// Python's round(x, 3): printf rounds the exact binary value, ties to even, as Python does.
double round3(double x) {
  char buf[64];
  // The printed text is read back, so 0.12345 becomes "0.123" and then 0.123.
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

// Each key is computed once and sorted together with its index. The stable descending sort keeps
// the original order among equal keys, and entries with no time key go last.
void sort_newest_first(std::vector<Json>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(memops::listing_key(entries[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const auto& k : keys) out.push_back(std::move(entries[k.second]));
  entries = std::move(out);
}

Json to_array(std::vector<Json>&& entries) {
  Json out = Json::array();
  for (Json& e : entries) out.push_back(std::move(e));
  return out;
}

// Case-folded text forms of a list's items; a non-list gives none.
std::set<std::string> folded_items(const Json* list) {
  std::set<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  // Items are collected in a set, so duplicate tags count once.
  for (const Json& t : *list) out.insert(text::casefold(json::py_str(t)));
  return out;
}

// int() of a use count: 0 when missing or false; numbers truncate, text must read as an
// integer. Throws std::invalid_argument for anything else.
int64_t whole_number(const Json* v) {
  // Any non-truthy value gives 0. true gives 1, 3.9 gives 3 and "12" gives 12, while "x" or a
  // non-empty list throws.
  if (v == nullptr || !json::truthy(*v)) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float() && std::isfinite(v->get<double>())) {
    return static_cast<int64_t>(std::trunc(v->get<double>()));
  }
  if (v->is_boolean()) return 1;
  if (v->is_string()) {
    if (auto n = text::py_int(v->get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument("use_count has no whole-number value: " + json::py_repr(*v));
}

// wanted is matched as a substring of each lower-cased listed file. base must equal the listed
// file's base name exactly.
bool file_matches(const Json& entry, const std::string& wanted, const std::string& base) {
  const Json* files = json::find(entry, "files");
  if (files == nullptr || !files->is_array()) return false;
  for (const Json& f : *files) {
    const std::string item = text::lower(json::py_str(f));
    if (text::contains(item, wanted)) return true;
    if (!base.empty() && pathx::basename(item) == base) return true;
  }
  return false;
}

}  // namespace

// ---- Lookup, pin, forget ------------------------------------------------------------------

MemoryOps::MemoryOps(DirLocks& dir_locks, Retriever& retriever, ModelServers& models,
                     Ingestor& ingestor)
    : dir_locks_(dir_locks), retriever_(retriever), models_(models), ingestor_(ingestor) {}

// Checks each ref's full log, retired entries included. An exact id returns at once, from the
// first directory in kRefs order. Otherwise a reference of at least 8 code points resolves only
// when exactly one id starts with it: two ids sharing the prefix give nullopt.
std::optional<std::string> MemoryOps::resolve_id(const std::string&, const std::string& root,
                                                 const std::string& entry_id) {
  const std::string ref(text::strip(entry_id));
  if (ref.empty()) return std::nullopt;
  std::set<std::string> prefixed;
  for (const char* r : kRefs) {
    const std::string d = entrylog::dir_for_ref(root, r);
    if (d.empty()) continue;
    const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(d));
    for (const entrylog::EntryPtr& e : *all) {
      const std::string& id = e->id();
      if (id.empty()) continue;
      if (id == ref) return ref;
      if (text::cp_len(ref) >= 8 && id.starts_with(ref)) prefixed.insert(id);
    }
  }
  if (prefixed.size() == 1) return *prefixed.begin();
  return std::nullopt;
}

// Returns the first directory, in kRefs order, whose log holds this exact id in any version,
// current or retired.
std::optional<std::string> MemoryOps::find_dir(const std::string&, const std::string& root,
                                               const std::string& entry_id) {
  if (entry_id.empty()) return std::nullopt;
  for (const char* r : kRefs) {
    const std::string d = entrylog::dir_for_ref(root, r);
    if (d.empty()) continue;
    const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(d));
    for (const entrylog::EntryPtr& e : *all) {
      if (e->id() == entry_id) return d;
    }
  }
  return std::nullopt;
}

bool MemoryOps::pin(const std::string& ws, const std::string& root, const std::string& entry_id,
                    bool value) {
  const std::optional<std::string> d = find_dir(ws, root, entry_id);
  if (!d) return false;
  // The same directory lock as revise, so a pin and a revision of one directory do not interleave.
  std::lock_guard lock(dir_lock(*d));
  if (erased_locked(*d, entry_id)) return false;  // erased after find_dir found it
  return entrylog::append_pin(entrylog::jsonl_path(*d), entry_id, value);
}

bool MemoryOps::forget(const std::string& ws, const std::string& root,
                       const std::string& entry_id) {
  const std::optional<std::string> d = find_dir(ws, root, entry_id);
  if (!d) return false;
  std::lock_guard lock(dir_lock(*d));
  if (erased_locked(*d, entry_id)) return false;
  // There is no currency check here: a retired id that find_dir locates still gets an invalidation
  // record appended.
  return entrylog::append_invalidation(entrylog::jsonl_path(*d), entry_id);
}

// ---- Listing and search -------------------------------------------------------------------

Json MemoryOps::list_entries(const std::string& ws, const std::string& root,
                             const std::string& scope, const std::string& agent) {
  const std::string reader = Retriever::reader_ref(ws, root, agent);
  std::vector<Json> out;
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    // A non-empty scope keeps only sources whose scope matches exactly; an empty scope lists every
    // source.
    if (!scope.empty() && scope != src.scope) continue;
    const entrylog::Entries current = current_of(src.dir);
    for (const entrylog::EntryPtr& e : *current) {
      // A tree of the copy's own: a listing keeps no tree with the store's entries.
      Json copy = e->to_json();
      copy["_scope"] = src.scope;
      out.push_back(std::move(copy));
    }
  }
  // Sources are merged first and then sorted newest first together, so the output is not grouped
  // by source.
  sort_newest_first(out);
  return to_array(std::move(out));
}

EntryList MemoryOps::apply_search_filters(const EntryList& entries, const SearchFilters& f) {
  const bool tags_on = json::truthy(f.tags);
  // With no filter set, the input list is returned unchanged.
  if (f.kind.empty() && f.polarity.empty() && f.scope.empty() && !tags_on && f.file.empty()) {
    return entries;
  }
  std::set<std::string> wanted_tags;
  if (tags_on) {
    // A single text counts as one tag, not as its characters.
    wanted_tags = f.tags.is_array() ? folded_items(&f.tags)
                                    : std::set<std::string>{text::casefold(json::py_str(f.tags))};
  }
  const std::string wanted_file = text::lower(f.file);
  const std::string wanted_base = pathx::basename(wanted_file);
  EntryList out;
  // The filters combine: an entry must pass every filter that is set. A missing type counts as
  // "semantic", and one shared tag is enough.
  for (const entrylog::EntryPtr& e : entries) {
    if (!f.kind.empty()) {
      std::string type = json::get_str(e->json(), "type");
      if (type.empty()) type = "semantic";
      if (type != f.kind) continue;
    }
    if (!f.polarity.empty() && json::get_str(e->json(), "polarity") != f.polarity) continue;
    if (!f.scope.empty() && e->scope() != f.scope) continue;
    if (tags_on) {
      const std::set<std::string> own = folded_items(json::find(e->json(), "tags"));
      if (std::none_of(own.begin(), own.end(),
                       [&](const std::string& t) { return wanted_tags.count(t) > 0; })) {
        continue;
      }
    }
    if (!f.file.empty() && !file_matches(e->json(), wanted_file, wanted_base)) continue;
    out.push_back(e);
  }
  return out;
}

Json MemoryOps::search(const std::string& ws, const std::string& root, const std::string& query,
                       int64_t limit, const std::string& agent, const SearchFilters& filters) {
  const std::string reader = Retriever::reader_ref(ws, root, agent);
  const EntryList entries =
      apply_search_filters(retriever_.load_all(root, reader).entries, filters);
  // Ids linked by the fact graph raise the similarity scores below: direct links by the full
  // GRAPH_BONUS, second-step links by half of it.
  const auto [direct, second] = retriever_.graph_related_ids(root, reader, query);

  std::vector<std::vector<double>> qvecs;
  const EmbedFn embedder = models_.ensure_embedder();
  if (embedder && !query.empty()) {
    if (auto got = embedder({genclient::e5_query(query)})) qvecs = std::move(*got);
  }
  SimMap sem;
  if (!qvecs.empty()) {
    const VectorMap vecs = retriever_.entry_vectors(embedder, entries);
    sem = retriever_.bulk_sims(qvecs.front(), entries, vecs);
    // try_emplace fills in 0.0 only for entries the similarity map lacks, leaving computed scores
    // in place.
    for (const entrylog::EntryPtr& e : entries) sem.try_emplace(e->id(), 0.0);
  } else {
    for (const entrylog::EntryPtr& e : entries) {
      sem[e->id()] = scoring::text_sim(query, json::get_str(e->json(), "text"));
    }
  }
  const auto raise = [&sem](const std::set<std::string>& ids, double bonus) {
    for (const std::string& id : ids) {
      auto it = sem.find(id);
      // Scores are capped at 1.0. An id in both sets receives both bonuses, so with a similarity
      // of 0.7 it rises by one and a half bonuses, up to 1.0.
      if (it != sem.end()) it->second = std::min(it->second + bonus, 1.0);
    }
  };
  raise(direct, scoring::GRAPH_BONUS);
  raise(second, scoring::GRAPH_BONUS * 0.5);

  const Ranked ranked = retriever_.rank_fast(entries, sem);
  Json out = Json::array();
  for (const Scored& s : ranked) {
    // A limit of 0 or below returns an empty array, because the size check stops before the first
    // item.
    if (static_cast<int64_t>(out.size()) >= limit) break;
    Json item = s.entry->json();
    item["score"] = round3(s.score);
    out.push_back(std::move(item));
  }
  return out;
}

// ---- Whole memory -------------------------------------------------------------------------

Json MemoryOps::all_memory(const std::string& root) {
  std::vector<Json> out;
  for (const char* r : kRefs) {
    const std::string d = entrylog::dir_for_ref(root, r);
    if (d.empty()) continue;
    const entrylog::Entries current = current_of(d);
    for (const entrylog::EntryPtr& e : *current) {
      Json copy = e->to_json();
      copy["_source"] = r;
      // Both annotations carry the ref name, and keys starting with "_" are what public_entry
      // removes.
      copy["_kind"] = r;
      out.push_back(std::move(copy));
    }
  }
  sort_newest_first(out);
  return to_array(std::move(out));
}

Json MemoryOps::stats(const std::string& root, int64_t days) {
  // No window for no days; the cap keeps a huge request from building a huge reply.
  days = std::clamp<int64_t>(days, 0, 3650);
  const scoring::DateTime now = scoring::now_dt();
  std::vector<std::string> window;
  std::map<std::string, std::pair<int64_t, int64_t>> per_day;  // day -> (created, recalled)
  // Days are built oldest first: days = 3 gives two days ago, yesterday and today, each keyed by
  // its first 10 characters.
  for (int64_t i = days - 1; i >= 0; --i) {
    window.push_back(scoring::iso_days_ago(now, static_cast<double>(i)).substr(0, 10));
    per_day[window.back()] = {0, 0};
  }
  const auto day_of = [&per_day](const std::string& ts) {
    // A timestamp whose date falls outside the window gets no slot, so it adds to the totals but
    // not to the day series.
    auto it = per_day.find(ts.substr(0, std::min<size_t>(ts.size(), 10)));
    return it == per_day.end() ? nullptr : &it->second;
  };
  Json by_type = Json::object();
  int64_t memories = 0, pinned = 0, used = 0, recalls = 0;
  for (const char* r : kRefs) {
    const std::string d = entrylog::dir_for_ref(root, r);
    if (d.empty()) continue;
    const entrylog::Entries current = current_of(d);
    memories += static_cast<int64_t>(current->size());
    for (const entrylog::EntryPtr& e : *current) {
      if (entrylog::is_pinned(e->json())) ++pinned;
      // Counts current entries with a use count above zero; a use count that is not a whole number
      // throws through whole_number.
      if (whole_number(json::find(e->json(), "use_count")) > 0) ++used;
      std::string type = json::get_str(e->json(), "type");
      if (type.empty()) type = "semantic";
      by_type[type] = json::get_int(by_type, type, 0) + 1;
      if (auto* day = day_of(json::get_str(e->json(), "created_at"))) ++day->first;
    }
    for (const auto& [day, n] : entrylog::load_uses_rollup_days(d)) {
      recalls += n;
      if (auto* slot = day_of(day)) slot->second += n;
    }
    // Raw use records add one recall each, on top of the rolled-up day counts; lines that are not
    // objects or lack "use" are skipped.
    const std::string log = entrylog::read_ranking_log(entrylog::uses_path(d), 0).value_or("");
    for (std::string_view line : text::split_records(log)) {
      const std::optional<Json> rec = json::loads(line);
      if (!rec || !rec->is_object() || !rec->contains("use")) continue;
      ++recalls;
      if (auto* slot = day_of(json::get_str(*rec, "at"))) ++slot->second;
    }
  }
  Json report = Json::object();
  report["memories"] = memories;
  report["byType"] = std::move(by_type);
  report["pinned"] = pinned;
  report["recalls"] = recalls;
  // The percentage is rounded to the nearest integer under the default rounding mode: 1 used of 3
  // gives 33, and 1 of 8 (12.5) gives 12, since ties go to even.
  report["utilization"] =
      memories == 0 ? int64_t{0}
                    : static_cast<int64_t>(std::nearbyint(100.0 * static_cast<double>(used) /
                                                          static_cast<double>(memories)));
  Json series = Json::array();
  for (const std::string& day : window) {
    series.push_back(
        Json{{"d", day}, {"created", per_day[day].first}, {"recalled", per_day[day].second}});
  }
  report["days"] = std::move(series);
  return report;
}

}  // namespace ostrel::engine
