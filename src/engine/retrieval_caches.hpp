// The retriever's caches, each a small class that owns its map and the mutex guarding it.
// Every class is thread-safe (internal synchronization): each method takes its lock for the
// lookup or the store alone, never across the loading between them, and of two concurrent
// fills of one key the later store wins. What a method hands out is shared and never
// changed, so it stays valid after the lock is released and after the slot is replaced.
//
// Only the retrieval files include this header; retrieval.hpp names the classes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/keyindex.hpp"
#include "engine/retrieval.hpp"
#include "stores/embedbank.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::engine {

// ---- Entries ---------------------------------------------------------------------------------

// A place that holds nothing: an entry without a row, or one an earlier list did not have.
inline constexpr uint32_t kNoPlace = UINT32_MAX;

// The entry log's identity and the uses log's (uses show in the loaded entries).
using LogIdent = std::pair<std::optional<fsx::FileIdent>, std::optional<fsx::FileIdent>>;

// Where each entry of a directory's list is found by id; unique: no id repeats and none is
// empty (otherwise ranking goes by id maps).
struct IdPlaces {
  KeyIndex at;  // reads the ids of the list's facts
  bool unique = true;
  // The place of id among facts (the list's, or a list with the same ids at the same
  // places), or KeyIndex::kNone.
  uint32_t find(std::string_view id, const FactsList& facts) const {
    return at.find(id, [&](uint32_t k) { return facts[k]->id; });
  }
};

// The row of each entry of a directory's list in one embedding cache snapshot.
struct RowPlaces {
  embedbank::EmbedCachePtr cache;
  std::vector<uint32_t> row;  // kNoPlace: no vector
};

// A directory's loaded list and what was worked out of it. Every pointer is shared and its
// target never changed: a reload makes a new slot. The facts hold their entries, and flat
// holds the facts (FlatFacts::owner), so the views of either stay valid while anything
// holds them, whichever slot or cache has let go.
struct EntriesSlot {
  LogIdent ident;
  entrylog::Entries all;                            // the store's list they were marked from
  std::shared_ptr<const std::vector<uint32_t>> at;  // each of all: its place in list or kNoPlace
  std::shared_ptr<const EntryList> list;            // marked copies of the current entries
  std::shared_ptr<const FactsList> facts;           // of list, in its order
  std::shared_ptr<const FlatFacts> flat;            // of facts
  std::shared_ptr<const IdPlaces> places;           // of list; null until asked for
  std::shared_ptr<const RowPlaces> rows;            // of list; null until asked for
  size_t strays = 0;  // facts made one by one since facts were last packed in one block
};

// Memory directory -> its slot. Holds each slot's list, facts and arrays alive until the
// directory is reloaded; readers keep their own copies of the slot beyond that.
class EntriesCache {
 public:
  // A copy of d's slot, or nullopt when none is kept.
  std::optional<EntriesSlot> find(const std::string& d) const;
  // Makes slot d's slot.
  void store(const std::string& d, const EntriesSlot& slot);
  // Sets the places and rows of d's slot while it still holds list; else does nothing.
  void keep_places(const std::string& d, const std::shared_ptr<const EntryList>& list,
                   std::shared_ptr<const IdPlaces> places, std::shared_ptr<const RowPlaces> rows);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, EntriesSlot> slots_;  // Guarded by mu_
};

// ---- Vectors ---------------------------------------------------------------------------------

// Memory directory -> the inverse norms of the rows of one snapshot of its embedding cache.
// Holds that snapshot alive beside its norms.
class NormsCache {
 public:
  struct Found {
    std::shared_ptr<const std::vector<float>> norms;   // of the snapshot asked for; else null
    std::shared_ptr<const std::vector<float>> before;  // of a snapshot it grew from by appends
    size_t same = 0;                                   // leading rows before serves
  };
  // d's norms when they are of cache; else the norms of an earlier snapshot that cache was
  // made from by appends, and how many of its leading rows they still describe.
  Found find(const std::string& d, const embedbank::EmbedCachePtr& cache) const;
  void store(const std::string& d, embedbank::EmbedCachePtr cache,
             std::shared_ptr<const std::vector<float>> norms);
  void drop(const std::string& d);

 private:
  struct Slot {
    embedbank::EmbedCachePtr cache;  // the snapshot whose rows the norms belong to
    std::shared_ptr<const std::vector<float>> inv_norm;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;  // Guarded by mu_
};

// Memory directory -> the vectors made for its entries that its embedding cache could not
// take (a read-only workspace); served in place of embedding again.
class UnsavedVectors {
 public:
  // Keeps pairs for d; true when d kept none before (the caller says why, once).
  bool keep(const std::string& d, std::vector<embedbank::EmbedPair> pairs);
  // Hands put(i, vector) the kept vector of each entry of facts at the places missing; the
  // places that have none, in order. put runs under the lock.
  std::vector<size_t> serve(const std::vector<size_t>& missing, const FactsList& facts,
                            const std::function<void(size_t, std::vector<float>)>& put) const;
  // Drops id's vector from every directory (a caller may spell the directory otherwise).
  void forget(std::string_view id);
  void drop(const std::string& d);

