// Embedding cache of one memory directory: the vector of every memory entry text,
// computed once by the embedding model and read back on every retrieval.
//
// File format (three files directly inside the memory directory `scope_dir`):
//   embeddings.f32        rows of dim little-endian IEEE-754 float32 values, no header,
//                         nothing between values or rows. Row k belongs to id k.
//   embeddings.ids        UTF-8, one entry id per line ("\n"), in row order. Readers
//                         strip every line and skip empty ones; LF, CRLF and CR all end
//                         a line. An id may repeat: the later row wins, the id keeps the
//                         place of its first occurrence.
//   embeddings.meta.json  {"dim": D, "dtype": "float32"}, ASCII, no final line break.
//                         Written when an append finds no usable dim; only dim is read.
// Pairs match by position only: n = min(#ids, floor(bytes(f32) / (4 * dim))); rows and
// ids after the n-th, and a partial last row, are ignored by readers.
// Writers: append_embed_vectors appends rows (one write) before ids (one write) after
// packing and checking every pair; a write that fails is truncated back. Before it
// appends it brings a torn cache (surplus rows, surplus or torn ids, a partial row)
// back into step by truncating to the shorter side. remove_embed_vector replaces both
// data files whole (unique temporary files, no fsync): first the ids by those of the
// leading pairs that the old and the new vectors file share, then the vectors, then
// the ids, so that no state in between pairs an id with another id's row. Writers of one directory
// are serialised by their callers. Writers in other processes are not locked out: a load reads both
// files through descriptors whose identity it checks against the paths before and after reading, so
// it never pairs ids and rows of different generations (a removal replaces the two files one after
// the other); a read that raced a change is retried, and never memoised. The whole cache is a
// rebuildable derived store: a data file that is a symbolic link reads as absent, and
// none is written or cut through a link or while it has another hard link (core/fsx); it is never
// fsynced, and any file of it may be deleted (the path migration does) to be rebuilt by later
// appends. Legacy: an older single-file cache embeddings.jsonl ({"id": .., "vec": [..]} per line)
// is converted once by the first load that finds it without embeddings.f32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bulkread.hpp"
#include "core/keyindex.hpp"

namespace ostrel::embedbank {

// Rows held in memory of their own, read or copied straight into fresh huge pages.
using RowBuffer = std::vector<float, bulkread::UninitAllocator<float>>;

// A snapshot's rows: the vectors file's own pages, mapped read-only, as a load finds
// them; a buffer of their own once appends, repeated ids or bad lines move them. Mapped
// rows fill no fresh memory, which costs a first load more than reading the bytes, and
// are the page cache's pages rather than a second copy of them. The writers append, or
// replace the file whole; they cut only rows paired with no id line or a torn one (and
// a failed append undoes itself), which a load never maps: the mapping stays readable
// for as long as it is held, unless another program cuts the file under it.
class Rows {
 public:
  Rows() = default;
  Rows(RowBuffer buffer) : buffer_(std::move(buffer)) {}  // NOLINT: a buffer is rows
  // The first count floats of fd, mapped; nullopt when the system refuses the mapping.
  static std::optional<Rows> map(int fd, size_t count);

  const float* data() const { return mapped_ ? mapped_.get() : buffer_.data(); }
  size_t size() const { return mapped_ ? mapped_size_ : buffer_.size(); }
  // The rows as a buffer of their own, to change (copied out of a mapping first).
  RowBuffer& buffer();

  friend bool operator==(const Rows& a, const Rows& b);

 private:
  std::shared_ptr<const float> mapped_;  // unmapped with the last snapshot sharing it
  size_t mapped_size_ = 0;
  RowBuffer buffer_;
};

// One immutable loaded cache: ids in first-occurrence order, and their rows packed
// contiguously (row k = rows[k*dim, (k+1)*dim)).
struct EmbedCache {
  // A snapshot this one was made from by appends: its ids keep their rows here, and its
  // first same_rows rows are unchanged.
  struct Ancestor {
    uint64_t generation = 0;
    size_t same_rows = 0;
  };

