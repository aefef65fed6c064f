// Similarity of a whole pool place by place: each directory's list keeps the places of
// its ids and its rows in the embedding cache from one reload to the next, so a prompt
// makes no lookup by id for the entries that did not change.
#include <algorithm>
#include <unordered_map>

#include "core/parallel.hpp"
#include "core/text.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_internal.hpp"

namespace ostrel::engine {

namespace detail {

// Maps each id to its place in the list. An empty id, or an id seen before (insert then returns
// the earlier place), clears unique: for ids a,b,a the third insert returns 0, not 2.
std::shared_ptr<const IdPlaces> make_places(const FactsList& facts) {
  auto places = std::make_shared<IdPlaces>();
  places->at.reserve(facts.size());
  for (size_t k = 0; k < facts.size(); ++k) {
    const std::string_view id = facts[k]->id;
    const uint32_t at = static_cast<uint32_t>(k);
    if (id.empty() || places->at.insert(id, at, [&](uint32_t j) { return facts[j]->id; }) != at) {
      places->unique = false;
    }
  }
  return places;
}

// Rows must be rebuilt when there are none, when they were made for another cache, or when their
// count no longer matches the list.
bool fresh_rows(const EntriesSlot& slot, const embedbank::EmbedCachePtr& cache) {
  return !slot.rows || slot.rows->cache != cache || slot.rows->row.size() != slot.facts->size();
}

std::shared_ptr<const RowPlaces> make_rows(const EntriesSlot& slot,
                                           const embedbank::EmbedCachePtr& cache) {
  const FactsList& facts = *slot.facts;
  auto rows = std::make_shared<RowPlaces>();
  rows->cache = cache;
  rows->row.resize(facts.size());
  // An append keeps every id of the snapshot it was made from at its row: only the
  // entries that had none are looked up.
  const RowPlaces* before = slot.rows.get();
  // The old rows are reused only when they are as many as the entries and the cache reports the
  // old rows' generation as an ancestor.
  const bool carried = before && before->row.size() == facts.size() &&
                       cache->ancestor(before->cache->generation).has_value();
  // One part per 8192 entries, clamped to between 1 and 8: 20000 entries give 2 parts.
  constexpr size_t kPerPart = 8192;
  parallel::split(
      facts.size(), std::clamp<size_t>(facts.size() / kPerPart, 1, 8), [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
          // Entries that had no row before are looked up again, since their vectors may have been
          // added since.
          rows->row[k] =
              carried && before->row[k] != kNoPlace ? before->row[k] : row_in(*cache, facts[k]->id);
        }
      });
  return rows;
}

}  // namespace detail

// Makes one view per resolved source, in the order given, and joins the non-empty core texts of
// their directories with a blank line into core.
std::vector<Retriever::DirView> Retriever::load_views(const std::string& root,
                                                      const std::string& reader, std::string* core,
                                                      bool with_uses) {
  std::vector<DirView> out;
  std::vector<std::string> cores;
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    out.push_back(DirView{src.dir, current_slot(src.scope, src.dir, with_uses)});
    std::string c = entrylog::read_core(src.dir);
    if (!c.empty()) cores.push_back(std::move(c));
  }
  *core = text::join(cores, "\n\n");
  return out;
}

// Storing the list, places and rows back in entries_ lets a later load of this directory reuse
// them.
void Retriever::keep_in_slot(const DirView& view) {
  entries_->keep_places(view.dir, view.slot.list, view.slot.places, view.slot.rows);
}

// Places are built on first need and kept in the slot.
std::shared_ptr<const IdPlaces> Retriever::places_of(DirView& view) {
  if (view.slot.places) return view.slot.places;
  view.slot.places = detail::make_places(*view.slot.facts);
  keep_in_slot(view);
  return view.slot.places;
}

std::shared_ptr<const RowPlaces> Retriever::rows_of(DirView& view,
                                                    const embedbank::EmbedCachePtr& cache) {
  if (!detail::fresh_rows(view.slot, cache)) return view.slot.rows;
  view.slot.rows = detail::make_rows(view.slot, cache);
  keep_in_slot(view);
  return view.slot.rows;
}

