// The consolidation pass over one memory directory; see engine/consolidate.hpp.
#include "engine/consolidate.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "changes/moorings.hpp"
#include "core/diag.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/salience.hpp"
#include "ledger/eventbook.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::engine {

namespace consolidate {

namespace {

// Runs write, which replaces path: as write_soft, for any writer of a whole file.
void replace_soft(const std::string& path, const std::function<void()>& write) {
  try {
    write();
  } catch (const std::system_error& e) {
    // Keyed by the file, not the error's text, which names a new temporary file each time.
    diag_once(path + ": " + e.code().message(),
              "not written (the old file stays): " + std::string(e.what()));
    return;
  }
  diag_forget(path);
}

}  // namespace

void write_soft(const std::string& path, std::string_view text, fsx::Durability durability) {
  replace_soft(path, [&] { fsx::write_file_atomic(path, text, durability); });
}

}  // namespace consolidate

namespace {

using entrylog::is_pinned;

Json skip_report() {
  return Json{{"decayed", 0}, {"reinforced", 0}, {"merged", 0}, {"pruned", 0}, {"skipped", 1}};
}

// "YYYY-MM-DDTHH:MM:SS+00:00" of the instant, fractions dropped.
std::string iso_seconds(const scoring::DateTime& t) {
  const int64_t us = t.instant_us();
  const int64_t frac = ((us % 1000000) + 1000000) % 1000000;
  return scoring::isoformat(scoring::utc_from_epoch_us(us - frac));
}

scoring::DateTime aware_now(const DateTimeOpt& now) {
  if (!now) return scoring::now_dt();
  if (now->aware()) return *now;
  return scoring::utc_from_epoch_us(now->instant_us());
}

bool prunable(const Json& e, const scoring::DateTime& now) {
  std::string type = json::get_str(e, "type");
  if (type.empty()) type = "semantic";
  if (std::find(PRUNE_TYPES.begin(), PRUNE_TYPES.end(), type) == PRUNE_TYPES.end()) return false;
  const std::optional<double> sal = entrylog::finite_salience(e);
  return sal && *sal < scoring::SALIENCE_FLOOR &&
         scoring::age_days_text(entrylog::entry_time(e), now) > scoring::PRUNE_MIN_AGE_DAYS &&
         json::get_int(e, "use_count", 0) == 0;
}

double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  size_t shared = 0;
  for (const std::string& t : a) shared += b.count(t);
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

// The current entries of one pass, changed in place as the pass retires and rescores
// them, with the shared copies (marked with their directory) that vector lookups take.
struct Working {
  std::vector<Json> cur;
  entrylog::EntryList loaded;  // loaded[i] is what cur[i] was copied from
  std::vector<bool> moved;     // moved[i]: the log no longer holds cur[i] as the pass does
  std::vector<size_t> alive;   // indexes into cur of the entries not retired
  entrylog::EntryList refs;    // refs[k] is a marked copy of cur[alive[k]]
  std::vector<std::optional<std::set<std::string>>> words;  // words[k], filled on demand

