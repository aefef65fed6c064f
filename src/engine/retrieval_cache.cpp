// Entry loading, entry vectors and similarity, fast ranking, association and graph boosts.
#include <algorithm>
#include <cmath>
#include <thread>

#include "core/diag.hpp"
#include "core/json.hpp"
#include "core/parallel.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/memory_engine.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_internal.hpp"
#include "models/genclient.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {

namespace {

std::string id_of(const entrylog::Entry& entry) {
  if (!entry.id().empty()) return entry.id();
  const Json& e = entry.json();
  const Json* id = json::find(e, "id");
  if (!id || id->is_null()) return {};
  return id->is_string() ? id->get<std::string>() : json::dumps(*id);
}

}  // namespace

std::array<uint64_t, 4> pair_bits(std::string_view s) {
  std::array<uint64_t, 4> bits{};
  for (size_t i = 1; i < s.size(); ++i) {
    const unsigned h =
        (static_cast<unsigned char>(s[i - 1]) * 31u + static_cast<unsigned char>(s[i])) & 255u;
    bits[h >> 6] |= uint64_t{1} << (h & 63u);
  }
  return bits;
}

FlatFacts::FlatFacts(const FactsList& facts) {
  const size_t n = facts.size();
  id.reserve(n);
  epoch.reserve(n);
  prior.reserve(n);
  salience.reserve(n);
  flags.reserve(n);
  pairs.reserve(n);
  for (const FactsPtr& f : facts) {
    id.push_back(f->id);
    epoch.push_back(f->epoch);
    prior.push_back(f->prior);
    salience.push_back(f->salience.value_or(0.0));
    flags.push_back(
        static_cast<uint8_t>((f->salience ? kSalienceOk : 0) | (f->pinned ? kPinned : 0)));
    pairs.push_back(f->pairs);
  }
}

std::string_view id_view(const Json& e) {
  const Json* id = json::find(e, "id");
  return id && id->is_string() ? std::string_view(id->get_ref<const std::string&>()) : "";
}

namespace {

// Threads that compute the similarities of a big store together.
constexpr size_t kSimThreads = 4;

// The fields ranking reads, found in one pass over the entry's members.
struct RankFields {
  const Json* salience = nullptr;
  const Json* type = nullptr;
  const Json* pinned = nullptr;
};
RankFields rank_fields(const Json& e) {
  RankFields f;
  if (!e.is_object()) return f;
  for (auto it = e.begin(); it != e.end(); ++it) {
    const std::string& k = it.key();
    if (k == "salience") {
      f.salience = &*it;
    } else if (k == "type") {
      f.type = &*it;
    } else if (k == "pinned") {
      f.pinned = &*it;
    }
  }
  return f;
}

// The salience term as the hybrid score reads it; nullopt when it is not a number.
std::optional<double> salience_term(const Json* s) {
  if (!s) return 0.5;
  if (!json::truthy(*s)) return 0.0;
  if (s->is_boolean()) return 1.0;
  if (!s->is_number()) return std::nullopt;
  return s->get<double>();
}

double entry_epoch(const Json& e) {
  const Json* vf = json::find(e, "valid_from");
  const Json* t = (vf && json::truthy(*vf)) ? vf : json::find(e, "created_at");
  if (!t) return std::nan("");
  auto dt = scoring::parse_ts(*t);
  if (!dt) return std::nan("");
  return static_cast<double>(dt->instant_us()) / 1e6;
}

// lower() for a substring test of ASCII tokens; most texts are ASCII, which needs no ICU.
std::string lower_for_match(std::string_view s) {
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? text::ascii_lower(s) : text::lower(s);
}

EntryFacts facts_of(const entrylog::Entry& entry) {
  EntryFacts facts;
  EntryFacts* f = &facts;
  f->id = id_view(entry);
  f->dir = dir_of(entry);
  // A tree of its own: facts are made for every entry of a store, which keeps none.
  const Json e = entry.to_json();
  const RankFields r = rank_fields(e);
  f->prior = scoring::type_prior(
      r.type && r.type->is_string() ? std::string_view(r.type->get_ref<const std::string&>()) : "");
  f->salience = salience_term(r.salience);
  f->pinned = r.pinned && json::truthy(*r.pinned);
  f->epoch = entry_epoch(e);
  for (const char* key : {"valid_from", "created_at"}) {
    const Json* v = json::find(e, key);
    if (v && json::truthy(*v)) {
      f->time = v->is_string() ? v->get<std::string>() : json::py_str(*v);
      break;
    }
  }
  if (const Json* files = json::find(e, "files"); files && files->is_array()) {
    for (const Json& x : *files) {
      if (x.is_string())
        f->file_bases.push_back(text::lower(pathx::basename(x.get<std::string>())));
    }
  }
  const Json* t = json::find(e, "text");
  if (t && t->is_string()) f->lowered = lower_for_match(t->get_ref<const std::string&>());
  f->pairs = pair_bits(f->lowered);
  return facts;
}

FactsPtr make_facts(const entrylog::Entry& entry) {
  return std::make_shared<const EntryFacts>(facts_of(entry));
}

}  // namespace

