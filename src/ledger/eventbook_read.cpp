// Reading ledger.jsonl: merge by tid, time order, steps, coverage and the durable view,
// memoised per path and extended incrementally when the file only grew.
//
// A parsed state is immutable once published. An incremental parse shares everything
// the previous state holds (record blocks, tid index layers, revert groups) and adds a
// layer for what the new lines brought, so a read after a small append costs time in
// proportion to the new lines plus copying two pointer vectors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/fsx.hpp"
#include "core/hugeheap.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/chain.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/eventbook_internal.hpp"
#include "ledger/revert_pairing.hpp"

namespace ostrel::eventbook {
namespace detail {

// What the revert pass reads of a candidate.
struct EditFacts {
  std::string_view group;  // revert group: the path (or the entry's own group text)
  EditTexts texts;
};

// Texts of tid and at, and the revert group of a path, when their values are no strings
// (rare: kept apart, so that an entry stays small).
struct OwnTexts {
  std::string tid, at, group;
};

struct Entry {
  Record rec;
  // Views into rec's strings, or into own's for values that are no strings. An entry
  // never moves once indexed (its block is reserved up front).
  std::string_view tid;
  std::string_view at;  // sort key: "" for an absent or null at
  uint64_t ord = 0;     // rank of the tid's first valid line
  bool scaffold = false;
  bool has_step = false;  // always true once published
  bool dead = false;      // replaced by a later line of the same parse
  // Set for a candidate: an edit with an old text, which may take part in a revert pair.
  std::unique_ptr<const EditFacts> edit;
  std::unique_ptr<OwnTexts> own;
};
struct Block {
  std::vector<Entry> entries;
  RecordStore store;  // the entries' members, strings and values
};

// A map layered over the maps of earlier states. Keys are views into entries of the
// blocks that every state holding the layer keeps.
template <class V>
using Layer = eventbook::Layer<std::unordered_map<std::string_view, V>>;

// Entries by tid, as a map from the tid to the entry: a flat table of entry pointers,
// each entry's own tid its key (a node map costs some 50 bytes an entry).
class TidMap {
 public:
  using mapped_type = const Entry*;
  struct Slot {
    const Entry* second = nullptr;
  };
  class iterator {
   public:
    iterator(const Slot* at, const Slot* end) : at_(at), end_(end) { skip(); }
    std::pair<std::string_view, const Entry*> operator*() const {
      return {at_->second->tid, at_->second};
    }
    const Slot* operator->() const { return at_; }
    iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ != end_ && !at_->second) ++at_;
    }
    const Slot* at_;
    const Slot* end_;
  };

  size_t size() const { return size_; }
  // Room for n entries without a rehash.
  void reserve(size_t n) {
    if (n * 4 > slots_.size() * 3) rehash(n);
  }
  iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  iterator end() const {
    const Slot* e = slots_.data() + slots_.size();
    return {e, e};
  }
  iterator find(std::string_view tid) const {
    if (slots_.empty()) return end();
    const Slot* s = &slots_[probe(tid)];
    return s->second ? iterator(s, slots_.data() + slots_.size()) : end();
  }
  // The entry of tid (null when there is none), to be read or replaced by one with the
  // same tid.
  const Entry*& at(std::string_view tid) {
    reserve(size_ + 1);
    const Entry*& e = slots_[probe(tid)].second;
    size_ += e == nullptr;
    return e;
  }
  // Adds e unless an entry of its tid is there.
  void emplace(std::string_view tid, const Entry* e) {
    const Entry*& slot = at(tid);
    if (!slot) slot = e;
  }

 private:
  size_t probe(std::string_view tid) const {
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>()(tid) & mask;
    while (slots_[i].second && slots_[i].second->tid != tid) i = (i + 1) & mask;
    return i;
  }
  void rehash(size_t n) {
    size_t cap = 16;
    while (cap * 3 < n * 4) cap *= 2;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(cap));
    for (const Slot& s : old) {
      if (s.second) slots_[probe(s.second->tid)] = s;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most three quarters used
  size_t size_ = 0;
};

// Candidates of one revert group in all-list order and whether each was paired off.
struct Group {
  std::vector<const Entry*> members;
  std::vector<char> dropped;
};

struct LedgerState {
  // The record blocks, newest first, shared with earlier states.
  std::shared_ptr<const Chain<std::shared_ptr<const Block>>> blocks;
  std::vector<const Entry*> order;  // the all list
  std::shared_ptr<const eventbook::Layer<TidMap>> tids;
  std::shared_ptr<const Layer<std::shared_ptr<const Group>>> groups;
  uint64_t next_ord = 0;
};

}  // namespace detail

