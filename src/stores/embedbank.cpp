#include "stores/embedbank.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/diag.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"

namespace ostrel::embedbank {

EmbedMemo EMBED_MEMO;

namespace {

constexpr std::string_view kLegacyName = "embeddings.jsonl";

// One non-blank line of embeddings.ids.
struct IdLine {
  std::string_view id;  // stripped
  size_t next = 0;      // byte offset just past the line terminator (or the end)
  bool terminated = false;
};

// Splits embeddings.ids as a universal-newline text reader does and keeps the lines
// that are not blank after stripping.
std::vector<IdLine> scan_id_lines(std::string_view data) {
  std::vector<IdLine> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find_first_of("\r\n", pos);
    IdLine line;
    std::string_view raw;
    if (eol == std::string_view::npos) {
      raw = data.substr(pos);
      line.next = data.size();
    } else {
      raw = data.substr(pos, eol - pos);
      line.next =
          eol + ((data[eol] == '\r' && eol + 1 < data.size() && data[eol + 1] == '\n') ? 2 : 1);
      line.terminated = true;
    }
    line.id = text::strip(raw);
    if (!line.id.empty()) out.push_back(line);
    pos = line.next;
  }
  return out;
}

// An id reads back as itself only when it is non-empty, has no line break and no
// surrounding white space.
bool id_round_trips(std::string_view id) {
  return !id.empty() && id.find_first_of("\r\n") == std::string_view::npos &&
         text::strip(id).size() == id.size() && text::is_valid_utf8(id);
}

// Decodes little-endian float32 values in place where the host is big-endian.
void fix_byte_order(float* data, size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t u;
      std::memcpy(&u, data + i, 4);
      u = __builtin_bswap32(u);
      std::memcpy(data + i, &u, 4);
    }
  } else {
    (void)data;
    (void)count;
  }
}

