// Entry loading: the marked entries of each directory and the facts ranking reads of them.
#include <algorithm>
#include <cmath>
#include <deque>
#include <thread>

#include "core/json.hpp"
#include "core/parallel.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_caches.hpp"
#include "engine/retrieval_internal.hpp"
#include "engine/seams.hpp"

namespace ostrel::engine {

std::array<uint64_t, 4> pair_bits(std::string_view s) {
  std::array<uint64_t, 4> bits{};
  const auto low = [&](size_t i) -> unsigned {
    return fold_ascii(static_cast<unsigned char>(s[i]));
  };
  for (size_t i = 1; i < s.size(); ++i) {
    const unsigned h = (low(i - 1) * 31u + low(i)) & 255u;
    bits[h >> 6] |= uint64_t{1} << (h & 63u);
  }
  return bits;
}

FlatFacts::FlatFacts(size_t n) : behind_(n >= kWordsBehindFrom) {
  id.resize(n);
  epoch.resize(n);
  prior.resize(n);
  salience.resize(n);
  flags.resize(n);
  pairs.resize(n);
  id_hash.resize(n);
}

void FlatFacts::set(size_t k, const EntryFacts& f) {
  id[k] = f.id;
  epoch[k] = f.epoch;
  prior[k] = f.prior;
  salience[k] = f.salience.value_or(0.0);
  flags[k] = static_cast<uint8_t>((f.salience ? kSalienceOk : 0) | (f.pinned ? kPinned : 0));
  pairs[k] = f.pairs;
  id_hash[k] = std::hash<std::string_view>{}(f.id);
}

FlatFacts::FlatFacts(const FactsList& facts) : FlatFacts(facts.size()) {
  const size_t n = facts.size();
  constexpr size_t kPerPart = 4096;
  parallel::split(n, std::clamp<size_t>(n / kPerPart, 1, 8), [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) set(k, *facts[k]);
  });
}

FlatFacts::FlatFacts(const FactsList& facts, std::shared_ptr<const FlatFacts> prev,
                     std::vector<uint32_t> from, std::shared_ptr<const FactsList> prev_facts)
    : FlatFacts(facts) {
  if (!prev || from.size() != facts.size()) return;
  if (prev->words_if_known()) {
    behind_ = false;
  } else if (prev->words_behind() && prev_facts && prev_facts->size() == prev->size()) {
    // Every request appends uses to the log it reads, so a list is reloaded while its
    // words are under way: the reload's words wait for them rather than read anew.
    behind_ = true;
    prev_facts_ = std::move(prev_facts);
  } else {
    return;
  }
  prev_ = std::move(prev);
  from_ = std::move(from);
}

namespace {

constexpr uint32_t kGone = UINT32_MAX;

// The words of texts as they are read: distinct words found by their bytes, and a
// (word, place) hit for each text that holds a word, in place order.
struct WordHits {
  std::unordered_map<std::string_view, uint32_t> index;
  std::vector<std::string_view> word;
  std::vector<std::pair<uint32_t, uint32_t>> hits;
  std::vector<uint32_t> last;      // the last place each word was hit at
  std::deque<std::string> folded;  // words lower-cased from folded texts

  // Known words first: their numbers stay theirs. They must outlive this.
  void know(const std::vector<std::string>& words) {
    index.reserve(words.size());
    for (const std::string& w : words) {
      index.emplace(w, static_cast<uint32_t>(word.size()));
      word.emplace_back(w);
    }
    last.assign(word.size(), kGone);
  }

  // Each longest run of identifier bytes of the text at place k, once; with fold, t is
  // ASCII and read lower-cased. t must outlive this.
  void read(std::string_view t, uint32_t k, bool fold) {
    const auto ident = [&](size_t i) {
      const auto c = static_cast<unsigned char>(t[i]);
      return ident_byte(fold ? fold_ascii(c) : c);
    };
    std::string low;
    for (size_t i = 0; i < t.size();) {
      if (!ident(i)) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < t.size() && ident(j)) ++j;
      std::string_view w = t.substr(i, j - i);
      i = j;
      if (fold &&
          std::any_of(w.begin(), w.end(), [](unsigned char c) { return fold_ascii(c) != c; })) {
        low = text::ascii_lower(w);
        w = low;
      }
      auto it = index.find(w);
      if (it == index.end()) {
        if (w.data() == low.data()) w = folded.emplace_back(std::move(low));
        it = index.emplace(w, static_cast<uint32_t>(word.size())).first;
        word.push_back(w);
        last.push_back(kGone);
      }
      if (last[it->second] == k) continue;
      last[it->second] = k;
      hits.emplace_back(it->second, k);
    }
  }
};

