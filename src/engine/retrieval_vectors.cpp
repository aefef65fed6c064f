// Entry vectors: stored rows, fresh embeddings appended to the caches, row norms and the
// similarity kernel; ranking through id maps.
#include <algorithm>
#include <cmath>

#include "core/diag.hpp"
#include "core/json.hpp"
#include "core/parallel.hpp"
#include "engine/dir_locks.hpp"
#include "engine/model_servers.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_caches.hpp"
#include "engine/retrieval_internal.hpp"
#include "models/genclient.hpp"

namespace ostrel::engine {

// ---- Vectors -----------------------------------------------------------------------------------

bool Retriever::flush_pending(const std::string& d) {
  std::vector<embedbank::EmbedPair> pairs;
  // Takes the vectors a background dimension rebuild of d has made so far and writes them; the
  // returned flag comes from take_rebuilt, and entry_vectors reads it as a rebuild of d still
  // running.
  const bool running = bg_->take_rebuilt(d, &pairs);
  if (!pairs.empty()) store_vectors(d, std::move(pairs));
  return running;
}

void Retriever::store_vectors(const std::string& d, std::vector<embedbank::EmbedPair> pairs) {
  std::lock_guard lock(dir_locks_.for_dir(d));
  // erased_ is checked under the same directory lock as the append, so an id erased before this
  // write does not get its vector back in the cache.
  std::erase_if(pairs, [&](const embedbank::EmbedPair& p) { return erased_(d, p.id); });
  if (pairs.empty()) return;
  std::string why = "a data file could not be written";
  try {
    // A false return or a system_error both fall through to the in-memory store; why then holds
    // the error text, or the default text when append only returned false.
    if (embedbank::append_embed_vectors(d, pairs)) return;
  } catch (const std::system_error& err) {
    why = err.what();
  }
  // The cache is rebuildable: a workspace that cannot take it is served from memory.
  if (unsaved_->keep(d, std::move(pairs))) {
    diagf("embedding cache of %s cannot be written (%s): its vectors are kept in memory", d.c_str(),
          why.c_str());
  }
}

void Retriever::forget_vector(const std::string&, std::string_view id) {
  // Every directory: the caller may spell the directory otherwise, and ids are unique.
  unsaved_->forget(id);
}

VectorMap Retriever::entry_vectors(const EmbedFn& embedder, const EntryList& entries) {
  return entry_vectors(embedder, entries, facts_for(entries));
}

VectorMap Retriever::entry_vectors(const EmbedFn& embedder, const EntryList& entries,
                                   const FactsList& facts) {
  // facts[i] must describe entries[i]: the directory and id of each entry are read from facts at
  // the same index.
  VectorMap out;
  std::vector<size_t> missing;
  std::unordered_map<std::string, embedbank::EmbedCachePtr, IdHash, std::equal_to<>> loaded;
  std::unordered_set<std::string, IdHash, std::equal_to<>> rebuilding;
  std::string_view last_dir;
  // Points into loaded; unordered_map keeps element addresses stable across emplace, so the
  // pointer stays valid while other directories are added.
  const embedbank::EmbedCachePtr* cache = nullptr;
  bool last_rebuilding = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view d = facts[i]->dir;
    if (!d.empty()) {
      // Entries come in runs of one directory, so the map is searched only when the directory
      // changes.
      if (!cache || d != last_dir) {
        auto it = loaded.find(d);
        if (it == loaded.end()) {
          const std::string dir(d);
          // Pending rebuilt vectors are stored before the cache loads, so the loaded cache already
          // holds them.
          if (flush_pending(dir)) rebuilding.insert(dir);
          it = loaded.emplace(dir, embedbank::load_embed_cache(dir)).first;
        }
        last_dir = d;
        cache = &it->second;
        last_rebuilding = rebuilding.find(d) != rebuilding.end();
      }
      const std::string_view id = facts[i]->id;
      if (const uint32_t k = (*cache)->row_of(id); k != KeyIndex::kNone) {
        out.put_cached(id, *cache, k);
        continue;
      }
      // The background rebuild embeds it; until then it has no vector.
      if (last_rebuilding) continue;
    }
    // Reached for entries with no directory and for uncached entries of a directory that is not
    // rebuilding.
    missing.push_back(i);
  }
  embed_missing(embedder, entries, facts, missing, [&](size_t i, std::vector<float> v) {
    out.put_fresh(detail::id_of(*entries[i]), std::move(v));
  });
  return out;
}