namespace detail {

// The first `limit` entries by score, best first, equal scores in input order (as a
// stable sort gives them).
Ranked best_of(const EntryList& entries, const std::vector<double>& score, size_t limit) {
  std::vector<size_t> order(score.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t keep = std::min(order.size(), limit);
  if (std::none_of(score.begin(), score.end(), [](double x) { return std::isnan(x); })) {
    // Ties broken by place: the same head as the stable sort, without sorting the tail.
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
        [&](size_t a, size_t b) { return score[a] > score[b] || (score[a] == score[b] && a < b); });
  } else {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return score[a] > score[b]; });
  }
  Ranked out;
  out.reserve(keep);
  for (size_t k = 0; k < keep; ++k) out.push_back(Scored{entries[order[k]], score[order[k]]});
  return out;
}

// Raises the similarity of each id used together with a seed, once per id; find gives an
// id's similarity to change, or null when it has none.
void boost_associated(const std::vector<AssocPair>& merged,
                      const std::unordered_set<std::string>& seeds,
                      const std::function<double*(const std::string&)>& find) {
  std::unordered_set<std::string> boosted;
  for (const AssocPair& p : merged) {
    const double bonus = scoring::ASSOC_BONUS * std::min(1.0, static_cast<double>(p.count) / 3.0);
    for (const auto& [x, y] : {std::pair{&p.a, &p.b}, std::pair{&p.b, &p.a}}) {
      if (!seeds.count(*x) || *y == *x || boosted.count(*y)) continue;
      double* sim = find(*y);
      if (!sim) continue;
      *sim = std::min(1.0, *sim + bonus);
      boosted.insert(*y);
    }
  }
}

}  // namespace detail

// ---- Vector map -------------------------------------------------------------------------------

const VectorRef* VectorMap::find(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

void VectorMap::put_cached(std::string_view id, const embedbank::EmbedCachePtr& cache, size_t row) {
  if (keep_.empty() || keep_.back() != cache) {
    if (std::find(keep_.begin(), keep_.end(), cache) == keep_.end()) keep_.push_back(cache);
  }
  const VectorRef ref{cache->row(row), cache.get(), row};
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    it->second = ref;
  } else if (row < cache->ids.size() && cache->ids[row] == id) {
    by_id_.emplace(cache->ids[row], ref);
  } else {
    by_id_.emplace(keys_.emplace_back(id), ref);
  }
}

void VectorMap::put_fresh(std::string_view id, std::vector<float> vec) {
  owned_.push_back(std::move(vec));
  const VectorRef ref{std::span<const float>(owned_.back()), nullptr, 0};
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    it->second = ref;
  } else {
    by_id_.emplace(keys_.emplace_back(id), ref);
  }
}

embedbank::EmbedCachePtr VectorMap::snapshot_of(const embedbank::EmbedCache* cache) const {
  for (const auto& k : keep_) {
    if (k.get() == cache) return k;
  }
  return nullptr;
}

// ---- Entries -----------------------------------------------------------------------------------

Retriever::Retriever(MemoryEngine& engine) : engine_(engine) {
  hooks.find_dir = [](const std::string& root, const std::string&, const std::string& id) {
    for (const entrylog::Source& src : entrylog::resolve_sources(root, "project")) {
      const entrylog::Entries entries = entrylog::load_entries(entrylog::jsonl_path(src.dir));
      for (const EntryPtr& e : *entries) {
        if (e->id() == id) return src.dir;
      }
    }
    return std::string();
  };
  if (!engine_.seams.retrieve_iter) {
    engine_.seams.retrieve_iter =
        [this](const std::string& ws, const std::string& root, const std::string& query,
               std::optional<int> budget, const DateTimeOpt& now,
               const std::optional<std::string>& agent, int max_hops, bool force_deep) {
          return retrieve_iter(ws, root, query, budget.value_or(entrylog::DEFAULT_BUDGET), now,
                               agent.value_or(""), max_hops, force_deep);
        };
  }
}