// The words of the hits and, when old is given, of old's places that moved to
// moved[place] (kGone: the entry is no longer there). A word no text holds is left out.
std::unique_ptr<FlatFacts::Words> gather_words(const WordHits& h, const FlatFacts::Words* old,
                                               const std::vector<uint32_t>& moved) {
  const size_t nw = h.word.size();
  std::vector<uint32_t> hit_from(nw + 1, 0), hit_at(h.hits.size());
  for (const auto& [w, k] : h.hits) ++hit_from[w + 1];
  for (size_t w = 0; w < nw; ++w) hit_from[w + 1] += hit_from[w];
  std::vector<uint32_t> fill(hit_from.begin(), hit_from.end() - 1);
  for (const auto& [w, k] : h.hits) hit_at[fill[w]++] = k;

  auto out = std::make_unique<FlatFacts::Words>();
  const size_t known = old ? old->word.size() : 0;
  out->at.reserve(hit_at.size() + (old ? old->at.size() : 0));
  out->from.push_back(0);
  for (size_t w = 0; w < nw; ++w) {
    const size_t start = out->at.size();
    auto hit = hit_at.begin() + hit_from[w];
    const auto hit_end = hit_at.begin() + hit_from[w + 1];
    // Both runs of places ascend, and so does their merge.
    if (w < known) {
      for (uint32_t j = old->from[w]; j < old->from[w + 1]; ++j) {
        const uint32_t k = moved[old->at[j]];
        if (k == kGone) continue;
        while (hit != hit_end && *hit < k) out->at.push_back(*hit++);
        out->at.push_back(k);
      }
    }
    out->at.insert(out->at.end(), hit, hit_end);
    if (out->at.size() == start) continue;
    out->word.emplace_back(h.word[w]);
    out->pairs.push_back(w < known ? old->pairs[w] : pair_bits(h.word[w]));
    out->from.push_back(static_cast<uint32_t>(out->at.size()));
  }
  return out;
}

}  // namespace

const FlatFacts::Words& FlatFacts::words(std::span<const FactsPtr> facts) const {
  std::call_once(words_once_, [&] {
    WordHits h;
    std::vector<uint32_t> moved;
    // A reload keeps most entries: their words are carried over, and only the texts of
    // the others are read.
    const Words* old = prev_ ? prev_->words_if_known() : nullptr;
    if (!old && prev_ && prev_facts_) old = &prev_->words(*prev_facts_);
    if (old) {
      h.know(old->word);
      moved.assign(prev_->size(), kGone);
    }
    // One thread reads them all: a long list's words are worked out behind the requests,
    // which need the pool's threads.
    for (size_t k = 0; k < facts.size(); ++k) {
      if (old && from_[k] < moved.size()) {
        moved[from_[k]] = static_cast<uint32_t>(k);
      } else {
        const EntryText& t = facts[k]->text;
        h.read(t.get(), static_cast<uint32_t>(k), !t.seen.empty());
      }
    }
    words_ = gather_words(h, old, moved);
    prev_.reset();
    prev_facts_.reset();
    from_ = {};
    words_known_.store(words_.get(), std::memory_order_release);
  });
  return *words_;
}

std::string_view id_view(const Json& e) {
  const Json* id = json::find(e, "id");
  return id && id->is_string() ? std::string_view(id->get_ref<const std::string&>()) : "";
}