void Retriever::embed_missing(const EmbedFn& embedder, const EntryList& entries,
                              const FactsList& facts, const std::vector<size_t>& missing,
                              const std::function<void(size_t, std::vector<float>)>& put) {
  if (missing.empty() || !embedder) return;
  // Indices the in-memory store can answer go to put there; only those serve returns are sent to
  // the embedder.
  const std::vector<size_t> todo = unsaved_->serve(missing, facts, put);
  constexpr size_t kBatch = 128;
  std::vector<std::string> dir_order;
  std::unordered_map<std::string, std::vector<embedbank::EmbedPair>> queued;
  // Example: 300 indices give batches [0,128), [128,256) and [256,300); a batch that fails or
  // returns the wrong count is skipped, leaving its entries without a vector this time.
  for (size_t lo = 0; lo < todo.size(); lo += kBatch) {
    const size_t hi = std::min(todo.size(), lo + kBatch);
    std::vector<std::string> texts;
    texts.reserve(hi - lo);
    for (size_t i = lo; i < hi; ++i) {
      texts.push_back(genclient::e5_passage(json::get_str(entries[todo[i]]->json(), "text")));
    }
    auto vecs = embedder(texts);
    if (!vecs || vecs->size() != texts.size()) {
      diagf("embed batch failed (%zu texts) — retrying next retrieval", texts.size());
      continue;
    }
    for (size_t i = lo; i < hi; ++i) {
      const entrylog::Entry& e = *entries[todo[i]];
      const std::vector<double>& v = (*vecs)[i - lo];
      // The returned map gets floats, while the queued pair keeps the embedder's doubles for the
      // cache.
      put(todo[i], std::vector<float>(v.begin(), v.end()));
      const std::string d(dir_of(e));
      if (d.empty()) continue;
      if (!queued.count(d)) dir_order.push_back(d);
      queued[d].push_back(embedbank::EmbedPair{detail::id_of(e), v});
    }
  }
  // Directories are written in the order first seen; each one's dimension is taken from its first
  // new vector.
  for (const std::string& d : dir_order) {
    std::vector<embedbank::EmbedPair>& pairs = queued.find(d)->second;
    // A cache of another dimension would silently drop or cut these vectors.
    check_dims(pairs.front().vec.size(), embedder, entries, facts);
    store_vectors(d, std::move(pairs));
  }
}

void Retriever::check_dims(size_t dim, const EmbedFn& embedder, const EntryList& entries,
                           const FactsList& facts) {
  std::unordered_set<std::string_view> seen;
  std::string_view last;
  for (const FactsPtr& f : facts) {
    const std::string_view dv = f->dir;
    // Skipping a repeat of the previous directory is cheap; the set catches a directory that comes
    // back later.
    if (dv == last) continue;  // entries come directory by directory
    last = dv;
    if (dv.empty() || !seen.insert(dv).second) continue;
    check_dir_dim(std::string(dv), dim, embedder, entries);
  }
}

void Retriever::check_view_dims(size_t dim, const EmbedFn& embedder,
                                const std::vector<DirView>& views, const EntryList& entries) {
  std::unordered_set<std::string_view> seen;
  for (const DirView& v : views) {
    // The entries of a view's list all carry its directory as their mark.
    if (v.slot.list->empty() || v.dir.empty() || !seen.insert(v.dir).second) continue;
    check_dir_dim(v.dir, dim, embedder, entries);
  }
}

void Retriever::check_dir_dim(const std::string& d, size_t dim, const EmbedFn& embedder,
                              const EntryList& entries) {
  auto cache = embedbank::load_embed_cache(d);
  // An empty cache accepts any dimension; only a non-empty cache of another dimension triggers the
  // reset.
  if (!cache->empty() && cache->dim != dim)
    reset_for_new_dim(d, cache->dim, dim, embedder, entries);
}