Retriever::~Retriever() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(bg_mu_);
    stopping_ = true;
    threads.swap(bg_threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::string Retriever::reader_ref(const std::string&, const std::string&, const std::string&) {
  return "project";
}

namespace {

// Finds the entries of a list by identity; cheaply when they are asked for in its order,
// as the lists built from a cached list ask.
class InOrder {
 public:
  static constexpr size_t npos = SIZE_MAX;
  explicit InOrder(const EntryList* list, size_t n) : list_(list), n_(list ? n : 0) {}
  // The index of e among the first n entries of the list, or npos.
  size_t find(const entrylog::Entry* e) {
    if (next_ < n_ && (*list_)[next_].get() == e) return next_++;
    if (at_.empty()) {
      at_.reserve(n_);
      for (size_t k = 0; k < n_; ++k) at_.emplace((*list_)[k].get(), k);
    }
    auto it = at_.find(e);
    if (it == at_.end()) return npos;
    next_ = it->second + 1;
    return it->second;
  }

 private:
  const EntryList* list_;
  size_t n_;
  size_t next_ = 0;
  std::unordered_map<const entrylog::Entry*, size_t> at_;
};

std::shared_ptr<const entrylog::Entry::Marks> marks_of(const std::string& scope,
                                                       const std::string& d) {
  return std::make_shared<const entrylog::Entry::Marks>(entrylog::Entry::Marks{scope, d});
}

}  // namespace

// The store keeps each entry at its place in its list and shares the entries a reload
// did not change (a use record changes a few), so a reload compares pointers place by
// place and marks only the entries that changed. What was worked out for the places of
// the previous list (ids, rows) carries over to the places that kept their entry.
Retriever::EntriesSlot Retriever::mark_slot(const entrylog::Entries& all, const std::string& scope,
                                            const std::string& d, const EntriesSlot* prev) {
  const size_t n = all ? all->size() : 0;
  const size_t n_prev = prev && prev->all ? std::min(prev->all->size(), prev->at->size()) : 0;
  auto at = std::make_shared<std::vector<uint32_t>>(n, kNoPlace);
  auto list = std::make_shared<EntryList>();
  auto facts = std::make_shared<FactsList>();
  std::vector<uint32_t> from(0);
  from.reserve(n);
  std::shared_ptr<const entrylog::Entry::Marks> marks;
  std::vector<EntryFacts> fresh;
  std::vector<size_t> fresh_at;
  list->reserve(prev && prev->list ? prev->list->size() + 1 : n);
  facts->reserve(list->capacity());
  for (size_t i = 0; i < n; ++i) {
    const EntryPtr& e = (*all)[i];
    if (i < n_prev && (*prev->all)[i].get() == e.get()) {
      const uint32_t k = (*prev->at)[i];
      if (k == kNoPlace) continue;  // retired then, and unchanged since
      (*at)[i] = static_cast<uint32_t>(list->size());
      list->push_back((*prev->list)[k]);
      facts->push_back((*prev->facts)[k]);
      from.push_back(k);
      continue;
    }
    if (!e || !e->current()) continue;
    if (!marks) marks = marks_of(scope, d);
    (*at)[i] = static_cast<uint32_t>(list->size());
    list->push_back(entrylog::Entry::marked(e, marks));
    fresh_at.push_back(facts->size());
    facts->emplace_back();
    from.push_back(kNoPlace);
  }
  // Facts read each entry's whole tree: a first load of a big store shares them out.
  fresh.resize(fresh_at.size());
  constexpr size_t kFactsPerPart = 2048;
  parallel::split(fresh.size(), std::clamp<size_t>(fresh.size() / kFactsPerPart, 1, 8),
                  [&](size_t lo, size_t hi) {
                    for (size_t j = lo; j < hi; ++j) fresh[j] = facts_of(*(*list)[fresh_at[j]]);
                  });
  // Every query scans the facts in list order, which stays in cache only when they lie
  // side by side: a reload that made many of them one by one packs them all in one block.
  // Facts made one by one are counted only roughly (a replaced one still counts), which
  // at worst packs a little early.
  size_t strays = (prev ? prev->strays : 0) + fresh.size();
  if (strays > facts->size() / 8) {
    std::vector<EntryFacts> packed;
    packed.reserve(facts->size());
    for (size_t k = 0, j = 0; k < facts->size(); ++k) {
      if (j < fresh_at.size() && fresh_at[j] == k) {
        packed.push_back(std::move(fresh[j++]));
      } else {
        packed.push_back(*(*facts)[k]);
      }
    }
    auto block = std::make_shared<const std::vector<EntryFacts>>(std::move(packed));
    for (size_t k = 0; k < block->size(); ++k) (*facts)[k] = FactsPtr(block, &(*block)[k]);
    strays = 0;
  } else {
    for (size_t j = 0; j < fresh_at.size(); ++j) {
      (*facts)[fresh_at[j]] = std::make_shared<const EntryFacts>(std::move(fresh[j]));
    }
  }
  auto flat = std::make_shared<const FlatFacts>(*facts);
  EntriesSlot out{{}, all, std::move(at), list, facts, std::move(flat), nullptr, nullptr, strays};
  if (!prev || !prev->list) return out;
  // Ids stay where they were when every place holds an entry of the same id.
  bool same_ids = list->size() == prev->list->size();
  for (size_t k = 0; same_ids && k < list->size(); ++k) {
    same_ids = from[k] == k || (*facts)[k]->id == (*prev->facts)[k]->id;
  }
  if (same_ids) out.places = prev->places;
  if (prev->rows) {
    const embedbank::EmbedCache& cache = *prev->rows->cache;
    auto rows = std::make_shared<RowPlaces>();
    rows->cache = prev->rows->cache;
    rows->row.resize(list->size());
    for (size_t k = 0; k < list->size(); ++k) {
      rows->row[k] =
          from[k] != kNoPlace ? prev->rows->row[from[k]] : row_in(cache, (*facts)[k]->id);
    }
    out.rows = std::move(rows);
  }
  return out;
}

uint32_t Retriever::row_in(const embedbank::EmbedCache& cache, std::string_view id) {
  auto k = cache.index.find(id);
  return k == cache.index.end() ? kNoPlace : static_cast<uint32_t>(k->second);
}

std::shared_ptr<const EntryList> Retriever::current_cached(const std::string& scope,
                                                           const std::string& d) {
  return current_slot(scope, d, true).list;
}

Retriever::EntriesSlot Retriever::current_slot(const std::string& scope, const std::string& d,
                                               bool with_uses) {
  const std::string path = entrylog::jsonl_path(d);
  const LogIdent ident{entrylog::file_ident(path), entrylog::file_ident(entrylog::uses_path(d))};
  EntriesSlot prev;
  {
    std::lock_guard lock(entries_mu_);
    auto it = entries_cache_.find(d);
    if (it != entries_cache_.end()) {
      if (it->second.ident == ident || (!with_uses && it->second.ident.first == ident.first)) {
        return it->second;
      }
      prev = it->second;
    }
  }
  auto all = entrylog::load_entries(path);
  // A slot's marks name its own scope; another scope for the same directory re-marks.
  const bool same_scope = prev.list && !prev.list->empty() && prev.list->front()->scope() == scope;
  EntriesSlot slot = mark_slot(all, scope, d, same_scope ? &prev : nullptr);
  slot.ident = ident;
  std::lock_guard lock(entries_mu_);
  entries_cache_[d] = slot;
  return slot;
}

FactsList Retriever::facts_for(const EntryList& entries) {
  FactsList out;
  out.reserve(entries.size());
  // Lists come directory by directory in the cached order, or a subsequence of it: walk
  // the directory's cached list alongside, with a lookup for entries out of that order.
  std::string_view dir;
  EntriesSlot slot;
  std::optional<InOrder> finder;
  for (const EntryPtr& e : entries) {
    const std::string_view d = dir_of(*e);
    if (!finder || d != dir) {
      dir = d;
      slot = {};
      if (!d.empty()) {
        std::lock_guard lock(entries_mu_);
        auto it = entries_cache_.find(std::string(d));
        if (it != entries_cache_.end()) slot = it->second;
      }
      finder.emplace(slot.list.get(),
                     slot.list ? std::min(slot.list->size(), slot.facts->size()) : 0);
    }
    const size_t k = finder->find(e.get());
    out.push_back(k != InOrder::npos ? (*slot.facts)[k] : make_facts(*e));
  }
  return out;
}

Loaded Retriever::load_all(const std::string& root, const std::string& reader, bool fresh) {
  Loaded out;
  if (!fresh) {
    for (const DirView& v : load_views(root, reader, &out.core)) {
      out.entries.insert(out.entries.end(), v.slot.list->begin(), v.slot.list->end());
    }
    return out;
  }
  std::vector<std::string> cores;
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    const entrylog::Entries current =
        entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(src.dir)));
    const auto marks = marks_of(src.scope, src.dir);
    for (const EntryPtr& e : *current) out.entries.push_back(entrylog::Entry::marked(e, marks));
    std::string core = entrylog::read_core(src.dir);
    if (!core.empty()) cores.push_back(std::move(core));
  }
  out.core = text::join(cores, "\n\n");
  return out;
}