 private:
  using VectorsById = std::unordered_map<std::string, std::vector<float>, IdHash, std::equal_to<>>;
  mutable std::mutex mu_;
  std::unordered_map<std::string, VectorsById, IdHash, std::equal_to<>> dirs_;  // Guarded by mu_
};

// ---- Boosts ----------------------------------------------------------------------------------

// Association log path -> its pair counts, read on from where the last count stopped (every
// retrieval appends to the log). At most 16 paths; a 17th clears them all. The counting
// reads the file under the lock, so that two readers never count the same lines twice.
class AssocCache {
 public:
  // The pairs of the log at path counted up to its end; empty when it does not exist.
  std::shared_ptr<const std::vector<AssocPair>> pairs(const std::string& path);
  // The pairs of the one log of paths that holds counts which name one of ids, in the order
  // pairs() lists them; nullopt when more than one log holds counts.
  std::optional<std::vector<AssocPair>> touching(const std::vector<std::string>& paths,
                                                 const std::unordered_set<std::string>& ids);

 private:
  struct Slot {
    bool counted = false;
    fsx::FileIdent ident;
    int64_t read_to = 0;  // offset just past the last line counted
    std::string tail;     // the bytes just before read_to: the file must still hold them
    entrylog::AssocMap counts;
    std::shared_ptr<const std::vector<AssocPair>> pairs;  // of counts; null until asked for
  };
  // The log at path counted up to its end; null when it does not exist. A slot is shared
  // so that counting another path, which may clear the map, never frees one in use.
  // REQUIRES: mu_ held.
  std::shared_ptr<Slot> count(const std::string& path);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // Guarded by mu_
};

// The size and modification time of each graph file of a root, in source order.
struct GraphStampItem {
  std::string path;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  friend bool operator==(const GraphStampItem&, const GraphStampItem&) = default;
};
using GraphStamp = std::vector<GraphStampItem>;

// Workspace root -> its fact graphs as loaded, with the stamp of the files they were read
// from. Holds the data alive until the root's graph files change.
class GraphCache {
 public:
  // root's graph data when it was loaded from files of this stamp; else null.
  std::shared_ptr<const GraphData> find(const std::string& root, const GraphStamp& stamp) const;
  void store(const std::string& root, GraphStamp stamp, std::shared_ptr<const GraphData> data);

 private:
  struct Slot {
    GraphStamp stamp;
    std::shared_ptr<const GraphData> data;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;  // Guarded by mu_
};

// ---- Threads -----------------------------------------------------------------------------------

// Workspace root -> its preload, done or under way.
class Preloads {
 public:
  // Records done as root's preload unless one was recorded before: then that one, else
  // nullopt (the caller is to run it and make done ready).
  std::optional<std::shared_future<void>> claim(const std::string& root,
                                                std::shared_future<void> done);
  // Whether root's preload has finished.
  bool finished(const std::string& root) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_future<void>> roots_;  // Guarded by mu_
};

// The retriever's background threads (preloads, ledger warming, words of long lists,
// re-embedding after a change of embedding model) and the re-embedding state: the
// directories being re-embedded and the vectors made that are not appended yet (the next
// call appends them under the directory's lock). Owns the threads: stop() joins them.
class Background {
 public:
  ~Background() { stop(); }

  enum class Start { kStarted, kStopping, kNoThread };
  // Starts work on a thread of its own, unless the owner is going away or no thread can be
  // had.
  Start start(std::function<void()> work);
  // Whether stop() was called: a long task ends at its next step.
  bool stopping() const;
  // Refuses new threads and joins those started (after their current step).
  void stop();

  // Claims d for a re-embedding, dropping what an earlier one left unappended; false when
  // d is being re-embedded or the owner is going away.
  bool begin_rebuild(const std::string& d);
  // Adds vectors the re-embedding of d made.
  void add_rebuilt(const std::string& d, std::vector<embedbank::EmbedPair> pairs);
  void end_rebuild(const std::string& d);
  // Moves the vectors made for d so far to *out; whether d is still being re-embedded.
  bool take_rebuilt(const std::string& d, std::vector<embedbank::EmbedPair>* out);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_set<std::string> reembedding_;
  std::unordered_map<std::string, std::vector<embedbank::EmbedPair>> pending_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace ostrel::engine
