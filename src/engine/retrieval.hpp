// Retrieval: the memories that belong in a prompt. Loads the entries a reader sees (cached
// per memory directory by the identity of its entry log), scores them against a query with
// entry embeddings, fact-graph, file and association boosts and the hybrid score, reranks
// the head, adds exact digests of the workspace's event ledger, assembles the injected
// block and records which memories were used and injected. Deep recall and the automatic
// outcome feedback after a turn build on the same parts.
//
// Injected-memory log: injected-recent.jsonl in the project memory directory of a
// workspace root. One JSON object per line, ASCII-escaped, keys in this order:
// {"at": "<UTC ISO seconds>", "ws": <workspace name or null>, "ids": [<at most 16 ids>]}.
// It keeps the last 20 lines (oldest first) for every workspace of the root. A writer
// reads it, appends its line and replaces the file through a temporary file and a rename
// under a per-path lock, so a concurrent writer in this process never tears or loses it;
// lines that are not JSON objects are dropped at the rewrite. A rebuildable trace: never
// fsynced; a missing memory directory means nothing is recorded.
//
// Threads: every operation runs on the calling request's thread (big scans split over the
// process's pool) and is safe for concurrent use; a root's first loads run once, on
// threads of their own, and a request for the root waits for them. The caches
// (retrieval_caches.hpp) are shared by all threads; each lookup and each store is atomic, the
// loading between them runs unlocked, and of two concurrent fills the later store wins.
// Entries handed out are shared and never changed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/bulkread.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/keyindex.hpp"
#include "scoring/scoring.hpp"
#include "stores/embedbank.hpp"
#include "stores/entrylog.hpp"
#include "stores/factweb.hpp"
#include "stores/occurseek.hpp"

namespace ostrel::engine {

using entrylog::EntryList;
using entrylog::EntryPtr;

class DirLocks;
class ModelServers;
struct Seams;
// The retriever's caches and the shapes it loads a directory into (retrieval_caches.hpp).
class EntriesCache;
class NormsCache;
class UnsavedVectors;
class AssocCache;
class GraphCache;
class Preloads;
class Background;
struct EntriesSlot;
struct IdPlaces;
struct RowPlaces;

// Texts in, one vector per text out (the engine's embedder type).
using occurseek::EmbedFn;

// Whether id was erased from the memory directory dir after it was read, so that it must
// not be written back. REQUIRES: the directory's lock held.
using ErasedFn = std::function<bool(const std::string& dir, std::string_view id)>;

// The memory operations retrieval calls back. The engine binds both where it builds the
// retriever, late: they reach the memory operations and the read tools, which are built
// after the retriever and hold it. A hook left unset finds no directory and revises nothing.
struct RetrievalHooks {
  // The memory directory whose entry log holds the exact id, or "".
  std::function<std::string(const std::string& ws, const std::string& root, const std::string& id)>
      find_dir;
  // Replaces a current entry by a corrected text; throws when it cannot.
  std::function<Json(const std::string& ws, const std::string& root, const std::string& id,
                     const std::string& text, const std::string& why)>
      revise;
};

// ---- Values -------------------------------------------------------------------------------

// The entries a reader sees and the joined core text of their directories.
struct Loaded {
  EntryList entries;
  std::string core;
};

// A text of an entry's: viewed in the entry where it lies there as it is wanted, else
// held. Copying each entry's texts would fill as much fresh memory again on a first load.
struct EntryText {
  std::string_view seen;
  std::string held;
  std::string_view get() const { return seen.empty() ? std::string_view(held) : seen; }
};

// What ranking and matching read of an entry on every query, worked out once per loaded
// entry. The views point into the entry (its line's buffer, its marks), which the facts
// hold: a list's facts outlive the list whenever a reload carries them over or a thread
// reads them after its slot was replaced.
struct EntryFacts {
  std::string_view id;             // id_view()
  std::string_view dir;            // dir_of()
  double prior = 0.0;              // of its type
  std::optional<double> salience;  // the score's term; nullopt: not a number
  bool pinned = false;
  double epoch = 0.0;  // seconds of valid_from, else created_at; NaN: none
  // The text for substring tests of lower-case words: seen, an ASCII text to lower-case
  // as it is read, or held lower-cased.
  EntryText text;
  // The pairs of adjacent bytes of the lower-cased text, hashed to 256 bits: a text holds
  // a word only if it holds every pair of the word (see pair_bits).
  std::array<uint64_t, 4> pairs{};
  // Last: read only by queries that name a time or a file, so the fields every query
  // scans keep to the first cache lines.
  EntryText time;                       // valid_from, else created_at; "" when neither
  std::vector<std::string> file_bases;  // base names of "files", lower-cased
  EntryPtr entry;                       // owns what the views point into; null if none does
};
// The hashed byte pairs of s lower-cased (ASCII letters only: s is ASCII or lower-cased
// already), as EntryFacts::pairs holds them.
std::array<uint64_t, 4> pair_bits(std::string_view s);
using FactsPtr = std::shared_ptr<const EntryFacts>;
// Facts of each entry of a list, in its order.
using FactsList = std::vector<FactsPtr>;

// The facts every query reads of each entry of a list, one array per fact in list order:
// a query scans them in one pass without following a pointer per entry. The ids view
// the entries, which owner holds.
struct FlatFacts {
  static constexpr uint8_t kSalienceOk = 1;  // the salience is a number
  static constexpr uint8_t kPinned = 2;
  // Sized without being written, so that the threads that fill a column first touch it.
  template <class T>
  using Column = std::vector<T, bulkread::UninitAllocator<T>>;
  Column<std::string_view> id;
  Column<double> epoch;
  Column<double> prior;
  Column<double> salience;
  Column<uint8_t> flags;
  Column<std::array<uint64_t, 4>> pairs;
  // std::hash of each id: a search for a few ids reads these, not every entry's id.
  Column<size_t> id_hash;
  // What id views: the list's facts (which hold their entries); set by the maker before
  // the arrays are shared.
  std::shared_ptr<const void> owner;