// ---- Vectors -----------------------------------------------------------------------------------

bool Retriever::flush_pending(const std::string& d) {
  std::vector<embedbank::EmbedPair> pairs;
  bool running;
  {
    std::lock_guard lock(bg_mu_);
    running = reembedding_.count(d) > 0;
    auto it = pending_.find(d);
    if (it != pending_.end()) {
      pairs.swap(it->second);
      pending_.erase(it);
    }
  }
  if (!pairs.empty()) store_vectors(d, std::move(pairs));
  return running;
}

void Retriever::store_vectors(const std::string& d, std::vector<embedbank::EmbedPair> pairs) {
  std::lock_guard lock(engine_.dir_lock(d));
  std::erase_if(pairs,
                [&](const embedbank::EmbedPair& p) { return engine_.erased_locked(d, p.id); });
  if (pairs.empty()) return;
  std::string why = "a data file could not be written";
  try {
    if (embedbank::append_embed_vectors(d, pairs)) return;
  } catch (const std::system_error& err) {
    why = err.what();
  }
  // The cache is rebuildable: a workspace that cannot take it is served from memory.
  std::lock_guard held(unsaved_mu_);
  auto [it, first] = unsaved_.try_emplace(d);
  if (first) {
    diagf("embedding cache of %s cannot be written (%s): its vectors are kept in memory", d.c_str(),
          why.c_str());
  }
  for (embedbank::EmbedPair& p : pairs) {
    it->second.insert_or_assign(std::move(p.id), std::vector<float>(p.vec.begin(), p.vec.end()));
  }
}