// (mtime ns, size, inode) of an open file; false when fstat fails.
bool fd_ident(int fd, int64_t* mtime_ns, int64_t* size, uint64_t* inode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  *size = static_cast<int64_t>(st.st_size);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// 0 for a missing file and for one reached through a link, which reads as missing.
int64_t file_size(const std::string& path) {
  std::optional<fsx::FileIdent> id = fsx::file_ident(path);
  return id ? id->size : 0;
}

uint64_t next_generation() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

EmbedCachePtr empty_cache() {
  auto cache = std::make_shared<EmbedCache>();
  cache->generation = next_generation();
  return cache;
}

// The float32 row of a vector: its first dim values. nullopt when it is shorter than
// dim or a value lies outside the float32 range (NaN and infinities pack as they are).
bool pack_row(const std::vector<double>& vec, size_t dim, float* out) {
  if (vec.size() < dim) return false;
  for (size_t i = 0; i < dim; ++i) {
    float f = static_cast<float>(vec[i]);
    if (std::isinf(f) && !std::isinf(vec[i])) return false;
    out[i] = f;
  }
  return true;
}

std::string packed_bytes(const float* rows, size_t count) {
  std::string out(count * sizeof(float), '\0');
  std::memcpy(out.data(), rows, out.size());
  if constexpr (std::endian::native == std::endian::big) {
    fix_byte_order(reinterpret_cast<float*>(out.data()), count);
  }
  return out;
}

void write_header(std::string_view scope_dir, int64_t dim) {
  std::string text = "{\"dim\": " + std::to_string(dim) + ", \"dtype\": \"float32\"}";
  fsx::write_file_atomic(embed_meta_path(scope_dir), text);
}

// Appends data to path with one write; on failure cuts the file back to its old size.
// Returns the old size, or -1 after a failure.
int64_t append_or_rollback(const std::string& path, std::string_view data) {
  int fd = fsx::open_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  int64_t old_size = st.st_size;
  try {
    fsx::write_all(fd, data, path);
  } catch (const std::system_error&) {
    (void)::ftruncate(fd, old_size);
    ::close(fd);
    return -1;
  }
  if (::close(fd) != 0) {
    try {
      fsx::truncate_file(path, old_size);
    } catch (const std::system_error&) {
      // The next append's repair cuts what is left.
    }
    return -1;
  }
  return old_size;
}

// Brings the data files back into step before an append: drops a torn last id line,
// ids without a row, rows without an id and a partial row. Returns whether anything
// was cut; throws std::system_error when a file cannot be read or cut.
bool repair_torn_cache(std::string_view scope_dir, size_t dim) {
  const std::string f32 = embed_cache_path(scope_dir);
  const std::string ids_path = embed_ids_path(scope_dir);
  const int64_t f32_size = file_size(f32);
  std::string ids = fsx::read_file(ids_path).value_or(std::string());
  std::vector<IdLine> lines = scan_id_lines(ids);
  size_t complete = lines.size();
  if (complete > 0 && !lines.back().terminated) --complete;
  const size_t row_bytes = dim * sizeof(float);
  const size_t rows = static_cast<size_t>(f32_size) / row_bytes;
  const size_t n = std::min(complete, rows);
  bool cut = false;
  size_t ids_keep = n == 0 ? 0 : lines[n - 1].next;
  if (ids_keep < ids.size() && n < lines.size()) {
    fsx::truncate_file(ids_path, static_cast<int64_t>(ids_keep));
    cut = true;
  }
  if (static_cast<size_t>(f32_size) != n * row_bytes) {
    fsx::truncate_file(f32, static_cast<int64_t>(n * row_bytes));
    cut = true;
  }
  return cut;
}

// What one append wrote, to publish it into the memo.
struct Appended {
  std::optional<EmbedIdent> before;  // identity just before the write
  std::vector<std::string> ids;
  std::vector<float> rows;
  int64_t id_bytes = 0;
};

// Publishes a new snapshot with the appended pairs when the memo holds the directory as
// it was just before this append and the files hold exactly that state plus this write;
// anything else (a cut, another writer, another dim) drops the directory from the memo.
void merge_into_memo(const std::string& dir, size_t dim, const Appended& w, bool files_cut) {
  EmbedIdent held;
  EmbedCachePtr old = EMBED_MEMO.peek(dir, &held);
  if (!old) return;
  const std::optional<EmbedIdent> after = embed_ident(dir);
  const bool only_ours =
      w.before && after && held == *w.before && after->f32_inode == w.before->f32_inode &&
      after->ids_inode == w.before->ids_inode &&
      after->f32_size == w.before->f32_size + static_cast<int64_t>(w.rows.size() * sizeof(float)) &&
      after->ids_size == w.before->ids_size + w.id_bytes;
  if (!only_ours || files_cut || old->dim != dim) {
    EMBED_MEMO.erase(dir);
    return;
  }
  auto next = std::make_shared<EmbedCache>(*old);
  RowBuffer& rows = next->rows.buffer();
  rows.reserve(rows.size() + w.rows.size());
  size_t same_rows = old->size();
  for (size_t k = 0; k < w.ids.size(); ++k) {
    const float* src = w.rows.data() + k * dim;
    const uint32_t at = static_cast<uint32_t>(next->ids.size());
    const uint32_t held = next->index.insert(w.ids[k], at, next->id_at());
    if (held != at) {
      std::memcpy(rows.data() + size_t{held} * dim, src, dim * sizeof(float));
      same_rows = std::min<size_t>(same_rows, held);
    } else {
      next->ids.push_back(w.ids[k]);
      rows.insert(rows.end(), src, src + dim);
    }
  }
  // Readers of the old snapshot rework only what changed; a few generations are enough
  // for the writes between two reads.
  constexpr size_t kAncestors = 8;
  next->generation = next_generation();
  next->ancestors.insert(next->ancestors.begin(), {old->generation, same_rows});
  if (next->ancestors.size() > kAncestors) next->ancestors.resize(kAncestors);
  for (EmbedCache::Ancestor& a : next->ancestors) a.same_rows = std::min(a.same_rows, same_rows);
  // A load that stored a fresh read meanwhile has the better snapshot: keep it.
  (void)EMBED_MEMO.replace_if(dir, old.get(), *after, std::move(next));
}

// The append proper. Returns the number of pairs written (0 when none was usable), or
// nullopt when writing the data files failed (they are then as before).
std::optional<size_t> append_pairs(std::string_view scope_dir, std::span<const EmbedPair> id_vecs) {
  if (id_vecs.empty()) return 0;
  const std::string dir(scope_dir);
  fsx::make_dirs(dir);
  int64_t stored = embed_dim(scope_dir);
  size_t dim = stored > 0 ? static_cast<size_t>(stored) : 0;
  std::vector<float> scratch;
  if (dim == 0) {
    for (const EmbedPair& p : id_vecs) {
      if (p.vec.empty() || p.vec.size() > static_cast<size_t>(kMaxEmbedDim)) continue;
      scratch.resize(p.vec.size());
      if (id_round_trips(p.id) && pack_row(p.vec, p.vec.size(), scratch.data())) {
        dim = p.vec.size();
        break;
      }
    }
    if (dim == 0) return 0;
    write_header(scope_dir, static_cast<int64_t>(dim));
  }

  Appended w;
  w.rows.reserve(id_vecs.size() * dim);
  std::string id_text;
  for (const EmbedPair& p : id_vecs) {
    if (!id_round_trips(p.id)) continue;
    size_t at = w.rows.size();
    w.rows.resize(at + dim);
    if (!pack_row(p.vec, dim, w.rows.data() + at)) {
      w.rows.resize(at);
      continue;
    }
    w.ids.push_back(p.id);
    id_text += p.id;
    id_text += '\n';
  }
  if (w.ids.empty()) return 0;
  w.id_bytes = static_cast<int64_t>(id_text.size());

  const std::string f32 = embed_cache_path(scope_dir);
  const std::string ids_path = embed_ids_path(scope_dir);
  bool cut = false;
  try {
    cut = repair_torn_cache(scope_dir, dim);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  w.before = embed_ident(scope_dir);
  // A vectors file left behind empty would stop a pending legacy conversion for good.
  // A link in its place is not the store's to remove.
  const bool f32_existed = pathx::exists(f32) || pathx::islink(f32);
  auto undo_f32 = [&](int64_t old_size) {
    try {
      if (!f32_existed)
        fsx::remove_file(f32);
      else if (old_size >= 0)
        fsx::truncate_file(f32, old_size);
    } catch (const std::system_error&) {
      // The next append's repair cuts what is left.
    }
  };
  int64_t f32_old = append_or_rollback(f32, packed_bytes(w.rows.data(), w.rows.size()));
  if (f32_old < 0) {
    undo_f32(-1);
    return std::nullopt;
  }
  if (append_or_rollback(ids_path, id_text) < 0) {
    undo_f32(f32_old);
    return std::nullopt;
  }
  merge_into_memo(dir, dim, w, cut);
  return w.ids.size();
}

enum class ReadResult { kOk, kRaced, kFailed };

// The data files of one generation, as read: the id lines and the first n rows.
struct RawGeneration {
  std::string ids_data;
  std::vector<IdLine> lines;  // views into ids_data: fill in place, never move
  Rows rows;
  size_t n = 0;
};

// Reads generation `ident` of the cache through two descriptors that must still hold
// that identity when opened, and the paths must still name them after the read: an
// append may cut a torn cache, and a removal replaces the files.
ReadResult read_raw(std::string_view scope_dir, size_t dim, const EmbedIdent& ident,
                    RawGeneration* raw) {
  const std::string ids_path = embed_ids_path(scope_dir);
  const std::string f32_path = embed_cache_path(scope_dir);
  fsx::UniqueFd ids_fd(fsx::open_file(ids_path, O_RDONLY));
  if (!ids_fd.valid()) return errno == ENOENT ? ReadResult::kRaced : ReadResult::kFailed;
  fsx::UniqueFd f32_fd(fsx::open_file(f32_path, O_RDONLY));
  if (!f32_fd.valid()) return errno == ENOENT ? ReadResult::kRaced : ReadResult::kFailed;
  EmbedIdent opened;
  if (!fd_ident(f32_fd.get(), &opened.f32_mtime_ns, &opened.f32_size, &opened.f32_inode) ||
      !fd_ident(ids_fd.get(), &opened.ids_mtime_ns, &opened.ids_size, &opened.ids_inode)) {
    return ReadResult::kFailed;
  }
  if (opened != ident) return ReadResult::kRaced;

  raw->ids_data.assign(static_cast<size_t>(ident.ids_size), '\0');
  if (!bulkread::read_exact(ids_fd.get(), raw->ids_data.data(), raw->ids_data.size(), 0)) {
    return ReadResult::kRaced;
  }
  raw->lines = scan_id_lines(raw->ids_data);
  raw->n = std::min(raw->lines.size(), static_cast<size_t>(ident.f32_size) / (dim * sizeof(float)));
  // A row paired with a torn last id line may be cut by the next append's repair, so
  // only rows of complete lines are mapped; the file's bytes are the rows as they lie
  // only on a little-endian machine.
  const bool mappable = std::endian::native == std::endian::little &&
                        (raw->n == 0 || raw->lines[raw->n - 1].terminated);
  std::optional<Rows> mapped;
  if (mappable) mapped = Rows::map(f32_fd.get(), raw->n * dim);
  if (mapped) {
    raw->rows = std::move(*mapped);
  } else {
    RowBuffer read(raw->n * dim);
    if (!bulkread::read_exact(f32_fd.get(), reinterpret_cast<char*>(read.data()),
                              read.size() * sizeof(float), 0)) {
      return ReadResult::kRaced;
    }
    fix_byte_order(read.data(), read.size());
    raw->rows = std::move(read);
  }
  if (embed_ident(scope_dir) != std::optional<EmbedIdent>(ident)) return ReadResult::kRaced;
  return ReadResult::kOk;
}

// Reads the current generation, trying again a few times while writers change the
// files under the read. nullopt when it never held still, or on an error.
std::optional<EmbedIdent> read_settled(std::string_view scope_dir, size_t dim, RawGeneration* raw) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<EmbedIdent> ident = embed_ident(scope_dir);
    if (!ident) return std::nullopt;
    switch (read_raw(scope_dir, dim, *ident, raw)) {
      case ReadResult::kOk:
        return ident;
      case ReadResult::kFailed:
        return std::nullopt;
      case ReadResult::kRaced:
        break;
    }
    std::this_thread::yield();
  }
  return std::nullopt;
}

