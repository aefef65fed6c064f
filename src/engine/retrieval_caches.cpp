// The retriever's caches: each lookup and each store under the cache's own lock.
#include "engine/retrieval_caches.hpp"

#include <algorithm>
#include <chrono>

#include "core/text.hpp"

namespace ostrel::engine {

// ---- Entries ---------------------------------------------------------------------------------

std::optional<EntriesSlot> EntriesCache::find(const std::string& d) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(d);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

void EntriesCache::store(const std::string& d, const EntriesSlot& slot) {
  std::lock_guard lock(mu_);
  slots_[d] = slot;
}

void EntriesCache::keep_places(const std::string& d, const std::shared_ptr<const EntryList>& list,
                               std::shared_ptr<const IdPlaces> places,
                               std::shared_ptr<const RowPlaces> rows) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(d);
  // Comparing list pointers catches a reload between the caller's find and this call. If store put
  // in a slot with another list, places worked out of the old list would describe other entries,
  // so they are not attached.
  if (it == slots_.end() || it->second.list != list) return;
  it->second.places = std::move(places);
  it->second.rows = std::move(rows);
}

// ---- Vectors ---------------------------------------------------------------------------------

NormsCache::Found NormsCache::find(const std::string& d,
                                   const embedbank::EmbedCachePtr& cache) const {
  Found out;
  std::lock_guard lock(mu_);
  auto it = slots_.find(d);
  if (it == slots_.end()) return out;
  // Pointer identity of the snapshot: the norms fit exactly only the snapshot they were computed
  // from.
  if (it->second.cache == cache) {
    out.norms = it->second.inv_norm;
    return out;
  }
  // A snapshot made by appends to the one these norms are of keeps their leading rows.
  if (auto a = cache->ancestor(it->second.cache->generation)) {
    out.before = it->second.inv_norm;
    // Clamped by all three counts, so same indexes neither past before nor past cache. For
    // example, same_rows 100, 90 kept norms and a snapshot of 120 rows give 90.
    out.same = std::min({a->same_rows, out.before->size(), cache->size()});
  }
  return out;
}

void NormsCache::store(const std::string& d, embedbank::EmbedCachePtr cache,
                       std::shared_ptr<const std::vector<float>> norms) {
  std::lock_guard lock(mu_);
  // Overwrites unconditionally: of two fills, the later store wins.
  slots_[d] = Slot{std::move(cache), std::move(norms)};
}

void NormsCache::drop(const std::string& d) {
  std::lock_guard lock(mu_);
  slots_.erase(d);
}

bool UnsavedVectors::keep(const std::string& d, std::vector<embedbank::EmbedPair> pairs) {
  std::lock_guard lock(mu_);
  // first is true only when this call created d's map, even if pairs is empty.
  auto [it, first] = dirs_.try_emplace(d);
  for (embedbank::EmbedPair& p : pairs) {
    // A later vector for the same id replaces the earlier one. The values are copied out of p.vec
    // into a vector the map owns.
    it->second.insert_or_assign(std::move(p.id), std::vector<float>(p.vec.begin(), p.vec.end()));
  }
  return first;
}

std::vector<size_t> UnsavedVectors::serve(
    const std::vector<size_t>& missing, const FactsList& facts,
    const std::function<void(size_t, std::vector<float>)>& put) const {
  std::vector<size_t> todo;
  std::lock_guard lock(mu_);
  for (size_t i : missing) {
    auto d = dirs_.find(facts[i]->dir);
    if (d != dirs_.end()) {
      if (auto v = d->second.find(facts[i]->id); v != d->second.end()) {
        // put gets its own copy while mu_ is held. Since std::mutex is not recursive, put must not
        // call back into this object.
        put(i, v->second);
        continue;
      }
    }
    // Indices without a kept vector come back in the order of missing, for the caller to embed.
    todo.push_back(i);
  }
  return todo;
}

void UnsavedVectors::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto& [dir, vecs] : dirs_) {
    // A directory whose last id is erased keeps its empty map, so a later keep for it returns
    // false.
    if (auto it = vecs.find(id); it != vecs.end()) vecs.erase(it);
  }
}