void Retriever::forget_vector(const std::string&, std::string_view id) {
  // Every directory: the caller may spell the directory otherwise, and ids are unique.
  std::lock_guard held(unsaved_mu_);
  for (auto& [dir, vecs] : unsaved_) {
    if (auto it = vecs.find(id); it != vecs.end()) vecs.erase(it);
  }
}

VectorMap Retriever::entry_vectors(const EmbedFn& embedder, const EntryList& entries) {
  return entry_vectors(embedder, entries, facts_for(entries));
}

VectorMap Retriever::entry_vectors(const EmbedFn& embedder, const EntryList& entries,
                                   const FactsList& facts) {
  VectorMap out;
  std::vector<size_t> missing;
  std::unordered_map<std::string, embedbank::EmbedCachePtr, IdHash, std::equal_to<>> loaded;
  std::unordered_set<std::string, IdHash, std::equal_to<>> rebuilding;
  std::string_view last_dir;
  const embedbank::EmbedCachePtr* cache = nullptr;
  bool last_rebuilding = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view d = facts[i]->dir;
    if (!d.empty()) {
      if (!cache || d != last_dir) {
        auto it = loaded.find(d);
        if (it == loaded.end()) {
          const std::string dir(d);
          if (flush_pending(dir)) rebuilding.insert(dir);
          it = loaded.emplace(dir, embedbank::load_embed_cache(dir)).first;
        }
        last_dir = d;
        cache = &it->second;
        last_rebuilding = rebuilding.find(d) != rebuilding.end();
      }
      const std::string_view id = facts[i]->id;
      if (auto k = (*cache)->index.find(id); k != (*cache)->index.end()) {
        out.put_cached(id, *cache, k->second);
        continue;
      }
      // The background rebuild embeds it; until then it has no vector.
      if (last_rebuilding) continue;
    }
    missing.push_back(i);
  }
  embed_missing(embedder, entries, facts, missing, [&](size_t i, std::vector<float> v) {
    out.put_fresh(id_of(*entries[i]), std::move(v));
  });
  return out;
}

void Retriever::embed_missing(const EmbedFn& embedder, const EntryList& entries,
                              const FactsList& facts, const std::vector<size_t>& missing,
                              const std::function<void(size_t, std::vector<float>)>& put) {
  if (missing.empty() || !embedder) return;
  std::vector<size_t> todo;
  {
    std::lock_guard held(unsaved_mu_);
    for (size_t i : missing) {
      auto d = unsaved_.find(facts[i]->dir);
      if (d != unsaved_.end()) {
        if (auto v = d->second.find(facts[i]->id); v != d->second.end()) {
          put(i, v->second);
          continue;
        }
      }
      todo.push_back(i);
    }
  }
  constexpr size_t kBatch = 128;
  std::vector<std::string> dir_order;
  std::unordered_map<std::string, std::vector<embedbank::EmbedPair>> queued;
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
      put(todo[i], std::vector<float>(v.begin(), v.end()));
      const std::string d(dir_of(e));
      if (d.empty()) continue;
      if (!queued.count(d)) dir_order.push_back(d);
      queued[d].push_back(embedbank::EmbedPair{id_of(e), v});
    }
  }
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
  if (!cache->empty() && cache->dim != dim)
    reset_for_new_dim(d, cache->dim, dim, embedder, entries);
}

void Retriever::reset_for_new_dim(const std::string& d, size_t old_dim, size_t new_dim,
                                  const EmbedFn& embedder, const EntryList& entries) {
  {
    std::lock_guard lock(bg_mu_);
    if (stopping_ || !reembedding_.insert(d).second) return;
    pending_.erase(d);
  }
  {
    std::lock_guard lock(engine_.dir_lock(d));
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
  {
    std::lock_guard held(unsaved_mu_);
    unsaved_.erase(d);
  }
  drop_dir_matrix(d);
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
      {
        std::lock_guard lock(bg_mu_);
        if (stopping_) break;
      }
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
      std::lock_guard lock(bg_mu_);
      auto& out = pending_[d];
      for (size_t i = lo; i < hi; ++i) out.push_back({id_of(*(*mine)[i]), (*vecs)[i - lo]});
    }
    std::lock_guard lock(bg_mu_);
    reembedding_.erase(d);
  };
  std::lock_guard lock(bg_mu_);
  try {
    bg_threads_.emplace_back(std::move(work));
  } catch (const std::system_error&) {
    reembedding_.erase(d);  // no thread: later retrievals embed them
  }
}