void Retriever::reset_for_new_dim(const std::string& d, size_t old_dim, size_t new_dim,
                                  const EmbedFn& embedder, const EntryList& entries) {
  // Only the caller for whom begin_rebuild returns true resets d; the others return at once.
  if (!bg_->begin_rebuild(d)) return;
  {
    // The three files and the memoized cache go together under the directory lock, so an append in
    // this process sees either the old cache or none.
    std::lock_guard lock(dir_locks_.for_dir(d));
    for (const std::string& p : {embedbank::embed_ids_path(d), embedbank::embed_cache_path(d),
                                 embedbank::embed_meta_path(d)}) {
      try {
        fsx::remove_file(p);
      } catch (const std::system_error& err) {
        // The next append then finds the old dimension and resets again.
        diagf("embedding cache reset failed: %s", err.what());
      }
    }
    embedbank::EMBED_MEMO.erase(d);
  }
  // The in-memory vectors and the norms are of the old dimension too, so they go before
  // re-embedding starts.
  unsaved_->drop(d);
  drop_dir_matrix(d);
  // Holds shared pointers to this directory's entries, so the background thread keeps them alive
  // after the caller returns.
  auto mine = std::make_shared<EntryList>();
  for (const EntryPtr& e : entries) {
    if (dir_of(*e) == d) mine->push_back(e);
  }
  diagf(
      "embedding dimension of %s changed (%zu -> %zu): vector cache reset, re-embedding %zu "
      "entries in the background",
      d.c_str(), old_dim, new_dim, mine->size());
  auto work = [this, d, embedder, mine] {
    // Best effort: what is not embedded here is embedded by later retrievals.
    constexpr size_t kBatch = 128;
    for (size_t lo = 0; lo < mine->size(); lo += kBatch) {
      // A stopping engine ends the work between batches; end_rebuild still runs below.
      if (bg_->stopping()) break;
      const size_t hi = std::min(mine->size(), lo + kBatch);
      std::vector<std::string> texts;
      for (size_t i = lo; i < hi; ++i) {
        texts.push_back(genclient::e5_passage(json::get_str((*mine)[i]->to_json(), "text")));
      }
      std::optional<std::vector<std::vector<double>>> vecs;
      try {
        vecs = embedder(texts);
      } catch (...) {
      }
      if (!vecs || vecs->size() != texts.size()) continue;
      std::vector<embedbank::EmbedPair> made;
      for (size_t i = lo; i < hi; ++i)
        made.push_back({detail::id_of(*(*mine)[i]), (*vecs)[i - lo]});
      // These wait in the background store until flush_pending writes them on a later retrieval.
      bg_->add_rebuilt(d, std::move(made));
    }
    bg_->end_rebuild(d);
  };
  // Without a thread, later retrievals embed them.
  if (bg_->start(std::move(work)) != Background::Start::kStarted) bg_->end_rebuild(d);
}

std::shared_ptr<const std::vector<float>> Retriever::row_inv_norms(
    const std::string& d, const embedbank::EmbedCachePtr& cache) {
  // norms_ gives either norms that match this cache or an earlier array whose first `same` rows
  // still hold; only rows added since then are computed.
  const NormsCache::Found kept = norms_->find(d, cache);
  if (kept.norms) return kept.norms;
  const std::shared_ptr<const std::vector<float>>& before = kept.before;
  const size_t same = kept.same;
  auto inv = std::make_shared<std::vector<float>>(cache->size());
  if (same > 0) std::copy_n(before->begin(), same, inv->begin());
  const size_t rest = cache->size() - same;
  constexpr size_t kRowsPerPart = 4096;
  // Example: 2000 new rows give clamp(0, 1, kSimThreads) = 1 part; 20000 give 4 parts, up to
  // kSimThreads.
  parallel::split(rest, std::clamp<size_t>(rest / kRowsPerPart, 1, detail::kSimThreads),
                  [&](size_t lo, size_t hi) {
                    for (size_t k = same + lo; k < same + hi; ++k) {
                      auto row = cache->row(k);
                      const double n = std::sqrt(scoring::dot_f32(row, row));
                      (*inv)[k] = n > 0.0 ? static_cast<float>(1.0 / n) : 0.0f;
                    }
                  });
  norms_->store(d, cache, inv);
  return inv;
}

void Retriever::drop_dir_matrix(const std::string& d) { norms_->drop(d); }

SimMap Retriever::bulk_sims(std::span<const double> qv, const EntryList& entries,
                            const VectorMap& vecs) {
  return bulk_sims(qv, facts_for(entries), vecs);
}

