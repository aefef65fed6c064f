// Embedding vectors of one memory directory's entries for the storing and
// reconciliation decisions: read from the directory's embedding cache, and for entries
// not cached yet embedded (in batches of 128) and appended to it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stores/embedbank.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::ingest {

using Embedder =
    std::function<std::optional<std::vector<std::vector<double>>>(const std::vector<std::string>&)>;

inline constexpr size_t kEmbedBatch = 128;

class DirVectors {
 public:
  // The vectors of entries (all of mem_dir). Entries missing from the cache are embedded
  // with emb and appended; a batch that fails writes "embed batch failed" and leaves its
  // entries without a vector. REQUIRES: mem_dir's write lock held (cache appends).
  DirVectors(const Embedder& emb, const std::string& mem_dir, const entrylog::EntryList& entries);

  // Cosine similarity (negative values as 0.0) of q to each entry that has a vector, in
  // entries order. Computed in double precision.
  std::vector<std::pair<const entrylog::Entry*, double>> sims(
      std::span<const double> q, const entrylog::EntryList& entries) const;

 private:
  embedbank::EmbedCachePtr cache_;
  // Vectors embedded by this object that the cache did not take.
  std::unordered_map<std::string, std::vector<double>> fresh_;
};

// Cosine similarity of a vector and a cached row, in double precision; 0.0 for empty
// vectors, different lengths or a zero norm.
double cosine(std::span<const double> a, std::span<const float> b);

}  // namespace ostrel::ingest