std::shared_ptr<const std::vector<float>> Retriever::row_inv_norms(
    const std::string& d, const embedbank::EmbedCachePtr& cache) {
  {
    std::lock_guard lock(mat_mu_);
    auto it = matcache_.find(d);
    if (it != matcache_.end() && it->second.cache == cache) return it->second.inv_norm;
  }
  auto inv = std::make_shared<std::vector<float>>(cache->size());
  constexpr size_t kRowsPerPart = 4096;
  parallel::split(cache->size(), std::clamp<size_t>(cache->size() / kRowsPerPart, 1, kSimThreads),
                  [&](size_t lo, size_t hi) {
                    for (size_t k = lo; k < hi; ++k) {
                      auto row = cache->row(k);
                      const double n = std::sqrt(scoring::dot_f32(row, row));
                      (*inv)[k] = n > 0.0 ? static_cast<float>(1.0 / n) : 0.0f;
                    }
                  });
  std::lock_guard lock(mat_mu_);
  matcache_[d] = MatrixSlot{cache, inv};
  return inv;
}

void Retriever::drop_dir_matrix(const std::string& d) {
  std::lock_guard lock(mat_mu_);
  matcache_.erase(d);
}

SimMap Retriever::bulk_sims(std::span<const double> qv, const EntryList& entries,
                            const VectorMap& vecs) {
  return bulk_sims(qv, facts_for(entries), vecs);
}

SimMap Retriever::bulk_sims(std::span<const double> qv, const FactsList& facts,
                            const VectorMap& vecs) {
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
    if (ref->vec.size() == q.size() && ref->cache) {
      auto it = norms.find(ref->cache);
      if (it == norms.end()) {
        const std::string d(facts[i]->dir);
        it = norms.emplace(ref->cache, row_inv_norms(d, vecs.snapshot_of(ref->cache))).first;
      }
      in[i].inv = &(*it->second)[ref->row];
    }
  }
  const std::vector<double> sims = sims_of(q, in);
  SimMap out;
  out.reserve(vecs.size());
  for (size_t i = 0; i < n; ++i) {
    if (has[i]) out.insert_or_assign(std::string(facts[i]->id), sims[i]);
  }
  return out;
}

std::vector<double> Retriever::sims_of(std::span<const float> q, std::span<const SimInput> in) {
  const double qn = std::sqrt(scoring::dot_f32(q, q));
  const size_t n = in.size();
  size_t work = 0;
  for (const SimInput& x : in) work += x.vec.size();
  std::vector<double> sims(n, 0.0);
  auto run = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const SimInput& x = in[i];
      // A vector of another length (an older embedding model) scores 0 until re-embedded.
      if (!(qn > 0.0) || x.vec.size() != q.size()) continue;
      const double sim =
          x.inv ? scoring::dot_f32(x.vec, q) * *x.inv / qn : scoring::cosine(x.vec, q);
      sims[i] = sim > 0.0 ? sim : 0.0;  // NaN gives 0.0
    }
  };
  // A big store is read by a few threads: one core cannot stream 80 MB of rows in time.
  constexpr size_t kWorkPerThread = size_t{4} << 20;
  const size_t parts = std::clamp<size_t>(work / kWorkPerThread, 1, kSimThreads);
  parallel::split(n, parts, run);
  return sims;
}

double Retriever::similarity(const std::string& a, const std::string& b) {
  EmbedFn embedder = engine_.ensure_embedder();
  if (!embedder) return scoring::text_sim(a, b);
  auto va = embedder({genclient::e5_passage(a)});
  auto vb = embedder({genclient::e5_passage(b)});
  if (!va || va->empty() || !vb || vb->empty()) return 0.0;
  const double c = scoring::cosine(va->front(), vb->front());
  return c > 0.0 ? c : 0.0;
}

// ---- Ranking -----------------------------------------------------------------------------------

Ranked Retriever::rank_fast(const EntryList& entries, const SimMap& sem,
                            const std::optional<scoring::DateTime>& now, size_t limit) {
  if (entries.size() < RANK_ARRAY_MIN) return rank_fast(entries, FactsList(), sem, now, limit);
  return rank_fast(entries, facts_for(entries), sem, now, limit);
}

Ranked Retriever::rank_fast(const EntryList& entries, const FactsList& facts, const SimMap& sem,
                            const std::optional<scoring::DateTime>& now, size_t limit) {
  Ranked out;
  out.reserve(std::min(entries.size(), limit));
  if (entries.size() < RANK_ARRAY_MIN) {
    std::vector<const Json*> ptrs;
    std::unordered_map<const Json*, size_t> at;
    ptrs.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      ptrs.push_back(&entries[i]->json());
      at.emplace(ptrs.back(), i);
    }
    const std::unordered_map<std::string, double> plain(sem.begin(), sem.end());
    for (const scoring::RankedPair& p : scoring::rank_entries(std::move(ptrs), plain, now)) {
      if (out.size() == limit) break;
      out.push_back(Scored{entries[at[p.entry]], p.score});
    }
    return out;
  }
  const std::vector<double> score = detail::hybrid_scores(facts, now, [&](size_t i) {
    auto s = sem.find(facts[i]->id);
    return s == sem.end() ? 0.0 : s->second;
  });
  return detail::best_of(entries, score, limit);
}

