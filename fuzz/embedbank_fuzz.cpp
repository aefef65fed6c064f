// The embedding cache over any header, id and row bytes (or a legacy single-file
// cache): a load pairs every id with one whole row, and a removal and an append after
// it keep every other id's row.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "stores/embedbank.hpp"

using namespace ostrel;
using embedbank::EmbedCache;

namespace {

void check_shape(const EmbedCache& c) {
  fuzz::check(c.index.size() == c.ids.size(), "ids and index differ in size");
  fuzz::check(c.rows.size() == c.ids.size() * c.dim, "rows do not match ids times dim");
  for (size_t k = 0; k < c.ids.size(); ++k) {
    fuzz::check(c.row_of(c.ids[k]) == k, "index does not point at the id", c.ids[k]);
  }
}

bool same_row(const EmbedCache& a, const EmbedCache& b, const std::string& id) {
  return fuzz::same_bits(a.find(id), b.find(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool legacy = in.ConsumeBool();
  const std::string meta = in.ConsumeRandomLengthString(64);
  const std::string ids = in.ConsumeRandomLengthString(512);
  const std::string rows = in.ConsumeRemainingBytesAsString();

  const std::string dir = fuzz::fresh_dir("embed");
  embedbank::EMBED_MEMO.clear();
  if (legacy) {
    fuzz::append_bytes(dir + "/embeddings.jsonl", rows);
  } else {
    fuzz::append_bytes(embedbank::embed_meta_path(dir), meta);
    fuzz::append_bytes(embedbank::embed_ids_path(dir), ids);
    fuzz::append_bytes(embedbank::embed_cache_path(dir), rows);
  }
  const embedbank::EmbedCachePtr first = embedbank::load_embed_cache(dir);
  check_shape(*first);
  // Writers leave a cache alone whose rows do not match the stored dim.
  if (first->empty() || embedbank::embed_dim(dir) != static_cast<int64_t>(first->dim)) return 0;

  const std::string gone = first->ids.front();
  embedbank::remove_embed_vector(dir, gone);
  embedbank::EmbedPair added{"fuzz-added", std::vector<double>(first->dim, 0.25)};
  embedbank::append_embed_vectors(dir, {&added, 1});
  embedbank::EMBED_MEMO.clear();
  const embedbank::EmbedCachePtr after = embedbank::load_embed_cache(dir);
  check_shape(*after);
  fuzz::check(!after->contains(gone) || gone == added.id, "a removed id is still there", gone);
  fuzz::check(after->contains(added.id), "an appended id is missing");
  for (const std::string& id : first->ids) {
    if (id == gone || id == added.id) continue;
    fuzz::check(same_row(*first, *after, id), "an id lost its row", id);
  }
  return 0;
}