// The mapping of a generation. Takes raw's rows when no id repeats and no line is bad.
EmbedCachePtr build_cache(RawGeneration* raw, size_t dim) {
  const size_t n = raw->n;
  auto cache = std::make_shared<EmbedCache>();
  cache->dim = dim;
  cache->generation = next_generation();
  // slot[k]: where row k lands; rows move only when an id repeats or a line is bad.
  cache->ids.reserve(n);
  cache->index.reserve(n);
  std::vector<size_t> slot(n);
  bool identity = true;
  constexpr size_t kSkip = static_cast<size_t>(-1);
  for (size_t k = 0; k < n; ++k) {
    std::string_view id = raw->lines[k].id;
    if (!text::is_valid_utf8(id)) {
      slot[k] = kSkip;
      identity = false;
      continue;
    }
    const uint32_t at = static_cast<uint32_t>(cache->ids.size());
    slot[k] = cache->index.insert(id, at, cache->id_at());
    if (slot[k] == at) cache->ids.emplace_back(id);
    if (slot[k] != k) identity = false;
  }
  if (identity) {
    cache->rows = std::move(raw->rows);
  } else {
    RowBuffer rows(cache->ids.size() * dim);
    for (size_t k = 0; k < n; ++k) {
      if (slot[k] == kSkip) continue;
      std::memcpy(rows.data() + slot[k] * dim, raw->rows.data() + k * dim, dim * sizeof(float));
    }
    cache->rows = std::move(rows);
  }
  return cache;
}