void UnsavedVectors::drop(const std::string& d) {
  std::lock_guard lock(mu_);
  // After drop, the next keep for d reports true again.
  dirs_.erase(d);
}

// ---- Boosts ----------------------------------------------------------------------------------

std::shared_ptr<const std::vector<AssocPair>> AssocCache::pairs(const std::string& path) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Slot> slot = count(path);
  // A log that does not exist yields a fresh empty list, never null.
  if (!slot) return std::make_shared<const std::vector<AssocPair>>();
  // The list is built once from counts and reused until count resets slot->pairs.
  if (!slot->pairs) {
    auto pairs = std::make_shared<std::vector<AssocPair>>();
    for (const auto& [a, row] : slot->counts) {
      for (const auto& [b, n] : row) pairs->push_back(AssocPair{a, b, n});
    }
    slot->pairs = std::move(pairs);
  }
  return slot->pairs;
}

std::shared_ptr<AssocCache::Slot> AssocCache::count(const std::string& path) {
  auto ident = fsx::file_ident(path);
  if (!ident) return nullptr;
  auto it = slots_.find(path);
  // An unchanged file identity means nothing was appended since the last count, so the file is not
  // read.
  if (it != slots_.end() && it->second->ident == *ident) return it->second;
  if (it == slots_.end()) {
    // Holding 16 or more paths, a new one clears them all. Slots held by callers live on through
    // their shared_ptr.
    if (slots_.size() > 15) slots_.clear();
    it = slots_.emplace(path, std::make_shared<Slot>()).first;
  }
  std::shared_ptr<Slot> held = it->second;
  Slot& slot = *held;
  // The log only grew when the bytes last counted are still where they were.
  constexpr int64_t kTailCheck = 64;
  std::string data;
  bool grown = false;
  if (slot.counted && ident->inode == slot.ident.inode && ident->size >= slot.read_to) {
    // Reading starts tail.size() bytes before read_to, so data must open with the bytes last
    // counted. For example, read_to 1000 with a 64-byte tail reads from 936.
    const int64_t from = slot.read_to - static_cast<int64_t>(slot.tail.size());
    data = entrylog::read_ranking_log(path, from).value_or(std::string());
    // A file rewritten in place under the same inode and at least as long fails this comparison
    // and is recounted from the start.
    grown = data.starts_with(slot.tail);
  }
  if (grown) {
    // Only the bytes after the re-read tail are new.
    data.erase(0, slot.tail.size());
  } else {
    slot.counts.clear();
    slot.read_to = 0;
    slot.tail.clear();
    data = entrylog::read_ranking_log(path, 0).value_or(std::string());
  }
  // A torn or unfinished last line is counted once it is whole.
  const size_t whole = data.find_last_of("\n\r") + 1;  // 0 when there is no line end
  for (std::string_view line : text::split_records(std::string_view(data).substr(0, whole))) {
    entrylog::count_assoc_line(line, &slot.counts);
  }
  // read_to moves only past complete lines, so the unfinished part is read again next time.
  slot.read_to += static_cast<int64_t>(whole);
  slot.tail.append(data, 0, whole);
  // The tail keeps at most the last 64 bytes counted, drawn from the old tail plus the new whole
  // lines.
  if (slot.tail.size() > kTailCheck) slot.tail.erase(0, slot.tail.size() - kTailCheck);
  slot.ident = *ident;
  slot.counted = true;
  // When the log grew but held no new complete line, the counts did not change and the listed
  // pairs stay.
  if (whole > 0 || !grown) slot.pairs = nullptr;  // listed again when asked for
  return held;
}