namespace {

// The members ranking reads of an entry (the facts are made for every entry of a store).
enum RankKey { kSalience, kType, kPinned, kValidFrom, kCreatedAt, kFiles, kText, kRankKeyCount };
constexpr std::string_view kRankKeys[kRankKeyCount] = {
    "salience", "type", "pinned", "valid_from", "created_at", "files", "text"};

// One of them: a string as its text, any other value as a tree.
struct RankValue {
  bool found = false;
  const Json* json = nullptr;  // unless a string
  std::string_view str;        // a string's text
  bool in_entry = false;       // str lies in the entry, which outlives its facts
  bool is_str() const { return found && !json; }
  bool truthy() const { return found && (json ? json::truthy(*json) : !str.empty()); }
  void set(const Json& v) {
    found = true;
    if (v.is_string()) {
      str = v.get_ref<const std::string&>();
    } else {
      json = &v;
    }
  }
};
using RankValues = std::array<RankValue, kRankKeyCount>;

// The salience term as the hybrid score reads it; nullopt when it is not a number.
std::optional<double> salience_term(const RankValue& s) {
  if (!s.found) return 0.5;
  if (!s.truthy()) return 0.0;
  if (!s.json) return std::nullopt;
  if (s.json->is_boolean()) return 1.0;
  if (!s.json->is_number()) return std::nullopt;
  return s.json->get<double>();
}

void fill_facts(const RankValues& v, EntryFacts* f) {
  f->prior = scoring::type_prior(v[kType].is_str() ? v[kType].str : "");
  f->salience = salience_term(v[kSalience]);
  f->pinned = v[kPinned].truthy();  // entrylog::is_pinned, on the member already found
  const RankValue& t = v[kValidFrom].truthy() ? v[kValidFrom] : v[kCreatedAt];
  const std::optional<scoring::DateTime> dt =
      t.is_str() ? scoring::parse_ts_text(t.str) : std::nullopt;
  f->epoch = dt ? static_cast<double>(dt->instant_us()) / 1e6 : std::nan("");
  for (const RankValue* w : {&v[kValidFrom], &v[kCreatedAt]}) {
    if (!w->truthy()) continue;
    if (w->json) {
      f->time.held = json::py_str(*w->json);
    } else if (w->in_entry) {
      f->time.seen = w->str;
    } else {
      f->time.held = w->str;
    }
    break;
  }
  if (const Json* files = v[kFiles].json; files && files->is_array()) {
    for (const Json& x : *files) {
      if (x.is_string())
        f->file_bases.push_back(text::lower(pathx::basename(x.get<std::string>())));
    }
  }
  if (const RankValue& t = v[kText]; t.is_str()) {
    const std::string_view head = text::cp_head(t.str, MEMORY_MATCH_CHARS);
    if (t.in_entry && text::is_ascii(head)) {
      f->text.seen = head;
    } else {
      f->text.held = text::lower(head);
    }
  }
  f->pairs = pair_bits(f->text.get());
}

EntryFacts facts_of(const EntryPtr& held) {
  const entrylog::Entry& entry = *held;
  EntryFacts facts;
  facts.entry = held;
  facts.id = id_view(entry);
  facts.dir = dir_of(entry);
  RankValues v;
  // An entry of a log line is read where its line lies: only values that are no plain
  // strings (numbers, escaped texts, lists) are made into trees.
  std::array<std::string_view, kRankKeyCount> raw;
  if (const std::string_view line = entry.line();
      !line.empty() && json::members_text(line, kRankKeys, raw)) {
    std::array<Json, kRankKeyCount> trees;
    for (size_t k = 0; k < kRankKeyCount; ++k) {
      if (raw[k].empty()) continue;
      if (const std::optional<std::string_view> s = json::plain_string(raw[k])) {
        v[k].found = true;
        v[k].str = *s;
        v[k].in_entry = true;
      } else {
        trees[k] = json::loads(raw[k]).value_or(Json());
        v[k].set(trees[k]);
      }
    }
    fill_facts(v, &facts);
    return facts;
  }
  const Json e = entry.members(kRankKeys);
  for (size_t k = 0; k < kRankKeyCount; ++k) {
    if (const Json* m = json::find(e, kRankKeys[k])) v[k].set(*m);
  }
  fill_facts(v, &facts);
  return facts;
}

FactsPtr make_facts(const EntryPtr& entry) {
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

Retriever::Retriever(DirLocks& dir_locks, ModelServers& models, Seams& seams, ErasedFn erased,
                     RetrievalHooks hooks_in)
    : hooks(std::move(hooks_in)),
      dir_locks_(dir_locks),
      models_(models),
      erased_(std::move(erased)),
      entries_(std::make_unique<EntriesCache>()),
      norms_(std::make_unique<NormsCache>()),
      unsaved_(std::make_unique<UnsavedVectors>()),
      assoc_(std::make_unique<AssocCache>()),
      graphs_(std::make_unique<GraphCache>()),
      preloads_(std::make_unique<Preloads>()),
      bg_(std::make_unique<Background>()) {
  if (!seams.retrieve_iter) {
    seams.retrieve_iter = [this](const std::string& ws, const std::string& root,
                                 const std::string& query, std::optional<int> budget,
                                 const DateTimeOpt& now, const std::optional<std::string>& agent,
                                 int max_hops, bool force_deep) {
      return retrieve_iter(ws, root, query, budget.value_or(entrylog::DEFAULT_BUDGET), now,
                           agent.value_or(""), max_hops, force_deep);
    };
  }
}

// The threads read the caches: they stop before any cache goes.
Retriever::~Retriever() { bg_->stop(); }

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

// Facts are made in parts of at least this many entries, at most kMaxFactParts.
constexpr size_t kFactsPerPart = 512;
constexpr size_t kMaxFactParts = 32;

void point_into(std::vector<std::vector<EntryFacts>> made, FactsList* facts) {
  // The blocks are shared by the facts that point into them, in order.
  auto blocks = std::make_shared<const std::vector<std::vector<EntryFacts>>>(std::move(made));
  size_t k = 0;
  for (const std::vector<EntryFacts>& part : *blocks) {
    for (const EntryFacts& x : part) (*facts)[k++] = FactsPtr(blocks, &x);
  }
}

}  // namespace

// A first load walks the store in parts: a first pass counts the current entries of
// each part, which places each part's entries in the list; then, side by side, each
// part marks its entries there, reads their facts into a block of its own and fills
// their flat arrays (a fresh page costs a fault on its first touch, which the parts
// then pay side by side too).
EntriesSlot Retriever::first_slot(const entrylog::Entries& all, const std::string& scope,
                                  const std::string& d) {
  const size_t n = all ? all->size() : 0;
  // More parts than threads, so that a thread held up elsewhere delays little.
  const size_t parts = std::clamp<size_t>(n / kFactsPerPart, 1, kMaxFactParts);
  auto part_of = [&](size_t p) { return std::pair{n * p / parts, n * (p + 1) / parts}; };
  auto current = [&](size_t i) { return (*all)[i] && (*all)[i]->current(); };
  std::vector<size_t> joined(parts + 1, 0);  // where each part's entries go in the list
  // On this thread alone: a worker that takes a part of so little work and is then
  // preempted keeps the whole load waiting.
  for (size_t p = 0; p < parts; ++p) {
    const auto [from, to] = part_of(p);
    for (size_t i = from; i < to; ++i) joined[p + 1] += current(i) ? 1 : 0;
  }
  for (size_t p = 0; p < parts; ++p) joined[p + 1] += joined[p];
  const size_t m = joined[parts];
  auto at = std::make_shared<std::vector<uint32_t>>(n, kNoPlace);
  auto list = std::make_shared<EntryList>(m);
  auto flat = std::make_shared<FlatFacts>(m);
  std::vector<std::vector<EntryFacts>> made(parts);
  const auto marks = marks_of(scope, d);
  parallel::split(parts, parts, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      const auto [from, to] = part_of(p);
      made[p].reserve(joined[p + 1] - joined[p]);
      size_t k = joined[p];
      for (size_t i = from; i < to; ++i) {
        if (!current(i)) continue;
        (*at)[i] = static_cast<uint32_t>(k);
        (*list)[k] = entrylog::Entry::marked((*all)[i], marks);
        flat->set(k, made[p].emplace_back(facts_of((*list)[k])));
        ++k;
      }
    }
  });
  auto facts = std::make_shared<FactsList>(m);
  point_into(std::move(made), facts.get());
  flat->owner = facts;
  return EntriesSlot{{}, all, std::move(at), list, facts, std::move(flat), nullptr, nullptr, 0};
}

