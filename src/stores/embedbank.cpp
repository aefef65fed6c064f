#include "stores/embedbank.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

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
      line.next = eol + ((data[eol] == '\r' && eol + 1 < data.size() && data[eol + 1] == '\n') ? 2 : 1);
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

// Python's int() of a decimal string: optional sign, digits, white space around.
std::optional<int64_t> parse_decimal(std::string_view s) {
  s = text::strip(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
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

// Reads exactly `count` floats from the start of path into out. false on any error.
bool read_rows(const std::string& path, size_t count, RowBuffer* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->resize(count);
  char* dst = reinterpret_cast<char*>(out->data());
  size_t want = count * sizeof(float);
  size_t got = 0;
  bool ok = true;
  while (got < want) {
    ssize_t r = ::read(fd, dst + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (!ok) return false;
  fix_byte_order(out->data(), count);
  return true;
}

int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return st.st_size;
}

EmbedCachePtr empty_cache() { return std::make_shared<const EmbedCache>(); }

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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
    (void)::truncate(path.c_str(), old_size);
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
  int64_t f32_size = file_size(f32);
  if (f32_size < 0) fsx::throw_os_error("stat", f32, errno);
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
    if (::truncate(ids_path.c_str(), static_cast<off_t>(ids_keep)) != 0) {
      fsx::throw_os_error("truncate", ids_path, errno);
    }
    cut = true;
  }
  if (static_cast<size_t>(f32_size) != n * row_bytes) {
    if (::truncate(f32.c_str(), static_cast<off_t>(n * row_bytes)) != 0) {
      fsx::throw_os_error("truncate", f32, errno);
    }
    cut = true;
  }
  return cut;
}

// Publishes a new snapshot with the appended pairs when the memo holds the directory.
void merge_into_memo(const std::string& dir, size_t dim, const std::vector<std::string>& ids,
                     const std::vector<float>& rows, bool files_cut) {
  EmbedCachePtr old = EMBED_MEMO.peek(dir);
  if (!old) return;
  std::optional<EmbedIdent> ident = embed_ident(dir);
  if (!ident || files_cut || old->dim != dim) {
    EMBED_MEMO.erase(dir);
    return;
  }
  auto next = std::make_shared<EmbedCache>(*old);
  next->rows.reserve(next->rows.size() + rows.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const float* src = rows.data() + k * dim;
    auto it = next->index.find(ids[k]);
    if (it != next->index.end()) {
      std::memcpy(next->rows.data() + it->second * dim, src, dim * sizeof(float));
    } else {
      next->index.emplace(ids[k], next->ids.size());
      next->ids.push_back(ids[k]);
      next->rows.insert(next->rows.end(), src, src + dim);
    }
  }
  EMBED_MEMO.refresh(dir, *ident, std::move(next));
}

// The append proper. Returns false when writing the data files failed (they are then
// as before); true when the pairs were written or none was usable.
bool append_pairs(std::string_view scope_dir, std::span<const EmbedPair> id_vecs) {
  if (id_vecs.empty()) return true;
  const std::string dir(scope_dir);
  fsx::make_dirs(dir);
  int64_t stored = embed_dim(scope_dir);
  size_t dim = stored > 0 ? static_cast<size_t>(stored) : 0;
  std::vector<float> scratch;
  if (dim == 0) {
    for (const EmbedPair& p : id_vecs) {
      scratch.resize(p.vec.size());
      if (!p.vec.empty() && id_round_trips(p.id) && pack_row(p.vec, p.vec.size(), scratch.data())) {
        dim = p.vec.size();
        break;
      }
    }
    if (dim == 0) return true;
    write_header(scope_dir, static_cast<int64_t>(dim));
  }

  std::vector<float> rows;
  std::vector<std::string> ids;
  rows.reserve(id_vecs.size() * dim);
  std::string id_text;
  for (const EmbedPair& p : id_vecs) {
    if (!id_round_trips(p.id)) continue;
    size_t at = rows.size();
    rows.resize(at + dim);
    if (!pack_row(p.vec, dim, rows.data() + at)) {
      rows.resize(at);
      continue;
    }
    ids.push_back(p.id);
    id_text += p.id;
    id_text += '\n';
  }
  if (ids.empty()) return true;

  const std::string f32 = embed_cache_path(scope_dir);
  const std::string ids_path = embed_ids_path(scope_dir);
  bool cut = false;
  try {
    cut = repair_torn_cache(scope_dir, dim);
  } catch (const std::system_error&) {
    return false;
  }
  // A vectors file left behind empty would stop a pending legacy conversion for good.
  const bool f32_existed = pathx::exists(f32);
  auto undo_f32 = [&](int64_t old_size) {
    if (!f32_existed) (void)::unlink(f32.c_str());
    else if (old_size >= 0) (void)::truncate(f32.c_str(), old_size);
  };
  int64_t f32_old = append_or_rollback(f32, packed_bytes(rows.data(), rows.size()));
  if (f32_old < 0) {
    undo_f32(-1);
    return false;
  }
  if (append_or_rollback(ids_path, id_text) < 0) {
    undo_f32(f32_old);
    return false;
  }
  merge_into_memo(dir, dim, ids, rows, cut);
  return true;
}

std::mutex& legacy_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::span<const float>> EmbedCache::find(std::string_view id) const {
  auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  return row(it->second);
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
  if (dim->is_number_integer()) return dim->get<int64_t>();
  if (dim->is_number_float()) {
    double d = dim->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (dim->is_string()) return parse_decimal(dim->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::optional<EmbedIdent> embed_ident(std::string_view scope_dir) {
  std::optional<fsx::FileIdent> f = fsx::file_ident(embed_cache_path(scope_dir));
  if (!f) return std::nullopt;
  std::optional<fsx::FileIdent> i = fsx::file_ident(embed_ids_path(scope_dir));
  if (!i) return std::nullopt;
  return EmbedIdent{f->mtime_ns, f->size, i->mtime_ns, i->size};
}

EmbedCachePtr load_embed_cache(std::string_view scope_dir) {
  migrate_legacy_embed_cache(scope_dir);
  const std::string dir(scope_dir);
  std::optional<EmbedIdent> ident = embed_ident(scope_dir);
  if (!ident) return empty_cache();
  if (EmbedCachePtr hit = EMBED_MEMO.lookup(dir, *ident)) return hit;
  int64_t stored = embed_dim(scope_dir);
  if (stored <= 0) return empty_cache();
  const size_t dim = static_cast<size_t>(stored);

  // Ids first, then rows: a racing append writes rows first, so every id read here
  // has its row.
  std::optional<std::string> ids_data;
  try {
    ids_data = fsx::read_file(embed_ids_path(scope_dir));
  } catch (const std::system_error&) {
    return empty_cache();
  }
  if (!ids_data) return empty_cache();
  std::vector<IdLine> lines = scan_id_lines(*ids_data);
  int64_t f32_size = file_size(embed_cache_path(scope_dir));
  if (f32_size < 0) return empty_cache();
  const size_t n = std::min(lines.size(), static_cast<size_t>(f32_size) / (dim * sizeof(float)));

  auto cache = std::make_shared<EmbedCache>();
  cache->dim = dim;
  RowBuffer raw;
  if (!read_rows(embed_cache_path(scope_dir), n * dim, &raw)) return empty_cache();

  // slot[k]: where row k lands; rows move only when an id repeats or a line is bad.
  cache->ids.reserve(n);
  cache->index.reserve(n);
  std::vector<size_t> slot(n);
  bool identity = true;
  constexpr size_t kSkip = static_cast<size_t>(-1);
  for (size_t k = 0; k < n; ++k) {
    std::string_view id = lines[k].id;
    if (!text::is_valid_utf8(id)) {
      slot[k] = kSkip;
      identity = false;
      continue;
    }
    auto [it, fresh] = cache->index.try_emplace(std::string(id), cache->ids.size());
    if (fresh) cache->ids.emplace_back(id);
    slot[k] = it->second;
    if (slot[k] != k) identity = false;
  }
  if (identity) {
    cache->rows = std::move(raw);
  } else {
    cache->rows.resize(cache->ids.size() * dim);
    for (size_t k = 0; k < n; ++k) {
      if (slot[k] == kSkip) continue;
      std::memcpy(cache->rows.data() + slot[k] * dim, raw.data() + k * dim, dim * sizeof(float));
    }
  }
  EmbedCachePtr result = std::move(cache);
  EMBED_MEMO.store(dir, *ident, result);
  return result;
}

void append_embed_vectors(std::string_view scope_dir, std::span<const EmbedPair> id_vecs) {
  (void)append_pairs(scope_dir, id_vecs);
}

bool remove_embed_vector(std::string_view scope_dir, std::string_view entry_id) {
  EmbedCachePtr snap = load_embed_cache(scope_dir);
  if (!snap->contains(entry_id)) return true;
  int64_t dim = embed_dim(scope_dir);
  // Splitting the rows by another width would garble every vector of the cache.
  if (dim <= 0 || static_cast<size_t>(dim) != snap->dim) return false;
  try {
    std::string rows;
    std::string ids;
    rows.reserve(snap->rows.size() * sizeof(float));
    for (size_t k = 0; k < snap->size(); ++k) {
      if (snap->ids[k] == entry_id) continue;
      std::span<const float> r = snap->row(k);
      rows += packed_bytes(r.data(), r.size());
      ids += snap->ids[k];
      ids += '\n';
    }
    fsx::AtomicFile f32(embed_cache_path(scope_dir));
    f32.write(rows);
    fsx::AtomicFile idf(embed_ids_path(scope_dir));
    idf.write(ids);
    f32.commit();
    idf.commit();
    EMBED_MEMO.erase(std::string(scope_dir));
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
      EmbedPair pair{id->get<std::string>(), {}};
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
    if (!pairs.empty() && !append_pairs(scope_dir, pairs)) return;
    fsx::remove_file(legacy);
    diagf("migrated %zu cached vectors to binary store", pairs.size());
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

EmbedCachePtr EmbedMemo::peek(const std::string& dir) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.dir == dir) return e.cache;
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

void EmbedMemo::refresh(const std::string& dir, const EmbedIdent& ident, EmbedCachePtr cache) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry& e : entries_) {
    if (e.dir == dir) {
      e.ident = ident;
      e.cache = std::move(cache);
      return;
    }
  }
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