  explicit FlatFacts(const std::vector<std::shared_ptr<const EntryFacts>>& facts);
  // Arrays for n entries, each to be filled by set() before the arrays are shared.
  explicit FlatFacts(size_t n);
  // Fills place k with f's facts; places may be filled side by side.
  void set(size_t k, const EntryFacts& f);
  // The arrays of a reloaded list: from[k] is the place in prev's list of the entry at
  // place k, or UINT32_MAX for an entry prev did not have. When prev's words are known,
  // these words are worked out from them and only the new entries' texts are read; when
  // they are still being worked out behind the requests (prev_facts: prev's list), these
  // are too, from them once they are there. prev and prev_facts are held until then:
  // the facts hold the entries whose texts prev's words are read from, which the
  // reloaded list may no longer have.
  FlatFacts(const std::vector<std::shared_ptr<const EntryFacts>>& facts,
            std::shared_ptr<const FlatFacts> prev, std::vector<uint32_t> from,
            std::shared_ptr<const std::vector<std::shared_ptr<const EntryFacts>>> prev_facts = {});
  size_t size() const { return id.size(); }

  // The words of the lowered texts, each with its byte pairs and the places of the texts
  // that hold it (ascending). A word is a longest run of the bytes a query identifier is
  // made of, so such an identifier is in a text exactly when it is in one of its words.
  struct Words {
    std::vector<std::string> word;
    std::vector<std::array<uint64_t, 4>> pairs;
    std::vector<uint32_t> from;  // word w's places: at[from[w]] .. at[from[w + 1]]
    std::vector<uint32_t> at;
  };
  // The words of facts, the list these arrays were made of; worked out on first use.
  const Words& words(std::span<const std::shared_ptr<const EntryFacts>> facts) const;
  // The words, if they have been worked out; never works them out.
  const Words* words_if_known() const { return words_known_.load(std::memory_order_acquire); }
  // Whether the words are worked out on a thread of their own, while the requests read
  // the texts, rather than by the first request that needs them: a long list whose words
  // are not carried over from an earlier one (reading every text takes a while).
  bool words_behind() const { return behind_; }
  // True for the one caller that is to work out the words behind the requests.
  bool claim_words() const { return !words_claimed_.exchange(true); }