std::optional<Retriever::PoolSims> Retriever::pool_sims(std::span<const double> qv,
                                                        const EmbedFn& embedder,
                                                        std::vector<DirView>& views,
                                                        const EntryList& entries,
                                                        const FactsList& facts) {
  // Each id must name one place, so that a change by id is a change at its place.
  std::vector<std::shared_ptr<const IdPlaces>> places;
  for (DirView& v : views) {
    places.push_back(places_of(v));
    // A repeated or empty id within a directory rules out the place-by-place path.
    if (!places.back()->unique) return std::nullopt;
    // An id of this view that is also found in any earlier view rules it out too, so each id names
    // one place across the pool.
    for (size_t p = 0; p + 1 < places.size(); ++p) {
      for (const FactsPtr& f : *v.slot.facts) {
        if (places[p]->find(f->id, *views[p].slot.facts) != KeyIndex::kNone) return std::nullopt;
      }
    }
  }
  const std::vector<float> q(qv.begin(), qv.end());
  const size_t n = entries.size();
  // Places start with no vector; sim is filled in later by sims_of.
  PoolSims out{{}, std::vector<char>(n, 0)};
  std::vector<size_t> missing;
  // Each view's rows cover a run of the pool's places; the kernel reads them there.
  struct Run {
    size_t begin = 0, end = 0;
    std::shared_ptr<const RowPlaces> rows;
    std::shared_ptr<const std::vector<float>> inv;
  };
  std::vector<Run> runs;
  size_t at = 0, work = 0;
  for (DirView& v : views) {
    const size_t size = v.slot.list->size();
    if (size == 0) continue;
    // When flush_pending returns true, entries of this directory without a row are not queued for
    // embedding now.
    const bool rebuilding = flush_pending(v.dir);
    Run run{at, at + size, rows_of(v, embedbank::load_embed_cache(v.dir)), nullptr};
    const embedbank::EmbedCache& cache = *run.rows->cache;
    // Inverse norms are used only when the cache's dimension matches the query; otherwise inv
    // stays null.
    if (cache.dim == q.size()) run.inv = row_inv_norms(v.dir, run.rows->cache);
    for (size_t k = 0; k < size; ++k, ++at) {
      if (run.rows->row[k] != kNoPlace) {
        out.has[at] = 1;
        // work counts the floats the kernel will read, and sims_of picks its thread count from it.
        work += cache.dim;
      } else if (!rebuilding) {
        missing.push_back(at);  // the background rebuild embeds the others
      }
    }
    runs.push_back(std::move(run));
  }
  std::unordered_map<size_t, std::vector<float>> fresh;  // by place; few
  // Each freshly embedded vector is kept by its place and marks that place as having a vector.
  embed_missing(embedder, entries, facts, missing, [&](size_t i, std::vector<float> vec) {
    work += vec.size();
    fresh[i] = std::move(vec);
    out.has[i] = 1;
  });
  out.sim = sims_of(q, n, work, [&](size_t i) -> SimInput {
    size_t r = 0;
    while (r < runs.size() && runs[r].end <= i) ++r;  // a run per view: one or two
    if (r < runs.size() && runs[r].begin <= i) {
      const Run& run = runs[r];
      if (const uint32_t row = run.rows->row[i - run.begin]; row != kNoPlace) {
        return {run.rows->cache->row(row), run.inv ? &(*run.inv)[row] : nullptr};
      }
    }
    // An empty SimInput has a length that differs from the query's, so its place scores 0.
    if (fresh.empty()) return {};
    const auto it = fresh.find(i);
    return it == fresh.end() ? SimInput{} : SimInput{it->second, nullptr};
  });
  return out;
}

// Gives the place in the whole pool: the sizes of earlier views plus the place within the view.
// Views without places are skipped, and SIZE_MAX means the id was not found.
size_t Retriever::place_in(const std::vector<DirView>& views, std::string_view id) {
  size_t at = 0;
  for (const DirView& v : views) {
    if (v.slot.places) {
      if (const uint32_t k = v.slot.places->find(id, *v.slot.facts); k != KeyIndex::kNone) {
        return at + k;
      }
    }
    at += v.slot.list->size();
  }
  return SIZE_MAX;
}

void Retriever::assoc_boost_pool(const std::string& root, const std::string& reader,
                                 const std::vector<DirView>& views, const FactsList& facts,
                                 PoolSims& ps) {
  // When no entry has a vector, there is nothing to seed from.
  if (std::find(ps.has.begin(), ps.has.end(), 1) == ps.has.end()) return;
  detail::BestThree best;
  for (size_t i = 0; i < facts.size(); ++i) {
    // Offers go in pool order, so ties keep the earlier place.
    if (ps.has[i] && best.wants(ps.sim[i])) best.offer(facts[i]->id, ps.sim[i]);
  }
  const std::unordered_set<std::string> seeds = best.ids();
  // Ids outside the pool or without a vector give null and are not raised.
  auto find = [&](const std::string& id) -> double* {
    const size_t i = place_in(views, id);
    return i < ps.has.size() && ps.has[i] ? &ps.sim[i] : nullptr;
  };
  // Only pairs that name a seed can raise anything.
  if (auto touching = assoc_touching(root, reader, seeds)) {
    detail::boost_associated(*touching, seeds, find);
  } else if (const auto merged = merged_assoc(root, reader)) {
    detail::boost_associated(*merged, seeds, find);
  }
}

}  // namespace ostrel::engine