  const std::set<std::string>& words_of(size_t k) {
    if (!words[k]) words[k] = scoring::tokens(json::get_str(cur[alive[k]], "text"));
    return *words[k];
  }
};

// The members of an entry that merging and pruning decide on.
constexpr const char* kDecidingKeys[] = {"text",       "type",       "pinned",   "salience",
                                         "valid_from", "created_at", "use_count"};

// Marks, in w.moved, every current entry of the pass that the log no longer holds as the
// pass does: retired or stated anew by another writer while the pass let the lock go.
// A merge or a prune on such a copy would retire a fresh statement, or retire an entry
// for the sake of one already gone. REQUIRES: the directory's dir_lock held.
void mark_moved(Working* w, const std::string& jp) {
  const entrylog::Entries all = entrylog::load_entries(jp);
  std::unordered_map<std::string_view, const entrylog::EntryPtr*> now;
  for (const entrylog::EntryPtr& e : *all) now.emplace(e->id(), &e);
  w->moved.assign(w->cur.size(), false);
  for (size_t i = 0; i < w->cur.size(); ++i) {
    if (!entrylog::is_current(w->cur[i])) continue;
    auto it = now.find(w->loaded[i]->id());
    if (it == now.end()) {
      w->moved[i] = true;
      continue;
    }
    const entrylog::EntryPtr& e = *it->second;
    // The same record: nothing but this pass has written it.
    if (e == w->loaded[i]) continue;
    if (!e->current()) {
      w->moved[i] = true;
      continue;
    }
    const Json fresh = e->to_json();
    for (const char* key : kDecidingKeys) {
      const Json* a = json::find(w->cur[i], key);
      const Json* b = json::find(fresh, key);
      if ((a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b)) {
        w->moved[i] = true;
        break;
      }
    }
  }
}

// The alive entries created since the last merge step, the newest MERGE_WINDOW of them
// (as positions in w.alive).
std::vector<size_t> merge_candidates(const Working& w, const std::string& last_merge) {
  std::vector<size_t> recent;
  for (size_t k = 0; k < w.alive.size(); ++k) {
    if (last_merge.empty() || json::get_str(w.cur[w.alive[k]], "created_at") >= last_merge) {
      recent.push_back(k);
    }
  }
  if (recent.size() > MERGE_WINDOW) {
    std::stable_sort(recent.begin(), recent.end(), [&w](size_t x, size_t y) {
      return json::get_str(w.cur[w.alive[x]], "created_at") <
             json::get_str(w.cur[w.alive[y]], "created_at");
    });
    recent.erase(recent.begin(), recent.end() - MERGE_WINDOW);
  }
  return recent;
}

// Replaces the entry log by its entry records: the current ones, then those retired at
// or after the cut-off; lines appended meanwhile are carried over. A missing log stays
// missing, and so does a log that is still the file `last` compaction wrote while no
// retired entry has passed the cut-off since (the rewrite would give the same lines).
// Returns the identity of the log it leaves. REQUIRES: the directory's dir_lock held.
std::optional<fsx::FileIdent> compact_entry_log(const std::string& jp, const scoring::DateTime& now,
                                                const std::optional<fsx::FileIdent>& last) {
  const auto ident = fsx::settled_ident(jp);
  if (!ident) return std::nullopt;
  const std::string cutoff = scoring::iso_days_ago(now, scoring::SUPERSEDED_RETAIN_DAYS);
  // Read after the size, so nothing before it is missed; the lock keeps this process's
  // writers from adding a record twice (once folded here, once carried over).
  const entrylog::Entries all = entrylog::load_entries(jp);
  if (last && *last == *ident &&
      std::none_of(all->begin(), all->end(), [&cutoff](const entrylog::EntryPtr& e) {
        return !e->current() && json::get_str(e->to_json(), "valid_to") < cutoff;
      })) {
    return ident;
  }
  std::vector<Json> keep;
  for (const entrylog::EntryPtr& e : *all) {
    if (e->current()) keep.push_back(scoring::clean_entry(e->to_json()));
  }
  // Retired entries come from the reload too: one retired by another writer during the
  // pass keeps its history instead of vanishing with its current copy.
  for (const entrylog::EntryPtr& e : *all) {
    if (e->current()) continue;
    Json tree = e->to_json();
    if (json::get_str(tree, "valid_to") >= cutoff) {
      keep.push_back(scoring::clean_entry(tree));
    }
  }
  entrylog::rewrite_log(jp, keep, ident->size);
  return fsx::file_ident(jp);
}

}  // namespace