SimMap Retriever::bulk_sims(std::span<const double> qv, const FactsList& facts,
                            const VectorMap& vecs) {
  // The query is converted to float once, to match the cached rows.
  const std::vector<float> q(qv.begin(), qv.end());
  const size_t n = facts.size();
  std::vector<SimInput> in(n);
  std::vector<char> has(n, 0);
  // Norms per loaded cache, fetched once per call.
  std::unordered_map<const embedbank::EmbedCache*, std::shared_ptr<const std::vector<float>>> norms;
  for (size_t i = 0; i < n; ++i) {
    const VectorRef* ref = vecs.find(facts[i]->id);
    if (!ref) continue;
    has[i] = 1;
    in[i].vec = ref->vec;
    // Only a cached vector of the query's length gets a precomputed norm; fresh vectors and
    // vectors of another length leave inv unset for sims_of.
    if (ref->vec.size() == q.size() && ref->cache) {
      auto it = norms.find(ref->cache);
      if (it == norms.end()) {
        const std::string d(facts[i]->dir);
        // Keyed by cache address, so each cache's norms are looked up once per call however many
        // entries use it.
        it = norms.emplace(ref->cache, row_inv_norms(d, vecs.snapshot_of(ref->cache))).first;
      }
      in[i].inv = &(*it->second)[ref->row];
    }
  }
  size_t work = 0;
  // The total of all vector lengths is passed to sims_of along with the inputs.
  for (const SimInput& x : in) work += x.vec.size();
  const std::vector<double> sims = sims_of(q, n, work, [&in](size_t i) { return in[i]; });
  SimMap out;
  out.reserve(vecs.size());
  for (size_t i = 0; i < n; ++i) {
    // Entries without a vector are left out of the map rather than given a score of 0.
    if (has[i]) out.insert_or_assign(std::string(facts[i]->id), sims[i]);
  }
  return out;
}

double Retriever::similarity(const std::string& a, const std::string& b) {
  EmbedFn embedder = models_.ensure_embedder();
  // Without an embedder, a text similarity is used instead.
  if (!embedder) return scoring::text_sim(a, b);
  auto va = embedder({genclient::e5_passage(a)});
  auto vb = embedder({genclient::e5_passage(b)});
  // A failed embedding gives 0, and a negative cosine is also raised to 0 below.
  if (!va || va->empty() || !vb || vb->empty()) return 0.0;
  const double c = scoring::cosine(va->front(), vb->front());
  return c > 0.0 ? c : 0.0;
}

// ---- Ranking -----------------------------------------------------------------------------------

Ranked Retriever::rank_fast(const EntryList& entries, const SimMap& sem,
                            const std::optional<scoring::DateTime>& now, size_t limit) {
  // Below RANK_ARRAY_MIN the small path never reads facts, so none are built.
  if (entries.size() < RANK_ARRAY_MIN) return rank_fast(entries, FactsList(), sem, now, limit);
  return rank_fast(entries, facts_for(entries), sem, now, limit);
}

Ranked Retriever::rank_fast(const EntryList& entries, const FactsList& facts, const SimMap& sem,
                            const std::optional<scoring::DateTime>& now, size_t limit) {
  Ranked out;
  out.reserve(std::min(entries.size(), limit));
  if (entries.size() < RANK_ARRAY_MIN) {
    // rank_entries returns pointers to the JSON of each entry; at maps each pointer back to its
    // entry.
    std::vector<const Json*> ptrs;
    std::unordered_map<const Json*, size_t> at;
    ptrs.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      ptrs.push_back(&entries[i]->json());
      at.emplace(ptrs.back(), i);
    }
    const std::unordered_map<std::string, double> plain(sem.begin(), sem.end());
    for (const scoring::RankedPair& p : scoring::rank_entries(std::move(ptrs), plain, now)) {
      // rank_entries sorts every entry, and only the first limit are kept.
      if (out.size() == limit) break;
      out.push_back(Scored{entries[at[p.entry]], p.score});
    }
    return out;
  }
  // An entry with no similarity in sem scores with a semantic part of 0.0; best_of then keeps the
  // top limit entries.
  const std::vector<double> score = detail::hybrid_scores(facts, now, [&](size_t i) {
    auto s = sem.find(facts[i]->id);
    return s == sem.end() ? 0.0 : s->second;
  });
  return detail::best_of(entries, score, limit);
}

}  // namespace ostrel::engine