// The load proper, without the legacy conversion.
EmbedCachePtr load_generation(std::string_view scope_dir) {
  const std::string dir(scope_dir);
  std::optional<EmbedIdent> ident = embed_ident(scope_dir);
  if (!ident) return empty_cache();
  if (EmbedCachePtr hit = EMBED_MEMO.lookup(dir, *ident)) return hit;
  int64_t stored = embed_dim(scope_dir);
  if (stored <= 0) return empty_cache();
  const size_t dim = static_cast<size_t>(stored);
  RawGeneration raw;
  ident = read_settled(scope_dir, dim, &raw);
  if (!ident) {
    // Writers that never paused: an older generation, paired right, is the best answer.
    EmbedCachePtr held = EMBED_MEMO.peek(dir);
    return held ? held : empty_cache();
  }
  if (EmbedCachePtr hit = EMBED_MEMO.lookup(dir, *ident)) return hit;
  EmbedCachePtr result = build_cache(&raw, dim);
  EMBED_MEMO.store(dir, *ident, result);
  return result;
}

std::mutex& legacy_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::span<const float>> EmbedCache::find(std::string_view id) const {
  const uint32_t k = row_of(id);
  if (k == KeyIndex::kNone) return std::nullopt;
  return row(k);
}

std::optional<Rows> Rows::map(int fd, size_t count) {
  if (count == 0) return Rows();
  const size_t bytes = count * sizeof(float);
  // Populated here, on the loading thread, rather than by the first ranking's faults.
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  Rows rows;
  rows.mapped_ = std::shared_ptr<const float>(
      static_cast<const float*>(p),
      [bytes](const float* q) { ::munmap(const_cast<float*>(q), bytes); });
  rows.mapped_size_ = count;
  return rows;
}

