/*
 * Builds embedding vectors for one memory directory's entries and scores a query against them. The
 * constructor loads the directory's embedding cache and finds the entries whose id it lacks. It
 * embeds those in batches of kEmbedBatch, appends the vectors that succeeded, and then reloads the
 * cache. Any vector the reloaded cache still lacks is kept in fresh_. sims looks each entry up in
 * fresh_ first and then in the cache, so an entry found in neither gets no score.
 */
#include "engine/ingest_vectors.hpp"

#include <algorithm>
#include <cmath>

#include "core/diag.hpp"
#include "core/json.hpp"
#include "models/genclient.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::ingest {

DirVectors::DirVectors(const Embedder& emb, const std::string& mem_dir,
                       const entrylog::EntryList& entries)
    : cache_(embedbank::load_embed_cache(mem_dir)) {
  // Entries with an empty id are skipped because sims could never look their vector up.
  std::vector<std::pair<std::string, std::string>> missing;  // (id, passage)
  for (const entrylog::EntryPtr& e : entries) {
    const std::string& id = e->id();
    if (id.empty() || cache_->contains(id)) continue;
    missing.emplace_back(id, genclient::e5_passage(json::get_str(e->to_json(), "text")));
  }
  // With nothing missing, or an empty embedder, the loaded cache alone serves sims, and uncached
  // entries get no similarity.
  if (missing.empty() || !emb) return;
  std::vector<embedbank::EmbedPair> fresh;
  // Example: 300 missing entries give the batches [0,128), [128,256) and [256,300).
  for (size_t at = 0; at < missing.size(); at += kEmbedBatch) {
    const size_t end = std::min(missing.size(), at + kEmbedBatch);
    std::vector<std::string> texts;
    for (size_t i = at; i < end; ++i) texts.push_back(missing[i].second);
    std::optional<std::vector<std::vector<double>>> vecs = emb(texts);
    // A reply whose vector count differs from the batch cannot be matched to ids, so the whole
    // batch is dropped and its entries stay uncached for a later construction to retry.
    if (!vecs || vecs->size() != texts.size()) {
      diagf("embed batch failed (%zu texts) — retrying next retrieval", texts.size());
      continue;
    }
    // The reply's vectors are indexed from the batch start, hence i - at.
    for (size_t i = at; i < end; ++i)
      fresh.push_back({missing[i].first, std::move((*vecs)[i - at])});
  }
  if (fresh.empty()) return;
  embedbank::append_embed_vectors(mem_dir, fresh);
  // The reload picks up what the append wrote, so the vectors it took are then served from the
  // cache.
  cache_ = embedbank::load_embed_cache(mem_dir);
  for (embedbank::EmbedPair& p : fresh) {
    // Only vectors the reload does not show stay in memory, so this object can still score those
    // entries.
    if (!cache_->contains(p.id)) fresh_.emplace(std::move(p.id), std::move(p.vec));
  }
}

std::vector<std::pair<const entrylog::Entry*, double>> DirVectors::sims(
    std::span<const double> q, const entrylog::EntryList& entries) const {
  std::vector<std::pair<const entrylog::Entry*, double>> out;
  out.reserve(entries.size());
  for (const entrylog::EntryPtr& e : entries) {
    const std::string& key = e->id();
    if (key.empty()) continue;
    double sim;
    // fresh_ holds double vectors and the cache holds float rows, which is why there are two
    // cosine overloads.
    if (auto it = fresh_.find(key); it != fresh_.end()) {
      sim = scoring::cosine(q, std::span<const double>(it->second));
    } else if (auto row = cache_->find(key)) {
      sim = cosine(q, *row);
    } else {
      continue;
    }
    out.emplace_back(e.get(), std::max(sim, 0.0));
  }
  return out;
}

double cosine(std::span<const double> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double y = b[i];
    dot += a[i] * y;
    na += a[i] * a[i];
    nb += y * y;
  }
  // A zero norm would divide by zero, so it scores 0.0 instead.
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace ostrel::ingest