// The store keeps each entry at its place in its list and shares the entries a reload
// did not change (a use record changes a few), so a reload compares pointers place by
// place and marks only the entries that changed. What was worked out for the places of
// the previous list (ids, rows) carries over to the places that kept their entry.
EntriesSlot Retriever::mark_slot(const entrylog::Entries& all, const std::string& scope,
                                 const std::string& d, const EntriesSlot* prev) {
  if (!prev) return first_slot(all, scope, d);
  const size_t n = all ? all->size() : 0;
  const size_t n_prev = prev && prev->all ? std::min(prev->all->size(), prev->at->size()) : 0;
  auto at = std::make_shared<std::vector<uint32_t>>(n, kNoPlace);
  auto list = std::make_shared<EntryList>();
  auto facts = std::make_shared<FactsList>();
  std::vector<uint32_t> from(0);
  from.reserve(n);
  std::shared_ptr<const entrylog::Entry::Marks> marks;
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
    list->push_back(e);  // marked below
    fresh_at.push_back(facts->size());
    facts->emplace_back();
    from.push_back(kNoPlace);
  }
  // Many fresh entries are marked and their facts read side by side, each part into a
  // block of its own (see first_slot).
  const size_t m = fresh_at.size();
  const size_t parts = std::clamp<size_t>(m / kFactsPerPart, 1, kMaxFactParts);
  std::vector<std::vector<EntryFacts>> made(parts);
  parallel::split(parts, parts, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      const size_t to = m * (p + 1) / parts;
      made[p].reserve(to - m * p / parts);
      for (size_t j = m * p / parts; j < to; ++j) {
        EntryPtr& e = (*list)[fresh_at[j]];
        e = entrylog::Entry::marked(std::move(e), marks);
        made[p].push_back(facts_of(e));
      }
    }
  });
  // The fresh facts in their order: f(j, facts) for each.
  auto each_made = [&made](auto&& f) {
    size_t j = 0;
    for (std::vector<EntryFacts>& part : made) {
      for (EntryFacts& x : part) f(j++, x);
    }
  };
  // Every query scans the facts in list order, which stays in cache only when they lie
  // side by side: a reload that made many of them one by one packs them all in one block.
  // Facts made one by one are counted only roughly (a replaced one still counts), which
  // at worst packs a little early.
  size_t strays = prev->strays + m;
  if (m == facts->size() && m > 0) {
    point_into(std::move(made), facts.get());
    strays = 0;
  } else if (strays > facts->size() / 8) {
    std::vector<EntryFacts> packed;
    packed.reserve(facts->size());
    std::vector<EntryFacts*> fresh(m);
    each_made([&](size_t j, EntryFacts& x) { fresh[j] = &x; });
    for (size_t k = 0, j = 0; k < facts->size(); ++k) {
      if (j < m && fresh_at[j] == k) {
        packed.push_back(std::move(*fresh[j++]));
      } else {
        packed.push_back(*(*facts)[k]);
      }
    }
    auto block = std::make_shared<const std::vector<EntryFacts>>(std::move(packed));
    for (size_t k = 0; k < block->size(); ++k) (*facts)[k] = FactsPtr(block, &(*block)[k]);
    strays = 0;
  } else {
    each_made([&](size_t j, EntryFacts& x) {
      (*facts)[fresh_at[j]] = std::make_shared<const EntryFacts>(std::move(x));
    });
  }
  auto flat = prev->flat ? std::make_shared<FlatFacts>(*facts, prev->flat, from, prev->facts)
                         : std::make_shared<FlatFacts>(*facts);
  flat->owner = facts;
  EntriesSlot out{{}, all, std::move(at), list, facts, std::move(flat), nullptr, nullptr, strays};
  detail::carry_places(*prev, from, &out);
  return out;
}