// ---- Association -------------------------------------------------------------------------------

std::shared_ptr<const std::vector<AssocPair>> Retriever::load_assoc_cached(
    const std::string& path) {
  std::lock_guard lock(assoc_mu_);
  AssocSlot* slot = count_assoc(path);
  if (!slot) return std::make_shared<const std::vector<AssocPair>>();
  if (!slot->pairs) {
    auto pairs = std::make_shared<std::vector<AssocPair>>();
    for (const auto& [a, row] : slot->counts) {
      for (const auto& [b, count] : row) pairs->push_back(AssocPair{a, b, count});
    }
    slot->pairs = std::move(pairs);
  }
  return slot->pairs;
}

Retriever::AssocSlot* Retriever::count_assoc(const std::string& path) {
  auto ident = fsx::file_ident(path);
  if (!ident) return nullptr;
  // Called under assoc_mu_: every retrieval appends to the log, so the read is of a few
  // new lines, and two readers must not count the same lines twice.
  auto it = assoc_cache_.find(path);
  if (it != assoc_cache_.end() && it->second.ident == *ident) return &it->second;
  if (it == assoc_cache_.end()) {
    if (assoc_cache_.size() > 15) assoc_cache_.clear();
    it = assoc_cache_.emplace(path, AssocSlot{}).first;
  }
  AssocSlot& slot = it->second;
  // The log only grew when the bytes last counted are still where they were.
  constexpr int64_t kTailCheck = 64;
  std::string data;
  bool grown = false;
  if (slot.counted && ident->inode == slot.ident.inode && ident->size >= slot.read_to) {
    const int64_t from = slot.read_to - static_cast<int64_t>(slot.tail.size());
    data = fsx::read_from(path, from).value_or(std::string());
    grown = data.starts_with(slot.tail);
  }
  if (grown) {
    data.erase(0, slot.tail.size());
  } else {
    slot.counts.clear();
    slot.read_to = 0;
    slot.tail.clear();
    data = fsx::read_from(path, 0).value_or(std::string());
  }
  // A torn or unfinished last line is counted once it is whole.
  const size_t whole = data.find_last_of("\n\r") + 1;  // 0 when there is no line end
  for (std::string_view line : text::split_records(std::string_view(data).substr(0, whole))) {
    entrylog::count_assoc_line(line, &slot.counts);
  }
  slot.read_to += static_cast<int64_t>(whole);
  slot.tail.append(data, 0, whole);
  if (slot.tail.size() > kTailCheck) slot.tail.erase(0, slot.tail.size() - kTailCheck);
  slot.ident = *ident;
  slot.counted = true;
  if (whole > 0 || !grown) slot.pairs = nullptr;  // listed again when asked for
  return &slot;
}

std::optional<std::vector<AssocPair>> Retriever::assoc_touching(
    const std::string& root, const std::string& reader,
    const std::unordered_set<std::string>& ids) {
  std::vector<AssocPair> out;
  std::lock_guard lock(assoc_mu_);
  const AssocSlot* only = nullptr;
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    const AssocSlot* slot = count_assoc(entrylog::assoc_path(src.dir));
    if (!slot || slot->counts.empty()) continue;
    if (only) return std::nullopt;  // two logs: their merged order decides
    only = slot;
  }
  if (!only) return out;
  // Counts go both ways, so the pairs that name an id are its row and their mirrors.
  std::map<std::pair<std::string, std::string>, int64_t> pairs;
  for (const std::string& id : ids) {
    auto row = only->counts.find(id);
    if (row == only->counts.end()) continue;
    for (const auto& [b, count] : row->second) {
      pairs.emplace(std::make_pair(row->first, b), count);
      auto mirror = only->counts.find(b);
      if (mirror == only->counts.end()) continue;
      if (auto cell = mirror->second.find(id); cell != mirror->second.end()) {
        pairs.emplace(std::make_pair(b, row->first), cell->second);
      }
    }
  }
  for (auto& [ab, count] : pairs) out.push_back(AssocPair{ab.first, ab.second, count});
  return out;
}

SimMap& Retriever::assoc_boost(const std::string& root, const std::string& reader, SimMap& sem,
                               const EntryList& order) {
  if (sem.empty()) return sem;
  return assoc_boost(root, reader, sem, facts_for(order));
}