  // Lists at least this long work out their words behind the requests.
  static constexpr size_t kWordsBehindFrom = 2048;

 private:
  bool behind_ = false;
  mutable std::atomic<bool> words_claimed_{false};
  mutable std::once_flag words_once_;
  mutable std::unique_ptr<const Words> words_;
  mutable std::atomic<const Words*> words_known_{nullptr};
  // What the words are carried over from, until they are worked out (prev_facts_ holds
  // the texts prev_'s words are read from).
  mutable std::shared_ptr<const FlatFacts> prev_;
  mutable std::vector<uint32_t> from_;
  // prev_'s list while its words are worked out behind the requests.
  mutable std::shared_ptr<const std::vector<std::shared_ptr<const EntryFacts>>> prev_facts_;
};
// The flat facts of a pool made of whole lists end to end: the lists' arrays in order.
using FlatPool = std::vector<std::shared_ptr<const FlatFacts>>;

// An entry's vector: a row of a loaded embedding cache, or a fresh vector of this call.
struct VectorRef {
  std::span<const float> vec;
  const embedbank::EmbedCache* cache = nullptr;  // snapshot holding the row; null if fresh
  size_t row = 0;
};

// Entry id -> vector. Rows stay valid while the map lives (it holds their snapshots).
class VectorMap {
 public:
  const VectorRef* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  size_t size() const { return by_id_.size(); }
  void put_cached(std::string_view id, const embedbank::EmbedCachePtr& cache, size_t row);
  void put_fresh(std::string_view id, std::vector<float> vec);
  // The shared snapshot behind a VectorRef's cache pointer.
  embedbank::EmbedCachePtr snapshot_of(const embedbank::EmbedCache* cache) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Keys view the ids of the kept snapshots or of keys_: no copy per entry.
  std::unordered_map<std::string_view, VectorRef, Hash, std::equal_to<>> by_id_;
  std::vector<embedbank::EmbedCachePtr> keep_;
  std::deque<std::vector<float>> owned_;
  std::deque<std::string> keys_;
};

// Entry id -> similarity in [0, 1] (looked up by string_view as well).
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SimMap = std::unordered_map<std::string, double, IdHash, std::equal_to<>>;

// An entry and its score, the entry shared so that the pair outlives any cache change.
struct Scored {
  EntryPtr entry;
  double score = 0.0;
};
using Ranked = std::vector<Scored>;

// A read-only list, shared with the cache that loaded it or of its own: a prompt's pool is
// most often one directory's whole list, which then costs no copy.
template <class T>
class SharedList {
 public:
  SharedList() = default;
  explicit SharedList(std::shared_ptr<const std::vector<T>> list) : list_(std::move(list)) {}
  SharedList(std::vector<T> own)  // NOLINT(google-explicit-constructor): a list is a list
      : list_(std::make_shared<const std::vector<T>>(std::move(own))) {}
  operator const std::vector<T>&() const { return get(); }  // NOLINT
  const std::vector<T>& get() const { return list_ ? *list_ : empty_list(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const T& operator[](size_t i) const { return get()[i]; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }

 private:
  static const std::vector<T>& empty_list() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<const std::vector<T>> list_;
};

// The results of candidate gathering.
struct CandidateSet {
  SharedList<EntryPtr> entries;
  std::string core;
  std::optional<Ranked> ranked;  // best first, at most 30; nullopt: no ranking made
  std::set<std::string> boost_ids;
  SharedList<FactsPtr> facts;  // of entries
  FlatPool flat;               // of entries when they are whole lists end to end, else empty
};

// Association counts of the reader's directories merged: (a, b) -> count, in merge order.
struct AssocPair {
  std::string a;
  std::string b;
  int64_t count = 0;
};

// The edges of a root's fact graphs and the token index of their current endpoints.
struct GraphData {
  std::vector<Json> edges;
  std::vector<std::pair<std::string, std::set<std::string>>> index;
  factweb::EdgeIndex by_node;  // points into edges: a GraphData is shared, never copied
};

// The entry's string id without a copy ("" when it has none or another type).
std::string_view id_view(const Json& e);
inline std::string_view id_view(const entrylog::Entry& e) { return e.id(); }
// The entry's _dir mark without a copy ("" when unmarked).
inline std::string_view dir_of(const entrylog::Entry& e) { return e.dir(); }

// ---- Pure helpers ---------------------------------------------------------------------------

// Entries (or their ids) of a ContextMode: compact 6, rich 24, anything else 12. An empty
// context falls back to OSTREL_MEMORY_CONTEXT, then "standard".
int context_k(std::string_view context);
// The lower-cased identifiers of a query's head (bounded_question) minus the stop words:
// the first QUERY_IDS_MAX distinct ones.
std::set<std::string> query_identifiers(std::string_view query);
// The identifiers of query that do not occur (case-insensitively) in block.
std::set<std::string> missing_query_ids(std::string_view query, std::string_view block);
// The head of a query its words are read from, by the ranking and the ledger views alike
// (prompts can be huge): QUERY_READ_CHARS characters.
std::string_view bounded_question(std::string_view query);

// Exact evidence from the event ledger of mem_dir; "" when there is none or on any error.
std::string ledger_causal_digest(const std::string& mem_dir, std::string_view query);
std::string ledger_state_digest(const std::string& mem_dir, std::string_view query, bool verbose);

// Budgets from requests: at most this many characters; negative counts as 0.
inline constexpr int64_t MAX_BUDGET = 200000;
int64_t cap_budget(int64_t budget);

// ---- The retriever --------------------------------------------------------------------------

class Retriever {
 public:
  static constexpr int INJECTED_RING = 20;
  static constexpr int DEEP_BUDGET_MULT = 2;
  static constexpr double REFLECT_TIMEOUT_SEC = 60.0;
  // Below this many entries ranking scores entry by entry.
  static constexpr size_t RANK_ARRAY_MIN = 256;

  // Reads and writes memory directories under dir_locks, asks models for the embedder,
  // reranker and extractor, skips ids erased says are gone, and calls back the memory
  // operations through hooks. Binds seams.retrieve_iter to retrieve_iter when it is unset.
  // dir_locks, models and seams must outlive the retriever.
  Retriever(DirLocks& dir_locks, ModelServers& models, Seams& seams, ErasedFn erased,
            RetrievalHooks hooks);
  // Stops background re-embedding after its current batch and waits for it.
  ~Retriever();
  Retriever(const Retriever&) = delete;
  Retriever& operator=(const Retriever&) = delete;

  // -- Entries and caches --
  static std::string reader_ref(const std::string& ws, const std::string& root,
                                const std::string& agent);
  // The current entries of every source directory (marked with _scope and _dir) in
  // source order, and their non-empty core texts joined by a blank line. Store errors
  // reach the caller.
  Loaded load_all(const std::string& root, const std::string& reader, bool fresh = false);

  // The facts of each entry: those of the directory caches for loaded entries, worked out
  // afresh for any other.
  FactsList facts_for(const EntryList& entries);

  // -- Vectors and similarity --
  // Vectors of the entries: stored rows of each entry's directory cache, the rest embedded
  // in batches of 128 and appended to the caches. A failed batch is reported and skipped.
  VectorMap entry_vectors(const EmbedFn& embedder, const EntryList& entries);
  VectorMap entry_vectors(const EmbedFn& embedder, const EntryList& entries,
                          const FactsList& facts);
  // Cosine of qv with each entry's vector, clipped at 0; entries without a vector are
  // absent; a vector whose length differs from qv scores 0.0.
  SimMap bulk_sims(std::span<const double> qv, const EntryList& entries, const VectorMap& vecs);
  SimMap bulk_sims(std::span<const double> qv, const FactsList& facts, const VectorMap& vecs);
  // Similarity of two texts (embeddings when an embedder is up, else word overlap).
  double similarity(const std::string& a, const std::string& b);
  // Drops a directory's cached row norms (after its vectors were rewritten).
  void drop_dir_matrix(const std::string& d);
  // Drops the vector of an erased id that was kept in memory for want of a writable cache.
  // REQUIRES: d's directory lock held.
  void forget_vector(const std::string& d, std::string_view id);

  // -- Ranking and boosts --
  // Every entry with its hybrid score, best first (equal scores in input order); only
  // the first `limit` pairs are returned.
  Ranked rank_fast(const EntryList& entries, const SimMap& sem,
                   const std::optional<scoring::DateTime>& now = std::nullopt,
                   size_t limit = SIZE_MAX);
  Ranked rank_fast(const EntryList& entries, const FactsList& facts, const SimMap& sem,
                   const std::optional<scoring::DateTime>& now, size_t limit);
  std::shared_ptr<const std::vector<AssocPair>> load_assoc_cached(const std::string& path);
  // Raises the scores of ids used together with the three best; `order` gives sem's
  // order for ties (the entries it was built from).
  SimMap& assoc_boost(const std::string& root, const std::string& reader, SimMap& sem,
                      const EntryList& order);
  SimMap& assoc_boost(const std::string& root, const std::string& reader, SimMap& sem,
                      const FactsList& order);
  std::shared_ptr<const GraphData> load_graph_cached(const std::string& root,
                                                     const std::string& reader);
  std::pair<std::set<std::string>, std::set<std::string>> graph_related_ids(
      const std::string& root, const std::string& reader, std::string_view query);

  // -- Warming --
  // Starts loading what a retrieval for root reads (entries and their facts, vectors and
  // their norms, the fact graph, association counts, the event ledger) on a background
  // thread, unless a load of root was started before; a retrieval for root waits for it.
  // Best effort: what it could not load, the retrieval loads itself.
  void preload(const std::string& root);

  // -- Retrieval --
  CandidateSet candidates_for_query(const std::string& ws, const std::string& root,
                                    const std::string& query,
                                    const std::optional<scoring::DateTime>& now = std::nullopt,
                                    const std::string& agent = "");
  std::string retrieve(const std::string& ws, const std::string& root, const std::string& query,
                       int64_t budget = entrylog::DEFAULT_BUDGET,
                       const std::optional<scoring::DateTime>& now = std::nullopt,
                       const std::string& agent = "", const std::string& context = "");
  std::string retrieve_iter(const std::string& ws, const std::string& root,
                            const std::string& query, int64_t budget = entrylog::DEFAULT_BUDGET,
                            const std::optional<scoring::DateTime>& now = std::nullopt,
                            const std::string& agent = "", int max_hops = 3,
                            bool force_deep = false);
  std::vector<std::string> deep_followups(const std::string& query, const EntryList& top_entries);
  Json deep_recall(const std::string& ws, const std::string& root, const std::string& query,
                   int64_t budget = entrylog::DEFAULT_BUDGET, const std::string& agent = "");
  int auto_outcome_feedback(const std::string& ws, const std::string& root,
                            const std::string& transcript);

  // -- Records --
  void record_uses(const EntryList& entries, const std::vector<std::string>& injected_ids);
  void record_uses(const FactsList& facts, const std::vector<std::string>& injected_ids);
  static std::string injected_path(const std::string& root);
  void record_injected(const Json& ws, const std::string& root,
                       const std::vector<std::string>& injected_ids);
  std::vector<std::string> recent_injected(const Json& ws, const std::string& root,
                                           double max_age_min = 45);

  // Set before the retriever is shared between threads (tests replace them).
  RetrievalHooks hooks;

 private:
  // Shapes the steps below pass between them (retrieval_internal.hpp).
  struct DirView;
  struct PoolSims;
  struct SimInput;
  struct Boosts;
  struct PoolRanking;

  // -- Steps of candidates_for_query --
  // The views' lists as one pool (one filled list is shared, not copied), with their flat
  // arrays.
  static void gather_pool(const std::vector<DirView>& views, CandidateSet* out);
  // The graph and file boosts of a query, also added to out's boost ids.
  Boosts boosts_for(const std::string& root, const std::string& reader, std::string_view query,
                    CandidateSet* out);
  // Ranks a pool of whole lists place by place; no ranking when ids repeat or are missing.
  PoolRanking rank_by_place(const std::string& root, const std::string& reader,
                            std::span<const double> qv, const EmbedFn& embedder,
                            std::vector<DirView>& views, const Boosts& boosts,
                            const std::optional<scoring::DateTime>& now, const CandidateSet& cs);
  // Ranks any pool through id maps.
  PoolRanking rank_by_ids(const std::string& root, const std::string& reader,
                          std::span<const double> qv, const EmbedFn& embedder, const Boosts& boosts,
                          const std::optional<scoring::DateTime>& now, const CandidateSet& cs);

  // -- Preloads and background work --
  // Waits for root's preload, running it on this thread when none was started.
  void await_preload(const std::string& root);
  // The loads of a preload, side by side on threads of their own.
  void preload_now(const std::string& root);
  // Parses the ledger of dir on a background thread, for the views a block's evidence reads.
  void warm_ledger(const std::string& dir);
  // Starts working out the words of each view's list that are worked out behind the
  // requests (FlatFacts::words_behind), on a background thread, once.
  void start_words(const std::vector<DirView>& views);

  // -- Loaded lists --
  // The views of the reader's source directories, in source order, and their core texts.
  // Without with_uses a directory whose uses log alone changed keeps its loaded entries:
  // their use counts may lag, which ranking and the block never read (every retrieval
  // appends a use record, and reloading 20,000 entries for it would cost each prompt).
  std::vector<DirView> load_views(const std::string& root, const std::string& reader,
                                  std::string* core, bool with_uses = true);
  // The directory's slot, reloaded only when its entry or uses log changed.
  EntriesSlot current_slot(const std::string& scope, const std::string& d, bool with_uses);
  // The slot of a store's list: the first (prev null), or a reload that carries over what
  // prev's entries it still holds.
  EntriesSlot mark_slot(const entrylog::Entries& all, const std::string& scope,
                        const std::string& d, const EntriesSlot* prev);
  EntriesSlot first_slot(const entrylog::Entries& all, const std::string& scope,
                         const std::string& d);
  // Stores the places and rows worked out for a view while its slot still holds its list.
  void keep_in_slot(const DirView& view);
  // The id places of a view's list (worked out once per list layout).
  std::shared_ptr<const IdPlaces> places_of(DirView& view);
  // The rows of a view's list in the cache snapshot.
  std::shared_ptr<const RowPlaces> rows_of(DirView& view, const embedbank::EmbedCachePtr& cache);

  // -- Similarities --
  // The similarities of a pool made of the views' lists, place by place, exactly as the id
  // maps give them. nullopt when ids repeat or are missing (the id maps decide then).
  std::optional<PoolSims> pool_sims(std::span<const double> qv, const EmbedFn& embedder,
                                    std::vector<DirView>& views, const EntryList& entries,
                                    const FactsList& facts);
  // The place of id in a pool made of the views' lists (their places worked out), or
  // SIZE_MAX.
  static size_t place_in(const std::vector<DirView>& views, std::string_view id);
  // Cosine of q with input(i), a SimInput, for each i in [0, n), clipped as bulk_sims
  // clips; split over threads when work (the floats read) is big. Inputs are asked for
  // where they are read, so that no array of them is made.
  template <class Input>
  static std::vector<double> sims_of(std::span<const float> q, size_t n, size_t work,
                                     const Input& input);
  // assoc_boost over a pool's similarities by place.
  void assoc_boost_pool(const std::string& root, const std::string& reader,
                        const std::vector<DirView>& views, const FactsList& facts, PoolSims& ps);
  // The pairs of the reader's one association log that name one of ids, in the order
  // load_assoc_cached lists them; nullopt when more than one log holds pairs.
  std::optional<std::vector<AssocPair>> assoc_touching(const std::string& root,
                                                       const std::string& reader,
                                                       const std::unordered_set<std::string>& ids);
  // The association pairs of the reader's directories, merged; null when there are none.
  std::shared_ptr<const std::vector<AssocPair>> merged_assoc(const std::string& root,
                                                             const std::string& reader);

  // -- Vectors --
  // Embeds the entries at the places given, in batches, appends them to their caches and
  // hands each vector made to put(place, vector).
  void embed_missing(const EmbedFn& embedder, const EntryList& entries, const FactsList& facts,
                     const std::vector<size_t>& missing,
                     const std::function<void(size_t, std::vector<float>)>& put);
  std::shared_ptr<const std::vector<float>> row_inv_norms(const std::string& d,
                                                          const embedbank::EmbedCachePtr& cache);
  void check_dir_dim(const std::string& d, size_t dim, const EmbedFn& embedder,
                     const EntryList& entries);
  // Resets the cache of every directory of the views' lists whose dimension differs from
  // dim, as check_dims does for a pool made of those lists.
  void check_view_dims(size_t dim, const EmbedFn& embedder, const std::vector<DirView>& views,
                       const EntryList& entries);
  // Resets the cache of every directory of entries whose dimension differs from dim.
  void check_dims(size_t dim, const EmbedFn& embedder, const EntryList& entries,
                  const FactsList& facts);
  // Resets a directory's embedding cache whose dimension no longer fits the embedder's
  // and re-embeds its entries on a background thread.
  void reset_for_new_dim(const std::string& d, size_t old_dim, size_t new_dim,
                         const EmbedFn& embedder, const EntryList& entries);
  // Appends the vectors a background rebuild made for d; whether d is still rebuilding.
  bool flush_pending(const std::string& d);
  // Appends d's new vectors to its cache under d's lock, leaving out ids erased since
  // they were read; what the cache cannot take (a read-only workspace) is kept in memory
  // instead, which is said once per directory.
  void store_vectors(const std::string& d, std::vector<embedbank::EmbedPair> pairs);

  // -- Collaborators (borrowed; they outlive the retriever) --
  DirLocks& dir_locks_;
  ModelServers& models_;
  // Bound late by the engine: the memory operations that own the erased ids are built
  // after the retriever, which they hold.
  const ErasedFn erased_;

  // -- Caches (retrieval_caches.hpp, which only the retrieval files include), each with its
  // own lock; no path holds two of these locks at once (store_vectors takes unsaved_'s
  // under the directory's lock) --
  std::unique_ptr<EntriesCache> entries_;    // memory directory -> loaded list and its facts
  std::unique_ptr<NormsCache> norms_;        // memory directory -> row norms of its vectors
  std::unique_ptr<UnsavedVectors> unsaved_;  // vectors a read-only cache could not take
  std::unique_ptr<AssocCache> assoc_;        // association log -> its pair counts
  std::unique_ptr<GraphCache> graphs_;       // workspace root -> its fact graphs
  std::unique_ptr<Preloads> preloads_;       // workspace root -> its first load
  // Threads and re-embedding; stopped first by the destructor, as its threads read the
  // caches above.
  std::unique_ptr<Background> bg_;
};

}  // namespace ostrel::engine