namespace {

// The counters of one pass.
struct Counts {
  int64_t decayed = 0, reinforced = 0, merged = 0, pruned = 0;
};

// Loads the current entries into w, rescores their salience (appending each change
// dated `now`) and flags stale anchors. REQUIRES: the directory's dir_lock held:
// loading and rescoring under it keeps a concurrent verdict's salience from being
// overwritten by a value computed from the one before it.
moorings::StaleCounts rescore_salience(Working* w, const std::string& mem_dir,
                                       const std::string& jp, const scoring::DateTime& now,
                                       Counts* counts) {
  const entrylog::Entries loaded = entrylog::current_entries(entrylog::load_entries(jp));
  for (const entrylog::EntryPtr& e : *loaded) w->cur.push_back(e->to_json());
  w->loaded = *loaded;
  const std::string at = iso_seconds(now);
  for (Json& e : w->cur) {
    if (is_pinned(e)) continue;
    const std::optional<double> old = entrylog::finite_salience(e);
    if (!old) continue;  // not a number: nothing to scale
    const double fresh = salience::rescored(e, *old, now);
    if (std::fabs(fresh - *old) < salience::kMinStep) continue;
    // Dated `now`, so the next pass measures its decay from this very value.
    entrylog::append_salience_at(jp, json::get_str(e, "id"), fresh, at);
    e["salience"] = fresh;
    ++(fresh < *old ? counts->decayed : counts->reinforced);
  }
  return moorings::staleness_pass(jp, w->cur, moorings::root_for_mem_dir(mem_dir).value_or(""));
}

// Indexes the entries not retired and their marked copies (w->alive, w->refs).
void collect_alive(Working* w, const std::string& mem_dir) {
  for (size_t i = 0; i < w->cur.size(); ++i) {
    if (!entrylog::is_current(w->cur[i])) continue;
    w->alive.push_back(i);
    Json ref = w->cur[i];
    if (json::get_str(ref, "_dir").empty()) ref["_dir"] = mem_dir;
    w->refs.push_back(entrylog::Entry::from_json(std::move(ref)));
  }
  w->words.resize(w->alive.size());
}

// Retires the lower-ranked of each pair of near-duplicates among the merge candidates
// (cosine over vecs with an embedder, word overlap without), then stamps the merge
// marker: the number merged. REQUIRES: the directory's dir_lock held, w->moved marked.
int64_t merge_duplicates(Working* w, const std::string& mem_dir, const std::string& jp,
                         const EmbedFn& emb, const VectorMap& vecs, Retriever& retriever) {
  const double thr = emb ? scoring::DUP_SIM_SEMANTIC : scoring::DUP_SIM_LEXICAL;
  int64_t merged = 0;
  const std::string mark = pathx::join(mem_dir, MERGE_MARKER);
  std::string last_merge;
  try {
    if (auto data = fsx::read_file(mark)) last_merge = std::string(text::strip(*data));
  } catch (const std::system_error&) {
  }
  // The facts of the alive entries, worked out once for every candidate's similarities.
  const FactsList facts = emb ? retriever.facts_for(w->refs) : FactsList();
  for (size_t ka : merge_candidates(*w, last_merge)) {
    Json& a = w->cur[w->alive[ka]];
    if (!entrylog::is_current(a) || is_pinned(a) || w->moved[w->alive[ka]]) continue;
    const std::string a_id = json::get_str(a, "id");
    std::optional<SimMap> sims;
    if (emb) {
      if (const VectorRef* ref = vecs.find(a_id)) {
        const std::vector<double> qv(ref->vec.begin(), ref->vec.end());
        sims = retriever.bulk_sims(qv, facts, vecs);
      }
    }
    for (size_t kb = 0; kb < w->alive.size() && entrylog::is_current(a); ++kb) {
      Json& b = w->cur[w->alive[kb]];
      if (kb == ka || !entrylog::is_current(b) || w->moved[w->alive[kb]]) continue;
      double sim;
      if (sims) {
        auto it = sims->find(id_view(b));
        sim = it == sims->end() ? 0.0 : it->second;
      } else {
        sim = jaccard(w->words_of(ka), w->words_of(kb));
      }
      if (sim < thr) continue;
      const bool keep_a = scoring::rank_key(a) >= scoring::rank_key(b);
      Json& keep = keep_a ? a : b;
      Json& drop = keep_a ? b : a;
      entrylog::append_invalidation(jp, json::get_str(drop, "id"),
                                    "merge:" + json::get_str(keep, "id"));
      drop["valid_to"] = scoring::now_iso();
      ++merged;
    }
  }
  consolidate::write_soft(mark, scoring::now_iso());
  return merged;
}

// Retires the prunable current entries: the number pruned. REQUIRES: the directory's
// dir_lock held, w->moved marked.
int64_t prune_expired(Working* w, const std::string& jp, const scoring::DateTime& now) {
  int64_t pruned = 0;
  for (size_t i = 0; i < w->cur.size(); ++i) {
    Json& e = w->cur[i];
    if (!entrylog::is_current(e) || is_pinned(e) || w->moved[i] || !prunable(e, now)) continue;
    entrylog::append_invalidation(jp, json::get_str(e, "id"), "prune");
    e["valid_to"] = scoring::now_iso();
    ++pruned;
  }
  return pruned;
}

void compact_ledger(const std::string& mem_dir) {
  try {
    eventbook::rewrite_ledger(mem_dir);
  } catch (const std::exception& e) {
    // Ledger compaction only saves space; the pass stands without it.
    diag_once("compaction of the ledger of " + mem_dir,
              "ledger of " + mem_dir + " not compacted: " + e.what());
    return;
  }
  diag_forget("compaction of the ledger of " + mem_dir);
}

}  // namespace