  size_t dim = 0;
  std::vector<std::string> ids;
  Rows rows;
  KeyIndex index;                   // id -> k, reading ids (row_of)
  uint64_t generation = 0;          // unique to this snapshot in the process
  std::vector<Ancestor> ancestors;  // the latest few, nearest first

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  bool contains(std::string_view id) const { return row_of(id) != KeyIndex::kNone; }
  // Reads the id of row k, as index needs.
  auto id_at() const {
    return [this](uint32_t k) -> std::string_view { return ids[k]; };
  }
  // The row of id, or KeyIndex::kNone.
  uint32_t row_of(std::string_view id) const { return index.find(id, id_at()); }
  std::span<const float> row(size_t k) const { return {rows.data() + k * dim, dim}; }
  // The row of id, or nullopt when the id has no vector.
  std::optional<std::span<const float>> find(std::string_view id) const;
  // What this snapshot shares with the snapshot of that generation when it was made from
  // it by appends; nullopt when it was not.
  std::optional<Ancestor> ancestor(uint64_t generation) const;
};
using EmbedCachePtr = std::shared_ptr<const EmbedCache>;

// (mtime ns of embeddings.f32, its size, mtime ns of embeddings.ids, its size), and the
// inode numbers: a replaced file written within one clock tick may keep size and mtime.
struct EmbedIdent {
  int64_t f32_mtime_ns = 0;
  int64_t f32_size = 0;
  int64_t ids_mtime_ns = 0;
  int64_t ids_size = 0;
  uint64_t f32_inode = 0;
  uint64_t ids_inode = 0;
  friend bool operator==(const EmbedIdent&, const EmbedIdent&) = default;
};

// The widest row a header may declare; a larger dim is a corrupt header (no cache).
inline constexpr int64_t kMaxEmbedDim = 65536;

// One (id, vector) pair to append. Values are converted to float32 when stored.
struct EmbedPair {
  std::string id;
  std::vector<double> vec;
};

std::string embed_cache_path(std::string_view scope_dir);
std::string embed_ids_path(std::string_view scope_dir);
std::string embed_meta_path(std::string_view scope_dir);

// The stored dim: a JSON number truncated toward zero, or a string of a decimal
// integer. 0 when the header is missing, unreadable, not JSON or without such a dim,
// and when the dim is above kMaxEmbedDim.
int64_t embed_dim(std::string_view scope_dir);
// nullopt when either data file cannot be stat'ed.
std::optional<EmbedIdent> embed_ident(std::string_view scope_dir);

// The cache of scope_dir (never null; possibly empty). Runs the legacy conversion
// first. While the data files keep their identity, returns the memoised snapshot
// itself without reading them. Never throws for OS errors (an empty cache instead);
// a bad id line (invalid UTF-8) is skipped together with its row. When other writers
// keep changing the files through every retry, the memoised snapshot (an older
// generation, paired right) or an empty cache is returned.
// Snapshots are immutable and stay valid however long a caller holds them.
// Safe for concurrent use.
EmbedCachePtr load_embed_cache(std::string_view scope_dir);

// Appends the pairs (rows first, then ids), creating the directory and, when no usable
// dim is stored, the header with the length of the first usable vector. A pair is
// skipped when its id would not read back as itself (empty, surrounded by white space,
// holding a line break), or its vector is shorter than dim or holds a value outside the
// float32 range; values after the dim-th are not stored. OS errors while writing the
// data files are swallowed (the files are truncated back) and make it return false;
// an OS error creating the directory or writing the header throws std::system_error.
// Returns true otherwise (also when no pair was usable). When the memo holds the
// directory as it was just before this append, and no other writer changed the files
// meanwhile, a new snapshot with the appended pairs is published; otherwise the
// directory leaves the memo.
// REQUIRES: appends and removals of one directory are serialised by the caller.
bool append_embed_vectors(std::string_view scope_dir, std::span<const EmbedPair> id_vecs);

// Removes entry_id by rewriting both data files (each remaining id once, at its first
// place, with its last row). Does nothing when the id is absent, or when the stored dim
// is unknown or differs from the loaded rows. Every failure is swallowed.
// Returns false when the id has a row that is still there (a failed rewrite, an unknown
// or differing dim), true otherwise.
// REQUIRES: as for append_embed_vectors.
bool remove_embed_vector(std::string_view scope_dir, std::string_view entry_id);

// Converts embeddings.jsonl into the three-file cache when it exists and embeddings.f32
// does not; deletes it and prints "migrated %d cached vectors to binary store", with
// the number of pairs actually stored, once the append has succeeded. Lines that are
// not JSON objects with a true string "id" and a list of numbers "vec" are skipped; an
// id is stored stripped of surrounding white space (as the ids file reads it back), and
// the append's own checks drop the other pairs it cannot store. OS errors end the
// conversion silently.
void migrate_legacy_embed_cache(std::string_view scope_dir);

// The process-wide memo of loaded caches: at most 9 directories, keyed by the
// directory string exactly as passed, evicted in insertion order.
// Safe for concurrent use: every operation is atomic with respect to the others.
class EmbedMemo {
 public:
  static constexpr size_t kMaxEntries = 9;

  // The snapshot stored for dir when its identity equals ident.
  EmbedCachePtr lookup(const std::string& dir, const EmbedIdent& ident) const;
  // The snapshot stored for dir whatever its identity (also put into *ident), or null.
  EmbedCachePtr peek(const std::string& dir, EmbedIdent* ident = nullptr) const;
  // Evicts the earliest entry when more than kMaxEntries - 1 are held, then sets dir's
  // entry (an existing entry keeps its place in the insertion order).
  void store(const std::string& dir, const EmbedIdent& ident, EmbedCachePtr cache);
  // Sets dir's entry only while it still holds the snapshot expected (no eviction,
  // place kept). Returns whether it did.
  bool replace_if(const std::string& dir, const EmbedCache* expected, const EmbedIdent& ident,
                  EmbedCachePtr cache);
  void erase(const std::string& dir);
  void clear();
  // The keys in insertion order.
  std::vector<std::string> keys() const;

 private:
  struct Entry {
    std::string dir;
    EmbedIdent ident;
    EmbedCachePtr cache;
  };
  mutable std::mutex mu_;
  // Guarded by mu_. Insertion order; at most kMaxEntries.
  std::list<Entry> entries_;
};

extern EmbedMemo EMBED_MEMO;

}  // namespace ostrel::embedbank