std::optional<std::vector<AssocPair>> AssocCache::touching(
    const std::vector<std::string>& paths, const std::unordered_set<std::string>& ids) {
  std::vector<AssocPair> out;
  std::lock_guard lock(mu_);
  std::shared_ptr<const Slot> only;
  for (const std::string& path : paths) {
    std::shared_ptr<const Slot> slot = count(path);
    // Missing logs and logs without counts do not count toward the one-log rule.
    if (!slot || slot->counts.empty()) continue;
    if (only) return std::nullopt;  // two logs: their merged order decides
    only = slot;
  }
  // No log with counts gives an empty list, not nullopt.
  if (!only) return out;
  // Counts go both ways, so the pairs that name an id are its row and their mirrors.
  std::map<std::pair<std::string, std::string>, int64_t> pairs;
  for (const std::string& id : ids) {
    auto row = only->counts.find(id);
    if (row == only->counts.end()) continue;
    for (const auto& [b, n] : row->second) {
      pairs.emplace(std::make_pair(row->first, b), n);
      auto mirror = only->counts.find(b);
      if (mirror == only->counts.end()) continue;
      if (auto cell = mirror->second.find(id); cell != mirror->second.end()) {
        pairs.emplace(std::make_pair(b, row->first), cell->second);
      }
    }
  }
  // Pairs come out in the map's ascending (a, b) key order.
  for (auto& [ab, n] : pairs) out.push_back(AssocPair{ab.first, ab.second, n});
  return out;
}

std::shared_ptr<const GraphData> GraphCache::find(const std::string& root,
                                                  const GraphStamp& stamp) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(root);
  // The defaulted equality compares every item's path, mtime and size, in order. Any changed,
  // added, removed or reordered file misses.
  if (it != slots_.end() && it->second.stamp == stamp) return it->second.data;
  return nullptr;
}

void GraphCache::store(const std::string& root, GraphStamp stamp,
                       std::shared_ptr<const GraphData> data) {
  std::lock_guard lock(mu_);
  slots_[root] = Slot{std::move(stamp), std::move(data)};
}

// ---- Threads -----------------------------------------------------------------------------------

std::optional<std::shared_future<void>> Preloads::claim(const std::string& root,
                                                        std::shared_future<void> done) {
  std::lock_guard lock(mu_);
  // emplace never replaces: a later caller's done is dropped, and it gets the first caller's
  // future to wait on.
  auto [it, fresh] = roots_.emplace(root, std::move(done));
  if (fresh) return std::nullopt;
  return it->second;
}

bool Preloads::finished(const std::string& root) const {
  std::lock_guard lock(mu_);
  auto it = roots_.find(root);
  // valid() is checked first because waiting on an invalid shared_future is undefined. A zero wait
  // only polls, and an unclaimed root reads as unfinished.
  return it != roots_.end() && it->second.valid() &&
         it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Background::Start Background::start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopping_) return Start::kStopping;
  try {
    // The thread is created under mu_, so stop cannot swap threads_ between the stopping_ check
    // and this push. std::thread throws system_error when no thread can be had.
    threads_.emplace_back(std::move(work));
  } catch (const std::system_error&) {
    return Start::kNoThread;
  }
  return Start::kStarted;
}

bool Background::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Background::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining happens after the lock is released. Started work that calls stopping() or the
    // rebuild methods needs mu_, and joining under it would deadlock. A second stop finds no
    // threads.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

bool Background::begin_rebuild(const std::string& d) {
  std::lock_guard lock(mu_);
  // The stopping_ check comes first. insert fails when d is already claimed, and only a successful
  // claim drops d's leftover vectors.
  if (stopping_ || !reembedding_.insert(d).second) return false;
  pending_.erase(d);
  return true;
}

void Background::add_rebuilt(const std::string& d, std::vector<embedbank::EmbedPair> pairs) {
  std::lock_guard lock(mu_);
  // operator[] creates d's list on first use. Vectors are appended in arrival order.
  auto& out = pending_[d];
  for (embedbank::EmbedPair& p : pairs) out.push_back(std::move(p));
}

void Background::end_rebuild(const std::string& d) {
  std::lock_guard lock(mu_);
  // The vectors made stay in pending_ until take_rebuilt moves them.
  reembedding_.erase(d);
}

bool Background::take_rebuilt(const std::string& d, std::vector<embedbank::EmbedPair>* out) {
  std::lock_guard lock(mu_);
  // The running flag and the move happen under one lock, so both describe the same moment.
  const bool running = reembedding_.count(d) > 0;
  auto it = pending_.find(d);
  if (it != pending_.end()) {
    // Whatever *out held before moves into the erased entry. When nothing is pending, *out is left
    // as it was.
    out->swap(it->second);
    pending_.erase(it);
  }
  return running;
}

}  // namespace ostrel::engine