namespace detail {

void carry_places(const EntriesSlot& prev, const std::vector<uint32_t>& from, EntriesSlot* out) {
  if (!prev.list) return;
  const EntryList& list = *out->list;
  const FactsList& facts = *out->facts;
  // Ids stay where they were when every place holds an entry of the same id.
  bool same_ids = list.size() == prev.list->size();
  for (size_t k = 0; same_ids && k < list.size(); ++k) {
    same_ids = from[k] == k || facts[k]->id == (*prev.facts)[k]->id;
  }
  if (same_ids) out->places = prev.places;
  if (prev.rows) {
    const embedbank::EmbedCache& cache = *prev.rows->cache;
    auto rows = std::make_shared<RowPlaces>();
    rows->cache = prev.rows->cache;
    rows->row.resize(list.size());
    for (size_t k = 0; k < list.size(); ++k) {
      rows->row[k] = from[k] != kNoPlace ? prev.rows->row[from[k]] : row_in(cache, facts[k]->id);
    }
    out->rows = std::move(rows);
  }
}

uint32_t row_in(const embedbank::EmbedCache& cache, std::string_view id) {
  const uint32_t k = cache.row_of(id);
  return k == KeyIndex::kNone ? kNoPlace : k;
}

}  // namespace detail

EntriesSlot Retriever::current_slot(const std::string& scope, const std::string& d,
                                    bool with_uses) {
  const std::string path = entrylog::jsonl_path(d);
  const LogIdent ident{entrylog::file_ident(path), entrylog::file_ident(entrylog::uses_path(d))};
  EntriesSlot prev;
  if (std::optional<EntriesSlot> kept = entries_->find(d)) {
    if (kept->ident == ident || (!with_uses && kept->ident.first == ident.first)) return *kept;
    prev = std::move(*kept);
  }
  auto all = entrylog::load_entries(path);
  // A slot's marks name its own scope; another scope for the same directory re-marks.
  const bool same_scope = prev.list && !prev.list->empty() && prev.list->front()->scope() == scope;
  EntriesSlot slot = mark_slot(all, scope, d, same_scope ? &prev : nullptr);
  slot.ident = ident;
  entries_->store(d, slot);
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
      if (!d.empty()) slot = entries_->find(std::string(d)).value_or(EntriesSlot{});
      finder.emplace(slot.list.get(),
                     slot.list ? std::min(slot.list->size(), slot.facts->size()) : 0);
    }
    const size_t k = finder->find(e.get());
    out.push_back(k != InOrder::npos ? (*slot.facts)[k] : make_facts(e));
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

}  // namespace ostrel::engine