namespace {

using detail::Block;
using detail::edit_texts;
using detail::EditFacts;
using detail::EditTexts;
using detail::Entry;
using detail::Group;
using detail::LedgerState;
using detail::OwnTexts;
using detail::pair_off;

constexpr size_t kMemoCap = 8;
// The revert group of records without a path. Groups are keyed by the path text itself
// (no copy); a path spelled exactly like this key would share the group.
constexpr std::string_view kNoPathGroup("\0no path", 8);

std::string_view str_or_empty(const Json& rec, std::string_view key) {
  const Json* v = json::find(rec, key);
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return {};
}

std::string_view str_or_empty(const Record& rec, Record::Key key) {
  const Record::Field f = rec.field(key);
  if (f.is_text()) return f.text;
  if (f.json && f.json->is_string()) return f.json->get_ref<const std::string&>();
  return {};
}

// A string member as a view, or its Python text kept in the entry (absent/null: "").
std::string_view text_view(const Record::Field& f, Entry* e, std::string OwnTexts::*field) {
  if (f.is_text()) return f.text;
  if (!f.json || f.json->is_null()) return {};
  if (f.json->is_string()) return f.json->get_ref<const std::string&>();
  if (!e->own) e->own = std::make_unique<OwnTexts>();
  std::string& own = (*e->own).*field;
  own = json::py_str(*f.json);
  return own;
}

bool is_candidate(const Json& rec) {
  if (str_or_empty(rec, "ev") != "file_edit") return false;
  const Json* old = json::find(rec, "old");
  return old && !old->is_null();
}

bool is_candidate(const Record& rec) {
  if (str_or_empty(rec, Record::kEv) != "file_edit") return false;
  const Record::Field old = rec.field(Record::kOld);
  return old.is_text() || (old.json && !old.json->is_null());
}

EditTexts edit_texts(const Json& rec) {
  return edit_texts(str_or_empty(rec, "old"), str_or_empty(rec, "new"));
}

// Fills the views and flags of an entry in its final place.
void index_entry(Entry* e) {
  const Record& rec = e->rec;
  e->tid = text_view(rec.field(Record::kTid), e, &OwnTexts::tid);
  e->has_step = detail::RecordBuilder::has_step(rec);
  e->at = text_view(rec.field(Record::kAt), e, &OwnTexts::at);
  const Record::Field scaffold = rec.field(Record::kScaffold);
  e->scaffold = scaffold.json && json::truthy(*scaffold.json);
  if (!is_candidate(rec)) return;
  auto edit = std::make_unique<EditFacts>();
  edit->texts = edit_texts(str_or_empty(rec, Record::kOld), str_or_empty(rec, Record::kNew));
  const Record::Field path = rec.field(Record::kPath);
  if (!path.found) {
    edit->group = kNoPathGroup;
  } else if (path.is_text()) {
    edit->group = path.text;
  } else if (path.json->is_string()) {
    edit->group = path.json->get_ref<const std::string&>();
  } else {
    if (!e->own) e->own = std::make_unique<OwnTexts>();
    e->own->group = "\x01" + json::dumps(*path.json);
    edit->group = e->own->group;
  }
  e->edit = std::move(edit);
}

bool entry_less(const Entry* a, const Entry* b) {
  int c = a->at.compare(b->at);
  return c != 0 ? c < 0 : a->ord < b->ord;
}

using detail::TidMap;

// One piece of a parse: its records in file order and the last record of each tid.
// A record's ord holds its tid's rank among the piece's first lines until
// merge_pieces makes it global.
struct Piece {
  std::shared_ptr<Block> block = std::make_shared<Block>();
  TidMap tids;
  uint64_t distinct = 0;
};

// Parses the valid lines of data into piece.
void parse_lines(std::string_view data, Piece* piece) {
  Block* block = piece->block.get();
  const std::vector<std::string_view> lines = text::split_records(data);
  // Entries are referred to by address once parsed: the block must never grow.
  block->entries.reserve(lines.size());
  piece->tids.reserve(lines.size());
  const bool all_valid = text::is_valid_utf8(data);
  std::string decoded;
  for (std::string_view line : lines) {
    if (!all_valid && !text::is_valid_utf8(line)) {
      decoded = text::decode_lossy(line);
      line = decoded;
    }
    Entry& e = block->entries.emplace_back();
    if (!detail::RecordBuilder::read_line(&e.rec, line, &block->store)) {
      block->entries.pop_back();
      continue;
    }
    index_entry(&e);
    const Entry*& slot = piece->tids.at(e.tid);
    if (!slot) {
      e.ord = piece->distinct++;
    } else {
      // A later line of a tid seen in this piece: it takes the earlier one's place.
      Entry* earlier = const_cast<Entry*>(slot);  // ours, unpublished
      earlier->dead = true;
      e.ord = earlier->ord;
    }
    slot = &e;
  }
}

// Below this size one thread parses; above it the text is cut at line ends into
// pieces parsed side by side (the records and their strings are built on several heaps).
constexpr size_t kParallelBytes = 512u << 10;
constexpr unsigned kMaxParseThreads = 4;

// Runs fn(i) for every i in [0, n), side by side when n > 1: the calling thread takes
// part, and does any share for which no thread could be started. The first exception
// of a share is rethrown here once all have ended.
template <class Fn>
void run_shares(size_t n, const Fn& fn) {
  std::optional<hugeheap::Load> load;
  if (n > 1) load.emplace();  // a big parse
  std::vector<std::exception_ptr> errors(n);
  auto share = [&](size_t i) {
    // Caught here and rethrown below: never leaves a thread.
    hugeheap::advise();
    try {
      fn(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  std::vector<size_t> here = {0};
  for (size_t i = 1; i < n; ++i) {
    try {
      workers.emplace_back(share, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  if (n > 0) {
    for (size_t i : here) share(i);
  }
  for (auto& w : workers) w.join();
  for (auto& err : errors) {
    if (err) std::rethrow_exception(err);
  }
}

std::vector<Piece> parse_pieces(std::string_view data) {
  unsigned parts = 1;
  if (data.size() >= kParallelBytes) {
    parts = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParseThreads);
  }
  std::vector<std::string_view> slices;
  size_t start = 0;
  for (unsigned k = 1; k <= parts && start < data.size(); ++k) {
    size_t end = k == parts ? data.size() : std::max(start, data.size() * k / parts);
    if (end < data.size()) {
      end = data.find_first_of("\n\r", end);
      if (end == std::string_view::npos) {
        end = data.size();
      } else {
        end += (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
      }
    }
    slices.push_back(data.substr(start, end - start));
    start = end;
  }
  std::vector<Piece> pieces(slices.size());
  run_shares(slices.size(), [&](size_t i) { parse_lines(slices[i], &pieces[i]); });
  return pieces;
}

// Makes the pieces' ranks global and keeps one live record per tid: a tid seen in an
// earlier piece, or in the state being extended (prior), takes that record's place and
// its ord; replaced receives prior's records so replaced. Returns the live records.
std::vector<const Entry*> merge_pieces(std::vector<Piece>& pieces, const LedgerState* prior,
                                       std::vector<const Entry*>* replaced, uint64_t* next_ord) {
  const size_t n = pieces.size();
  std::vector<uint64_t> base(n);
  for (size_t b = 0; b < n; ++b) {
    base[b] = *next_ord;
    *next_ord += pieces[b].distinct;
  }
  // Each piece looks its tids up in the pieces before it and in prior (all read-only
  // meanwhile); the hits are applied in piece order below.
  using Hit = std::pair<Entry*, const Entry*>;  // (record, the one it follows)
  std::vector<std::vector<Hit>> earlier_hits(n), prior_hits(n);
  run_shares(n, [&](size_t b) {
    for (Entry& e : pieces[b].block->entries) e.ord += base[b];
    for (const auto& [tid, entry] : pieces[b].tids) {
      Entry* e = const_cast<Entry*>(entry);  // ours, unpublished
      const Entry* hit = nullptr;
      for (size_t a = b; a-- > 0 && !hit;) {
        auto it = pieces[a].tids.find(tid);
        if (it != pieces[a].tids.end()) hit = it->second;
      }
      if (hit) {
        earlier_hits[b].emplace_back(e, hit);
      } else if (prior && prior->tids) {
        if (const Entry* const* old = prior->tids->find(tid)) prior_hits[b].emplace_back(e, *old);
      }
    }
  });
  for (size_t b = 0; b < n; ++b) {
    for (auto [e, earlier] : earlier_hits[b]) {
      // Pieces in order: the earlier record already holds its tid's first ord.
      const_cast<Entry*>(earlier)->dead = true;
      e->ord = earlier->ord;
    }
    for (auto [e, old] : prior_hits[b]) {
      e->ord = old->ord;
      replaced->push_back(old);
    }
  }
  std::vector<std::vector<const Entry*>> live(n);
  run_shares(n, [&](size_t b) {
    live[b].reserve(pieces[b].block->entries.size());
    for (const Entry& e : pieces[b].block->entries) {
      if (!e.dead) live[b].push_back(&e);
    }
  });
  std::vector<const Entry*> out;
  for (auto& l : live) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The tid index of a new state: the pieces' maps stacked on the old index, the latest
// piece on top. A single small piece may be folded into layers below it.
std::shared_ptr<const Layer<TidMap>> stack_tids(std::shared_ptr<const Layer<TidMap>> base,
                                                std::vector<Piece>& pieces) {
  if (pieces.size() == 1) return derive(std::move(base), std::move(pieces[0].tids));
  for (Piece& p : pieces) {
    auto layer = std::make_shared<Layer<TidMap>>();
    layer->own = std::move(p.tids);
    layer->parent = std::move(base);
    base = std::move(layer);
  }
  return base;
}

Json make_coverage(const std::vector<const Entry*>& order) {
  Json cov = Json::object();
  cov["n"] = static_cast<int64_t>(order.size());
  auto first =
      std::find_if(order.begin(), order.end(), [](const Entry* e) { return !e->at.empty(); });
  if (first == order.end()) {
    cov["observed_from"] = nullptr;
    cov["observed_to"] = nullptr;
  } else {
    cov["observed_from"] = std::string((*first)->at);
    cov["observed_to"] = std::string(order.back()->at);
  }
  return cov;
}

// Gives a record of the parse under way its step.
void set_step(Entry* e, size_t i) {
  detail::RecordBuilder::set_step(&e->rec, static_cast<int64_t>(i));
  e->has_step = true;
}

// Numbers every entry without a step by its position in order. Only entries of the
// parse under way lack one: every published entry carries a step.
void assign_steps(const std::vector<const Entry*>& order, size_t from) {
  // Touching every record of a large ledger is worth sharing out.
  const size_t count = order.size() - std::min(from, order.size());
  const size_t shares = count >= 20000 ? kMaxParseThreads : 1;
  run_shares(shares, [&](size_t k) {
    const size_t lo = from + count * k / shares;
    const size_t hi = from + count * (k + 1) / shares;
    for (size_t i = lo; i < hi; ++i) {
      if (!order[i]->has_step) set_step(const_cast<Entry*>(order[i]), i);
    }
  });
}

std::shared_ptr<const LedgerView> publish(std::shared_ptr<LedgerState> st,
                                          std::vector<const Record*> durable, Json coverage) {
  auto view = std::make_shared<LedgerView>();
  view->all.reserve(st->order.size());
  for (const Entry* e : st->order) view->all.push_back(&e->rec);
  view->durable = std::move(durable);
  view->coverage = std::make_shared<const Json>(std::move(coverage));
  view->state = std::move(st);
  return view;
}

// Sorts, numbers and pairs every entry afresh (a full parse, or an increment that
// replaced records or brought older ones).
std::shared_ptr<const LedgerView> rebuild(std::shared_ptr<LedgerState> st,
                                          std::vector<const Entry*> entries) {
  // Ledgers are mostly appended in time order: skip the sort when nothing is out of it.
  if (!std::is_sorted(entries.begin(), entries.end(), entry_less)) {
    std::sort(entries.begin(), entries.end(), entry_less);
  }
  assign_steps(entries, 0);
  st->order = std::move(entries);

  std::unordered_map<std::string_view, std::shared_ptr<Group>> groups;
  for (const Entry* e : st->order) {
    if (e->scaffold || !e->edit) continue;
    auto& g = groups[e->edit->group];
    if (!g) g = std::make_shared<Group>();
    g->members.push_back(e);
  }
  // Groups pair off independently; a large ledger shares them out.
  std::vector<Group*> work;
  size_t candidates = 0;
  for (auto& [key, g] : groups) {
    work.push_back(g.get());
    candidates += g->members.size();
  }
  const size_t shares = candidates >= 5000 ? std::min<size_t>(kMaxParseThreads, work.size()) : 1;
  std::vector<std::vector<const Entry*>> dropped_by_share(shares);
  run_shares(shares, [&](size_t k) {
    std::vector<const EditTexts*> texts;
    for (size_t i = k; i < work.size(); i += shares) {
      Group* g = work[i];
      g->dropped.assign(g->members.size(), 0);
      texts.clear();
      for (const Entry* e : g->members) texts.push_back(&e->edit->texts);
      for (size_t idx : pair_off(texts, &g->dropped, 0)) {
        dropped_by_share[k].push_back(g->members[idx]);
      }
    }
  });
  std::unordered_set<const Entry*> dropped;
  for (const auto& d : dropped_by_share) dropped.insert(d.begin(), d.end());
  std::unordered_map<std::string_view, std::shared_ptr<const Group>> frozen;
  frozen.reserve(groups.size());
  for (auto& [key, g] : groups) frozen.emplace(key, std::move(g));
  st->groups = derive<std::unordered_map<std::string_view, std::shared_ptr<const Group>>>(
      nullptr, std::move(frozen));

  std::vector<const Record*> durable;
  durable.reserve(st->order.size());
  for (const Entry* e : st->order) {
    if (!e->scaffold && (dropped.empty() || !dropped.count(e))) durable.push_back(&e->rec);
  }
  Json cov = make_coverage(st->order);
  return publish(std::move(st), std::move(durable), std::move(cov));
}

// The new entries all sort after the old ones: append, number and pair only them.
// A line that replaces a record in place: same time, same part in the revert pass.
using Swap = std::pair<const Entry*, const Entry*>;  // (published record, its successor)

bool swappable(const Entry& old, const Entry& now) {
  if (old.at != now.at || old.scaffold != now.scaffold || !old.edit != !now.edit) return false;
  return !old.edit || (old.edit->group == now.edit->group &&
                       old.edit->texts.old_text == now.edit->texts.old_text &&
                       old.edit->texts.new_text == now.edit->texts.new_text);
}

std::shared_ptr<const LedgerView> extend(const LedgerView& prev, std::shared_ptr<LedgerState> st,
                                         std::vector<const Entry*> added,
                                         const std::vector<Swap>& swaps) {
  std::unordered_map<std::string_view, std::shared_ptr<Group>> changed;
  std::unordered_map<std::string_view, size_t> first_new;
  auto group_for = [&](const Entry* e) -> Group& {
    const std::string_view key = e->edit->group;
    auto& g = changed[key];
    if (!g) {
      const std::shared_ptr<const Group>* old = st->groups ? st->groups->find(key) : nullptr;
      g = old ? std::make_shared<Group>(**old) : std::make_shared<Group>();
      first_new[key] = g->members.size();
    }
    return *g;
  };
  std::vector<const Record*> durable = prev.durable;
  for (const auto& [old, now] : swaps) {
    // The successor sorts where the record stood: same time, same rank.
    auto pos = std::lower_bound(st->order.begin(), st->order.end(), old, entry_less);
    *pos = now;
    if (!now->has_step)
      set_step(const_cast<Entry*>(now), static_cast<size_t>(pos - st->order.begin()));
    auto d = std::find(durable.begin(), durable.end(), &old->rec);
    if (d != durable.end()) *d = &now->rec;
    if (old->edit && !old->scaffold) {
      Group& g = group_for(old);
      std::replace(g.members.begin(), g.members.end(), old, now);
    }
  }

  std::sort(added.begin(), added.end(), entry_less);
  const size_t old_n = st->order.size();
  st->order.insert(st->order.end(), added.begin(), added.end());
  assign_steps(st->order, old_n);

  for (const Entry* e : added) {
    if (e->scaffold || !e->edit) continue;
    Group& g = group_for(e);
    g.members.push_back(e);
    g.dropped.push_back(0);
  }
  std::unordered_set<const Record*> dropped;
  std::unordered_map<std::string_view, std::shared_ptr<const Group>> frozen;
  std::vector<const EditTexts*> texts;
  for (auto& [key, g] : changed) {
    texts.clear();
    for (const Entry* e : g->members) texts.push_back(&e->edit->texts);
    for (size_t idx : pair_off(texts, &g->dropped, first_new[key])) {
      dropped.insert(&g->members[idx]->rec);
    }
    frozen.emplace(key, std::move(g));
  }
  if (!frozen.empty()) st->groups = derive(std::move(st->groups), std::move(frozen));

  if (!dropped.empty()) {
    std::erase_if(durable, [&](const Record* r) { return dropped.count(r) > 0; });
  }
  for (const Entry* e : added) {
    if (!e->scaffold && !dropped.count(&e->rec)) durable.push_back(&e->rec);
  }
  Json cov = make_coverage(st->order);
  return publish(std::move(st), std::move(durable), std::move(cov));
}

struct MemoEntry {
  fsx::FileIdent key;
  detail::ReadResult result;
  // The view of the complete lines, on which the next increment builds: a record of an
  // unterminated last line (in result.view only) must give way to what the finished
  // line turns out to be.
  std::shared_ptr<const LedgerView> base;
  // The bytes just before result.resume: an increment first checks that they are still
  // there, since a compacted file may get the inode number of the file it replaced.
  std::string tail;
  uint64_t used = 0;  // LRU tick
};

struct Memo {
  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<std::string, MemoEntry> entries;
  uint64_t tick = 0;
  // One parse per ledger at a time; entries live as long as the process (one per path).
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> builders;

  // The entry of lpath when its key is ident, marked as used. REQUIRES: mu held.
  const MemoEntry* hit(const std::string& lpath, const fsx::FileIdent& ident) {
    auto it = entries.find(lpath);
    if (it == entries.end() || !(it->second.key == ident)) return nullptr;
    it->second.used = ++tick;
    return &it->second;
  }
};

Memo& memo() {
  static Memo m;
  return m;
}

// Drops parses on a thread of its own: freeing a large one takes tens of milliseconds,
// which no request should wait for. The thread is never joined (it lives as long as the
// process, and a forked child must not wait for it at exit).
class Reaper {
 public:
  Reaper() {
    std::thread([this] { run(); }).detach();
  }
  void drop(std::shared_ptr<const void> p) {
    if (!p) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(p));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      std::vector<std::shared_ptr<const void>> batch;
      batch.swap(queue_);
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const void>> queue_;  // guarded by mu_
};

void drop_later(std::shared_ptr<const void> p) {
  if (!p) return;
  static Reaper* const reaper = [] {
    try {
      return new Reaper();
    } catch (const std::system_error&) {
      return static_cast<Reaper*>(nullptr);  // no thread: parses are freed where dropped
    }
  }();
  if (reaper) reaper->drop(std::move(p));
}

// The file's identity and its bytes from offset to the size that identity states, both
// through one descriptor: a stat and an open by path may see two different files when a
// compaction renames its result over the ledger in between.
struct FileState {
  fsx::FileIdent ident;
  fsx::UniqueFd fd;
};

std::optional<FileState> open_state(const std::string& lpath) {
  fsx::UniqueFd fd(fsx::open_file(lpath, O_RDONLY));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  FileState out;
  out.ident.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ident.size = static_cast<int64_t>(st.st_size);
  out.ident.inode = static_cast<uint64_t>(st.st_ino);
  out.fd = std::move(fd);
  return out;
}

// Bytes read from a file, in a buffer that is not filled before the read (a string
// would write the whole file's size of zeros first).
struct Bytes {
  std::unique_ptr<char[]> buf;
  detail::Mapped mapped;  // in place of buf for a large read
  std::string_view text;
};

// Bytes [from, to) of the file, fewer when it is shorter; nullopt on a read error.
std::optional<Bytes> read_range(int fd, int64_t from, int64_t to) {
  // Past glibc's largest mmap threshold every malloc of this size maps fresh pages that
  // fault one by one as the read fills them; below it freed heap is reused.
  constexpr size_t kMapped = 32u << 20;
  const size_t want = static_cast<size_t>(std::max<int64_t>(0, to - from));
  Bytes out;
  if (want > kMapped) out.mapped = detail::Mapped(want);
  char* buf = out.mapped.data();
  if (!buf) {
    out.buf.reset(new char[want]);
    buf = out.buf.get();
  }
  size_t got = 0;
  while (got < want) {
    ssize_t r =
        ::pread(fd, buf + got, want - got, static_cast<off_t>(from) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.text = std::string_view(buf, got);
  return out;
}

constexpr size_t kTailCheck = 64;

std::shared_ptr<const LedgerView> empty_view(bool readable) {
  auto view = std::make_shared<LedgerView>();
  Json cov = Json::object();
  cov["n"] = 0;
  if (readable) {
    cov["observed_from"] = nullptr;
    cov["observed_to"] = nullptr;
  }
  view->coverage = std::make_shared<const Json>(std::move(cov));
  view->state = std::make_shared<const LedgerState>();
  return view;
}

const std::shared_ptr<const LedgerView>& unreadable_view() {
  static const std::shared_ptr<const LedgerView> v = empty_view(false);
  return v;
}

// The view of text parsed onto prev_view (null: text is the whole file). Null when the
// new lines cannot extend prev_view: the caller then parses the whole file.
std::shared_ptr<const LedgerView> parse_onto(const std::shared_ptr<const LedgerView>& prev_view,
                                             std::string_view text) {
  std::vector<const Entry*> replaced;
  const LedgerView* prev = prev_view.get();
  auto st = std::make_shared<LedgerState>();
  if (prev) *st = *prev->state;
  std::vector<Piece> pieces = parse_pieces(text);
  std::vector<const Entry*> fresh =
      merge_pieces(pieces, prev ? prev->state.get() : nullptr, &replaced, &st->next_ord);
  for (Piece& p : pieces) {
    if (!p.block->entries.empty()) {
      st->blocks = chain_push<std::shared_ptr<const Block>>(std::move(st->blocks), p.block);
    }
  }
  st->tids = stack_tids(std::move(st->tids), pieces);

  if (prev && fresh.empty()) return prev_view;
  {
    // The common increment: new records that sort after all others, and records whose
    // outcome arrived (same time, same edit texts). Anything else is sorted afresh.
    bool simple = prev != nullptr;
    std::vector<Swap> swaps;
    std::vector<const Entry*> added;
    if (simple) {
      for (const Entry* old : replaced) {
        const Entry* now = *st->tids->find(old->tid);
        if (!swappable(*old, *now)) {
          simple = false;
          break;
        }
        swaps.emplace_back(old, now);
      }
    }
    if (simple) {
      std::unordered_set<const Entry*> successors;
      for (const auto& sw : swaps) successors.insert(sw.second);
      const std::string_view last_at =
          st->order.empty() ? std::string_view() : st->order.back()->at;
      for (const Entry* e : fresh) {
        if (successors.count(e)) continue;
        if (e->at < last_at) {
          simple = false;
          break;
        }
        added.push_back(e);
      }
    }
    if (simple) {
      return extend(*prev, std::move(st), std::move(added), swaps);
    }
  }
  // Records that move give every later record another step, and published records
  // never change: only a parse of the whole file numbers them afresh.
  if (prev) return nullptr;
  return rebuild(std::move(st), std::move(fresh));
}

// The views of one read: base of the complete lines alone, view with the unterminated
// last line as well.
struct Parsed {
  std::shared_ptr<const LedgerView> base, view;
};

// text: the file's bytes from offset on, of which the first complete_end end in a line
// end; onto: the base of the read that ended at offset (null: offset is 0). Falls back
// to a full parse, through fd, when the new lines cannot extend the view below them.
// Nullopt on a read error.
std::optional<Parsed> parse_read(int fd, const std::shared_ptr<const LedgerView>& onto,
                                 int64_t offset, std::string_view text, size_t complete_end) {
  auto whole = [&](size_t end) -> std::shared_ptr<const LedgerView> {
    if (offset == 0) return parse_onto(nullptr, text.substr(0, end));
    std::optional<Bytes> all = read_range(fd, 0, offset + static_cast<int64_t>(end));
    return all ? parse_onto(nullptr, all->text) : nullptr;
  };
  Parsed out;
  out.base = parse_onto(onto, text.substr(0, complete_end));
  if (!out.base) out.base = whole(complete_end);
  if (!out.base) return std::nullopt;
  if (complete_end == text.size()) {
    out.view = out.base;
    return out;
  }
  out.view = parse_onto(out.base, text.substr(complete_end));
  if (!out.view) out.view = whole(text.size());
  if (!out.view) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

ReadResult read_ledger(const std::string& lpath) {
  ReadResult unreadable{unreadable_view(), false, 0, 0};
  Memo& m = memo();
  std::shared_ptr<std::mutex> builder;
  {
    // The memo answers from one stat while the file is unchanged.
    std::optional<fsx::FileIdent> seen = fsx::file_ident(lpath);
    if (!seen) return unreadable;
    std::lock_guard<std::mutex> lock(m.mu);
    if (const MemoEntry* e = m.hit(lpath, *seen)) return e->result;
    auto& slot = m.builders[lpath];
    if (!slot) slot = std::make_shared<std::mutex>();
    builder = slot;
  }
  // One parse at a time: a reader that waited here usually finds the parse it needs.
  std::lock_guard<std::mutex> building(*builder);
  std::optional<FileState> file = open_state(lpath);
  if (!file) return unreadable;
  const fsx::FileIdent* ident = &file->ident;

  std::optional<MemoEntry> prior;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (const MemoEntry* e = m.hit(lpath, *ident)) return e->result;
    auto it = m.entries.find(lpath);
    if (it != m.entries.end()) prior = it->second;
  }

  bool incremental = prior && ident->inode != 0 && ident->inode == prior->result.ino &&
                     ident->size > prior->result.resume;
  const int64_t tail_len = incremental ? static_cast<int64_t>(prior->tail.size()) : 0;
  int64_t offset = incremental ? prior->result.resume : 0;
  std::optional<Bytes> data = read_range(file->fd.get(), offset - tail_len, ident->size);
  if (!data) return unreadable;
  if (incremental) {
    if (data->text.substr(0, prior->tail.size()) == prior->tail) {
      data->text.remove_prefix(prior->tail.size());
    } else {
      // Another file under the same inode number: read it whole.
      incremental = false;
      offset = 0;
      data = read_range(file->fd.get(), 0, ident->size);
      if (!data) return unreadable;
    }
  }

  // Resume after the last complete line; a torn last line is read again next time.
  const size_t last_nl = data->text.find_last_of("\n\r");
  const size_t complete_end = last_nl == std::string::npos ? 0 : last_nl + 1;
  ReadResult result;
  result.readable = true;
  result.ino = ident->inode;
  result.resume = offset + static_cast<int64_t>(complete_end);
  std::string tail;
  {
    const size_t keep = std::min(complete_end, kTailCheck);
    tail.assign(data->text.substr(complete_end - keep, keep));
    if (keep < kTailCheck && incremental) {
      // Fewer new bytes than the check wants: carry on from the previous tail.
      tail.insert(0, prior->tail.substr(prior->tail.size() -
                                        std::min(prior->tail.size(), kTailCheck - keep)));
    }
  }

  std::optional<Parsed> parsed = parse_read(file->fd.get(), incremental ? prior->base : nullptr,
                                            offset, data->text, complete_end);
  if (!parsed) return unreadable;
  result.view = parsed->view;

  std::shared_ptr<const LedgerView> dropped, dropped_base;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.entries.find(lpath);
    if (it == m.entries.end() && m.entries.size() >= kMemoCap) {
      it = std::min_element(m.entries.begin(), m.entries.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      dropped = std::move(it->second.result.view);
      dropped_base = std::move(it->second.base);
      m.entries.erase(it);
      it = m.entries.end();
    }
    MemoEntry entry{*ident, result, std::move(parsed->base), std::move(tail), ++m.tick};
    if (it == m.entries.end()) {
      m.entries.emplace(lpath, std::move(entry));
    } else {
      dropped = std::move(it->second.result.view);
      dropped_base = std::move(it->second.base);
      it->second = std::move(entry);
    }
  }
  drop_later(std::move(dropped));
  drop_later(std::move(dropped_base));
  return result;
}

}  // namespace detail

std::shared_ptr<const LedgerView> parsed_ledger(const std::string& lpath) {
  return detail::read_ledger(lpath).view;
}

void clear_ledger_memo() {
  std::unordered_map<std::string, MemoEntry> old;
  {
    std::lock_guard<std::mutex> lock(memo().mu);
    old.swap(memo().entries);
  }
  for (auto& [path, e] : old) {
    drop_later(std::move(e.result.view));
    drop_later(std::move(e.base));
  }
}

std::vector<const Json*> net_reverts(const std::vector<const Json*>& events) {
  struct Cand {
    size_t index;
    EditTexts texts;
  };
  std::unordered_map<std::string, std::vector<Cand>> groups;
  std::vector<std::string> keys;  // first-seen order, so the pairing is deterministic
  for (size_t i = 0; i < events.size(); ++i) {
    const Json& rec = *events[i];
    if (!is_candidate(rec)) continue;
    const Json* path = json::find(rec, "path");
    std::string key = !path               ? std::string(kNoPathGroup)
                      : path->is_string() ? path->get<std::string>()
                                          : "\x01" + json::dumps(*path);
    auto [it, added] = groups.try_emplace(key);
    if (added) keys.push_back(key);
    it->second.push_back({i, edit_texts(rec)});
  }
  std::vector<char> dropped_all(events.size(), 0);
  bool any = false;
  std::vector<const EditTexts*> texts;
  std::vector<char> dropped;
  for (const std::string& key : keys) {
    const auto& cands = groups[key];
    texts.clear();
    for (const Cand& c : cands) texts.push_back(&c.texts);
    dropped.assign(cands.size(), 0);
    for (size_t d : pair_off(texts, &dropped, 0)) {
      dropped_all[cands[d].index] = 1;
      any = true;
    }
  }
  if (!any) return events;
  std::vector<const Json*> out;
  out.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    if (!dropped_all[i]) out.push_back(events[i]);
  }
  return out;
}

}  // namespace ostrel::eventbook