Consolidator::Consolidator(DirLocks& dir_locks, ModelServers& models, Retriever& retriever,
                           Ingestor& ingestor, Seams& seams, const genclient::Clock& clock,
                           Shared shared)
    : dir_locks_(dir_locks),
      models_(models),
      retriever_(retriever),
      ingestor_(ingestor),
      seams_(seams),
      clock_(clock),
      shared_(shared) {
  seams_.consolidate_dir = [this](const std::string& dir, const DateTimeOpt& now, bool force) {
    return consolidate_dir(dir, now, force);
  };
  seams_.reflect_core = [this](const std::string& dir, const entrylog::Entries& cur) {
    reflect_core(dir, cur ? *cur : entrylog::EntryList{});
    return Json();
  };
  seams_.synthesize_insights = [this](const std::string& dir, const entrylog::Entries& cur) {
    return Json(synthesize_insights(dir, cur ? *cur : entrylog::EntryList{}));
  };
}

Json Consolidator::consolidate(const std::string& ws, const std::string& root,
                               const DateTimeOpt& now) {
  return consolidate_dir(entrylog::scope_dir(ws, root, "channel"), now, true);
}

bool Consolidator::begin_pass(std::unique_lock<std::mutex>& pass, const std::string& mem_dir,
                              const std::string& jp, bool force) {
  if (force) {
    pass.lock();
    return true;
  }
  // The whole identity, not the modification time alone: an append within the
  // file system's timestamp granularity must not pass for an unchanged log.
  const std::optional<fsx::FileIdent> ident = fsx::file_ident(jp);
  {
    std::lock_guard lk(seen_mu_);
    auto it = seen_.find(mem_dir);
    if (it != seen_.end() && it->second.at >= 0 && ident && it->second.log == ident &&
        monotonic() - it->second.at < CONSOLIDATE_FORCE_SEC) {
      return false;
    }
  }
  // The pass running now does this directory's work.
  return pass.try_lock();
}

entrylog::Entries Consolidator::compact_and_render(const std::string& mem_dir,
                                                   const std::string& jp,
                                                   const scoring::DateTime& now) {
  std::optional<fsx::FileIdent> compacted;
  {
    std::lock_guard lk(seen_mu_);
    compacted = seen_[mem_dir].compacted;
  }
  compacted = compact_entry_log(jp, now, compacted);
  {
    std::lock_guard lk(seen_mu_);
    seen_[mem_dir].compacted = compacted;
  }
  entrylog::Entries final_cur = entrylog::current_entries(entrylog::load_entries(jp));
  consolidate::replace_soft(entrylog::view_path(mem_dir), [&] {
    entrylog::write_view(mem_dir, entrylog::render_view(*final_cur));
  });
  return final_cur;
}