RowBuffer& Rows::buffer() {
  if (mapped_) {
    buffer_.assign(mapped_.get(), mapped_.get() + mapped_size_);
    mapped_.reset();
    mapped_size_ = 0;
  }
  return buffer_;
}

bool operator==(const Rows& a, const Rows& b) {
  return a.size() == b.size() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::optional<EmbedCache::Ancestor> EmbedCache::ancestor(uint64_t gen) const {
  if (gen == 0) return std::nullopt;  // a cache made by hand
  for (const Ancestor& a : ancestors) {
    if (a.generation == gen) return a;
  }
  return std::nullopt;
}

std::string embed_cache_path(std::string_view scope_dir) {
  return pathx::join(scope_dir, "embeddings.f32");
}
std::string embed_ids_path(std::string_view scope_dir) {
  return pathx::join(scope_dir, "embeddings.ids");
}
std::string embed_meta_path(std::string_view scope_dir) {
  return pathx::join(scope_dir, "embeddings.meta.json");
}

int64_t embed_dim(std::string_view scope_dir) {
  std::optional<std::string> data;
  try {
    data = fsx::read_file(embed_meta_path(scope_dir));
  } catch (const std::system_error&) {
    return 0;
  }
  if (!data) return 0;
  std::optional<Json> meta = json::loads(*data);
  if (!meta || !meta->is_object()) return 0;
  const Json* dim = json::find(*meta, "dim");
  if (!dim) return 0;
  int64_t v = 0;
  if (dim->is_number_unsigned()) {
    v = dim->get<uint64_t>() > static_cast<uint64_t>(kMaxEmbedDim) ? kMaxEmbedDim + 1
                                                                   : dim->get<int64_t>();
  } else if (dim->is_number_integer()) {
    v = dim->get<int64_t>();
  } else if (dim->is_number_float()) {
    double d = dim->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    v = static_cast<int64_t>(std::trunc(d));
  } else if (dim->is_string()) {
    v = text::py_int(dim->get_ref<const std::string&>()).value_or(0);
  }
  // Row sizes are computed from dim: a corrupt huge one must not reach them.
  return v > kMaxEmbedDim ? 0 : v;
}

std::optional<EmbedIdent> embed_ident(std::string_view scope_dir) {
  std::optional<fsx::FileIdent> f = fsx::file_ident(embed_cache_path(scope_dir));
  if (!f) return std::nullopt;
  std::optional<fsx::FileIdent> i = fsx::file_ident(embed_ids_path(scope_dir));
  if (!i) return std::nullopt;
  return EmbedIdent{f->mtime_ns, f->size, i->mtime_ns, i->size, f->inode, i->inode};
}

EmbedCachePtr load_embed_cache(std::string_view scope_dir) {
  migrate_legacy_embed_cache(scope_dir);
  return load_generation(scope_dir);
}

bool append_embed_vectors(std::string_view scope_dir, std::span<const EmbedPair> id_vecs) {
  return append_pairs(scope_dir, id_vecs).has_value();
}

bool remove_embed_vector(std::string_view scope_dir, std::string_view entry_id) {
  migrate_legacy_embed_cache(scope_dir);
  const std::string dir(scope_dir);
  const int64_t stored = embed_dim(scope_dir);
  if (stored <= 0) return true;  // no cache: nothing to remove
  const size_t dim = static_cast<size_t>(stored);
  // Splitting the rows by another width than the loaded one would garble every vector.
  if (EmbedCachePtr held = EMBED_MEMO.peek(dir); held && held->dim != dim) return false;
  // Rewritten from the files themselves: an older generation would drop newer pairs.
  RawGeneration raw;
  if (!read_settled(scope_dir, dim, &raw)) return false;
  const Rows old_rows = raw.rows;
  EmbedCachePtr snap = build_cache(&raw, dim);
  if (!snap->contains(entry_id)) return true;
  try {
    std::string rows;
    std::string ids;
    rows.reserve(snap->rows.size() * sizeof(float));
    // `same`: how many leading pairs the old files already hold as the new ones will.
    size_t same = 0;
    bool prefix = true;
    size_t kept = 0;
    for (size_t k = 0; k < snap->size(); ++k) {
      if (snap->ids[k] == entry_id) continue;
      std::span<const float> r = snap->row(k);
      prefix = prefix && kept < raw.n && raw.lines[kept].id == snap->ids[k] &&
               std::memcmp(old_rows.data() + kept * dim, r.data(), dim * sizeof(float)) == 0;
      if (prefix) same = ids.size() + snap->ids[k].size() + 1;
      rows += packed_bytes(r.data(), r.size());
      ids += snap->ids[k];
      ids += '\n';
      ++kept;
    }
    // The two files are replaced one after the other. Cutting the ids to the pairs both
    // vectors files agree on first means a reader never finds an id beside another's row.
    fsx::AtomicFile head(embed_ids_path(scope_dir));
    head.write(std::string_view(ids).substr(0, same));
    fsx::AtomicFile f32(embed_cache_path(scope_dir));
    f32.write(rows);
    fsx::AtomicFile idf(embed_ids_path(scope_dir));
    idf.write(ids);
    head.commit();
    f32.commit();
    idf.commit();
    EMBED_MEMO.erase(dir);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void migrate_legacy_embed_cache(std::string_view scope_dir) {
  const std::string legacy = pathx::join(scope_dir, kLegacyName);
  const std::string f32 = embed_cache_path(scope_dir);
  if (!pathx::exists(legacy) || pathx::exists(f32)) return;
  std::lock_guard<std::mutex> lock(legacy_mutex());
  if (!pathx::exists(legacy) || pathx::exists(f32)) return;
  try {
    std::optional<std::string> data = fsx::read_file(legacy);
    if (!data) return;
    std::vector<EmbedPair> pairs;
    for (std::string_view line : text::split_records(*data)) {
      if (!text::is_valid_utf8(line)) continue;
      std::optional<Json> d = json::loads(line);
      if (!d || !d->is_object()) continue;
      const Json* id = json::find(*d, "id");
      const Json* vec = json::find(*d, "vec");
      if (!id || !id->is_string() || !json::truthy(*id) || !vec || !vec->is_array()) continue;
      // The ids file reads ids back stripped; one that strips to nothing or holds a
      // line break would shift every later pair, and the append refuses it.
      EmbedPair pair{std::string(text::strip(id->get_ref<const std::string&>())), {}};
      pair.vec.reserve(vec->size());
      bool numeric = true;
      for (const Json& x : *vec) {
        if (!x.is_number()) {
          numeric = false;
          break;
        }
        pair.vec.push_back(x.get<double>());
      }
      if (numeric) pairs.push_back(std::move(pair));
    }
    std::optional<size_t> stored = append_pairs(scope_dir, pairs);
    if (!stored) return;
    fsx::remove_file(legacy);
    diagf("migrated %zu cached vectors to binary store", *stored);
  } catch (const std::system_error&) {
  }
}

// ---- EmbedMemo ------------------------------------------------------------------

EmbedCachePtr EmbedMemo::lookup(const std::string& dir, const EmbedIdent& ident) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.dir == dir) return e.ident == ident ? e.cache : nullptr;
  }
  return nullptr;
}

EmbedCachePtr EmbedMemo::peek(const std::string& dir, EmbedIdent* ident) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.dir != dir) continue;
    if (ident) *ident = e.ident;
    return e.cache;
  }
  return nullptr;
}

void EmbedMemo::store(const std::string& dir, const EmbedIdent& ident, EmbedCachePtr cache) {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.size() > kMaxEntries - 1) entries_.pop_front();
  for (Entry& e : entries_) {
    if (e.dir == dir) {
      e.ident = ident;
      e.cache = std::move(cache);
      return;
    }
  }
  entries_.push_back(Entry{dir, ident, std::move(cache)});
}

bool EmbedMemo::replace_if(const std::string& dir, const EmbedCache* expected,
                           const EmbedIdent& ident, EmbedCachePtr cache) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry& e : entries_) {
    if (e.dir != dir) continue;
    if (e.cache.get() != expected) return false;
    e.ident = ident;
    e.cache = std::move(cache);
    return true;
  }
  return false;
}

void EmbedMemo::erase(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.remove_if([&](const Entry& e) { return e.dir == dir; });
}

void EmbedMemo::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

std::vector<std::string> EmbedMemo::keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.dir);
  return out;
}

}  // namespace ostrel::embedbank