std::shared_ptr<const std::vector<AssocPair>> Retriever::merged_assoc(const std::string& root,
                                                                      const std::string& reader) {
  std::vector<std::shared_ptr<const std::vector<AssocPair>>> logs;
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    auto pairs = load_assoc_cached(entrylog::assoc_path(src.dir));
    if (!pairs->empty()) logs.push_back(std::move(pairs));
  }
  if (logs.empty()) return nullptr;
  // One log needs no merging (the usual case: the user directory is rarely used together).
  if (logs.size() == 1) return logs.front();
  auto summed = std::make_shared<std::vector<AssocPair>>();
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const auto& log : logs) {
    for (const AssocPair& p : *log) {
      auto [it, fresh] = at.emplace(std::make_pair(p.a, p.b), summed->size());
      if (fresh) {
        summed->push_back(p);
      } else {
        (*summed)[it->second].count += p.count;
      }
    }
  }
  return summed;
}

SimMap& Retriever::assoc_boost(const std::string& root, const std::string& reader, SimMap& sem,
                               const FactsList& order) {
  if (sem.empty()) return sem;
  const auto merged = merged_assoc(root, reader);
  if (!merged) return sem;
  // Seeds: the three best, ties in sem's order (the entries' order).
  detail::BestThree best;
  for (const FactsPtr& f : order) {
    if (auto it = sem.find(f->id); it != sem.end()) best.offer(f->id, it->second);
  }
  detail::boost_associated(*merged, best.ids(), [&](const std::string& id) -> double* {
    auto it = sem.find(id);
    return it == sem.end() ? nullptr : &it->second;
  });
  return sem;
}

// ---- Fact graph --------------------------------------------------------------------------------

namespace {

// The endpoint name as written, else the normalised one (a hand-edited line may hold a
// null raw name; that must not break every retrieval of the workspace).
const std::string* endpoint_name(const Json& edge, const char* raw, const char* norm) {
  if (const Json* r = json::find(edge, raw); r && r->is_string())
    return &r->get_ref<const std::string&>();
  if (const Json* n = json::find(edge, norm); n && n->is_string())
    return &n->get_ref<const std::string&>();
  return nullptr;
}

}  // namespace

std::shared_ptr<const GraphData> Retriever::load_graph_cached(const std::string& root,
                                                              const std::string& reader) {
  const auto sources = entrylog::resolve_sources(root, reader);
  std::vector<GraphStampItem> stamp;
  for (const entrylog::Source& src : sources) {
    GraphStampItem item{factweb::graph_path(src.dir), 0, 0};
    if (auto id = fsx::file_ident(item.path)) {
      item.mtime_ns = id->mtime_ns;
      item.size = id->size;
    }
    stamp.push_back(std::move(item));
  }
  {
    std::lock_guard lock(graph_mu_);
    auto it = graph_cache_.find(root);
    if (it != graph_cache_.end() && it->second.stamp == stamp) return it->second.data;
  }
  auto data = std::make_shared<GraphData>();
  for (const GraphStampItem& item : stamp) {
    std::vector<Json> edges = factweb::load_graph(item.path);
    std::move(edges.begin(), edges.end(), std::back_inserter(data->edges));
  }
  std::unordered_set<std::string> seen;
  for (const Json& edge : factweb::current_edges(data->edges)) {
    for (const std::string* name :
         {endpoint_name(edge, "src_raw", "src"), endpoint_name(edge, "dst_raw", "dst")}) {
      if (name && seen.insert(*name).second)
        data->index.emplace_back(*name, scoring::tokens(*name));
    }
  }
  data->by_node = factweb::index_edges(data->edges);
  std::lock_guard lock(graph_mu_);
  graph_cache_[root] = GraphSlot{std::move(stamp), data};
  return data;
}

std::pair<std::set<std::string>, std::set<std::string>> Retriever::graph_related_ids(
    const std::string& root, const std::string& reader, std::string_view query) {
  auto data = load_graph_cached(root, reader);
  if (data->edges.empty() || query.empty()) return {};
  const std::set<std::string> qt = scoring::tokens(query);
  std::vector<std::string> names;
  for (const auto& [name, toks] : data->index) {
    for (const std::string& t : toks) {
      if (qt.count(t)) {
        names.push_back(name);
        break;
      }
    }
  }
  if (names.empty()) return {};
  // Near: facts within one step of the query's names; far: within two, and not near.
  const auto refs = factweb::related_fact_refs_by_depth(data->by_node, names, 2);
  std::set<std::string> near, far;
  auto text_of = [](const Json& id) {
    return id.is_string() ? id.get<std::string>() : json::py_str(id);
  };
  for (const auto& [id, steps] : refs) {
    if (steps <= 1) near.insert(text_of(*id));
  }
  for (const auto& [id, steps] : refs) {
    if (steps == 2) {
      std::string t = text_of(*id);
      if (!near.count(t)) far.insert(std::move(t));
    }
  }
  return {std::move(near), std::move(far)};
}

}  // namespace ostrel::engine