Json Consolidator::reflect(const std::string& mem_dir, const entrylog::Entries& cur) {
  if (!seams_.reflect_core || !seams_.synthesize_insights) {
    throw std::logic_error("reflection is not available");
  }
  seams_.reflect_core(mem_dir, cur);
  return seams_.synthesize_insights(mem_dir, cur);
}

void Consolidator::record_pass(const std::string& mem_dir, const std::string& jp) {
  if (const std::optional<fsx::FileIdent> ident = fsx::file_ident(jp)) {
    std::lock_guard lk(seen_mu_);
    Seen& seen = seen_[mem_dir];
    seen.log = *ident;
    seen.at = monotonic();
  }
}

Json Consolidator::consolidate_dir(const std::string& mem_dir, const DateTimeOpt& now_arg,
                                   bool force) {
  const scoring::DateTime now = aware_now(now_arg);
  const std::string jp = entrylog::jsonl_path(mem_dir);

  std::unique_lock pass(consolidating_.for_dir(mem_dir), std::defer_lock);
  if (!begin_pass(pass, mem_dir, jp, force)) return skip_report();

  Counts counts;
  moorings::StaleCounts stale;
  Working w;
  {
    std::lock_guard dir(dir_lock(mem_dir));
    stale = rescore_salience(&w, mem_dir, jp, now, &counts);
  }

  const EmbedFn emb = models_.ensure_embedder(false);
  collect_alive(&w, mem_dir);
  VectorMap vecs;
  if (emb) vecs = retriever_.entry_vectors(emb, w.refs);

  entrylog::Entries final_cur;
  {
    std::lock_guard dir(dir_lock(mem_dir));
    mark_moved(&w, jp);
    counts.merged = merge_duplicates(&w, mem_dir, jp, emb, vecs, retriever_);
    counts.pruned = prune_expired(&w, jp, now);
    final_cur = compact_and_render(mem_dir, jp, now);
  }

  const Json insights = reflect(mem_dir, final_cur);
  compact_ledger(mem_dir);
  record_pass(mem_dir, jp);
  return Json{{"decayed", counts.decayed},
              {"reinforced", counts.reinforced},
              {"merged", counts.merged},
              {"pruned", counts.pruned},
              {"code_stale", stale.code_stale},
              {"cmd_missing", stale.cmd_missing},
              {"insights", insights.is_number_integer() ? insights.get<int64_t>() : 0},
              {"current", static_cast<int64_t>(final_cur->size())}};
}

Json Consolidator::consolidate_all(const DateTimeOpt& now) {
  static constexpr const char* kCounters[] = {"merged", "pruned", "reinforced", "decayed",
                                              "insights"};
  Json totals = Json::object();
  totals["scopes"] = 0;
  for (const char* k : kCounters) totals[k] = 0;
  for (const std::string& root : shared_.seen_roots.copy()) {
    for (const char* ref : {"project", "user"}) {
      const std::string dir = entrylog::dir_for_ref(root, ref);
      if (dir.empty() || !pathx::isdir(dir)) continue;
      Json report;
      try {
        if (!seams_.consolidate_dir) throw std::logic_error("consolidation is not available");
        report = seams_.consolidate_dir(dir, now, false);
      } catch (const std::exception& e) {
        // One directory's failure must not end the pass; a lasting one is told once.
        diag_once("consolidation of " + dir, "consolidation of " + dir + " failed: " + e.what());
        continue;
      }
      diag_forget("consolidation of " + dir);
      totals["scopes"] = totals["scopes"].get<int64_t>() + 1;
      for (const char* k : kCounters) {
        totals[k] = totals[k].get<int64_t>() + json::get_int(report, k, 0);
      }
    }
  }
  return totals;
}

}  // namespace ostrel::engine
