// Reading ledger.jsonl: merge by tid, time order, steps, coverage and the durable view,
// memoised per path and extended incrementally when the file only grew.
//
// A parsed state is immutable once published. An incremental parse shares everything
// the previous state holds (record blocks, tid index layers, revert groups) and adds a
// layer for what the new lines brought, so a read after a small append costs time in
// proportion to the new lines plus copying two pointer vectors.
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/eventbook_internal.hpp"

namespace ostrel::eventbook {
namespace detail {

struct Entry {
  Json rec;
  std::string tid;
  std::string at;     // sort key: "" for an absent or null at
  uint64_t ord = 0;   // rank of the tid's first valid line
  bool scaffold = false;
  bool candidate = false;  // an edit with an old text: may take part in a revert pair
  std::string group;       // revert group (the path value) of a candidate
};
using Block = std::vector<Entry>;

// An immutable map that shares its older layers with earlier states.
template <class V>
struct Layer {
  std::shared_ptr<const Layer> parent;
  std::unordered_map<std::string, V> own;
  int depth = 0;

  const V* find(const std::string& key) const {
    for (const Layer* l = this; l; l = l->parent.get()) {
      auto it = l->own.find(key);
      if (it != l->own.end()) return &it->second;
    }
    return nullptr;
  }
};

template <class V>
std::shared_ptr<const Layer<V>> derive(const std::shared_ptr<const Layer<V>>& base,
                                       std::unordered_map<std::string, V> changes) {
  constexpr int kMaxDepth = 16;
  auto next = std::make_shared<Layer<V>>();
  if (!base) {
    next->own = std::move(changes);
    return next;
  }
  if (base->depth + 1 < kMaxDepth) {
    next->parent = base;
    next->depth = base->depth + 1;
    next->own = std::move(changes);
    return next;
  }
  // Flatten: newest layer first, so an older value never overwrites a newer one.
  next->own = std::move(changes);
  for (const Layer<V>* l = base.get(); l; l = l->parent.get()) {
    for (const auto& [k, v] : l->own) next->own.emplace(k, v);
  }
  return next;
}

// Candidates of one revert group in all-list order and whether each was paired off.
struct Group {
  std::vector<const Entry*> members;
  std::vector<char> dropped;
};

struct LedgerState {
  std::vector<std::shared_ptr<const Block>> blocks;
  std::vector<const Entry*> order;  // the all list
  std::shared_ptr<const Layer<const Entry*>> tids;
  std::shared_ptr<const Layer<std::shared_ptr<const Group>>> groups;
  uint64_t next_ord = 0;
};

}  // namespace detail

namespace {

using detail::Block;
using detail::Entry;
using detail::Group;
using detail::LedgerState;

constexpr size_t kMemoCap = 8;
constexpr size_t kRevertTextCap = 400;
// Past this many incremental layers of records a full parse starts afresh.
constexpr size_t kMaxBlocks = 128;

std::string_view str_or_empty(const Json& rec, std::string_view key) {
  const Json* v = json::find(rec, key);
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return {};
}

std::string group_key(const Json& rec) {
  const Json* p = json::find(rec, "path");
  if (!p) return std::string(1, '\0');
  if (p->is_string()) return "s" + p->get<std::string>();
  return "j" + json::dumps(*p);
}

bool is_candidate(const Json& rec) {
  if (str_or_empty(rec, "ev") != "file_edit") return false;
  const Json* old = json::find(rec, "old");
  return old && !old->is_null();
}

bool has_step(const Json& rec) {
  const Json* s = json::find(rec, "step");
  return s && !s->is_null();
}

// Pairs off edits of one path that undo each other. Members before first_new were
// paired by an earlier run; an earlier member still open can only pair with a member
// at or after first_new, since everything between was scanned before.
// Returns the indices newly dropped.
std::vector<size_t> pair_off(const std::vector<const Json*>& members, std::vector<char>* dropped,
                             size_t first_new) {
  std::vector<size_t> newly;
  const size_t n_members = members.size();
  for (size_t i = 0; i < n_members; ++i) {
    if ((*dropped)[i]) continue;
    const Json& e = *members[i];
    std::string_view n = text::strip(str_or_empty(e, "new"));
    std::string_view o = text::strip(str_or_empty(e, "old"));
    if (n.empty()) continue;
    if (text::cp_len(n) >= kRevertTextCap || text::cp_len(o) >= kRevertTextCap) continue;
    for (size_t j = std::max(i + 1, first_new); j < n_members; ++j) {
      if ((*dropped)[j]) continue;
      const Json& l = *members[j];
      if (str_or_empty(l, "old").find(n) != std::string_view::npos &&
          str_or_empty(l, "new").find(o) != std::string_view::npos) {
        (*dropped)[i] = (*dropped)[j] = 1;
        newly.push_back(i);
        newly.push_back(j);
        break;
      }
    }
  }
  return newly;
}

bool entry_less(const Entry* a, const Entry* b) {
  int c = a->at.compare(b->at);
  return c != 0 ? c < 0 : a->ord < b->ord;
}

Entry make_entry(Json rec, std::string tid) {
  Entry e;
  e.tid = std::move(tid);
  if (const Json* at = json::find(rec, "at"); at && !at->is_null()) {
    e.at = at->is_string() ? at->get<std::string>() : json::py_str(*at);
  }
  if (const Json* s = json::find(rec, "scaffold")) e.scaffold = json::truthy(*s);
  e.candidate = is_candidate(rec);
  if (e.candidate) e.group = group_key(rec);
  e.rec = std::move(rec);
  return e;
}

// Parses the lines of data into block, one entry per tid (the last line wins, the
// first keeps its place). prior: the tid index of the state being extended.
// replaced receives the prior entries that a new line replaces.
void parse_into(std::string_view data, size_t complete_end, const LedgerState* prior,
                Block* block, std::vector<const Entry*>* replaced, uint64_t* next_ord) {
  std::unordered_map<std::string, size_t> local;  // tid -> index in block
  std::string decoded;
  for (std::string_view line : text::split_records(data)) {
    (void)complete_end;
    if (!text::is_valid_utf8(line)) {
      decoded = text::decode_lossy(line);
      line = decoded;
    }
    std::optional<Json> rec = json::loads(line);
    if (!rec || !rec->is_object()) continue;
    const Json* tidv = json::find(*rec, "tid");
    if (!tidv || !json::truthy(*tidv)) continue;
    std::string tid = tidv->is_string() ? tidv->get<std::string>() : json::py_str(*tidv);
    if (auto it = local.find(tid); it != local.end()) {
      Entry& slot = (*block)[it->second];
      uint64_t ord = slot.ord;
      slot = make_entry(std::move(*rec), std::move(tid));
      slot.ord = ord;
      continue;
    }
    uint64_t ord;
    const Entry* const* old = prior && prior->tids ? prior->tids->find(tid) : nullptr;
    if (old) {
      ord = (*old)->ord;
      replaced->push_back(*old);
    } else {
      ord = (*next_ord)++;
    }
    local.emplace(tid, block->size());
    block->push_back(make_entry(std::move(*rec), std::move(tid)));
    block->back().ord = ord;
  }
}

Json make_coverage(const std::vector<const Entry*>& order) {
  Json cov = Json::object();
  cov["n"] = static_cast<int64_t>(order.size());
  auto first = std::find_if(order.begin(), order.end(), [](const Entry* e) { return !e->at.empty(); });
  if (first == order.end()) {
    cov["observed_from"] = nullptr;
    cov["observed_to"] = nullptr;
  } else {
    cov["observed_from"] = (*first)->at;
    cov["observed_to"] = order.back()->at;
  }
  return cov;
}

// Gives every fresh entry without a step its position in order.
void assign_steps(const std::vector<const Entry*>& order, Block* fresh, size_t from) {
  if (fresh->empty()) return;
  std::less<const Entry*> lt;
  const Entry* lo = fresh->data();
  const Entry* hi = fresh->data() + fresh->size();
  for (size_t i = from; i < order.size(); ++i) {
    const Entry* e = order[i];
    if (lt(e, lo) || !lt(e, hi)) continue;
    Entry& m = (*fresh)[static_cast<size_t>(e - lo)];
    if (!has_step(m.rec)) m.rec["step"] = static_cast<int64_t>(i);
  }
}

std::shared_ptr<const LedgerView> publish(std::shared_ptr<LedgerState> st,
                                          std::vector<const Json*> durable, Json coverage) {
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
                                          std::vector<const Entry*> entries,
                                          std::shared_ptr<Block> fresh,
                                          std::unordered_map<std::string, const Entry*> tid_changes) {
  std::sort(entries.begin(), entries.end(), entry_less);
  assign_steps(entries, fresh.get(), 0);
  st->order = std::move(entries);
  if (!fresh->empty()) st->blocks.push_back(std::move(fresh));
  st->tids = detail::derive(st->tids, std::move(tid_changes));

  std::unordered_map<std::string, std::shared_ptr<Group>> groups;
  for (const Entry* e : st->order) {
    if (e->scaffold || !e->candidate) continue;
    auto& g = groups[e->group];
    if (!g) g = std::make_shared<Group>();
    g->members.push_back(e);
  }
  std::unordered_set<const Entry*> dropped;
  std::unordered_map<std::string, std::shared_ptr<const Group>> frozen;
  std::vector<const Json*> recs;
  for (auto& [key, g] : groups) {
    g->dropped.assign(g->members.size(), 0);
    recs.clear();
    for (const Entry* e : g->members) recs.push_back(&e->rec);
    for (size_t idx : pair_off(recs, &g->dropped, 0)) dropped.insert(g->members[idx]);
    frozen.emplace(key, std::move(g));
  }
  st->groups = detail::derive<std::shared_ptr<const Group>>(nullptr, std::move(frozen));

  std::vector<const Json*> durable;
  durable.reserve(st->order.size());
  for (const Entry* e : st->order) {
    if (!e->scaffold && !dropped.count(e)) durable.push_back(&e->rec);
  }
  Json cov = make_coverage(st->order);
  return publish(std::move(st), std::move(durable), std::move(cov));
}

// The new entries all sort after the old ones: append, number and pair only them.
std::shared_ptr<const LedgerView> extend(const LedgerView& prev, std::shared_ptr<LedgerState> st,
                                         std::shared_ptr<Block> fresh,
                                         std::unordered_map<std::string, const Entry*> tid_changes) {
  std::vector<const Entry*> added;
  added.reserve(fresh->size());
  for (const Entry& e : *fresh) added.push_back(&e);
  std::sort(added.begin(), added.end(), entry_less);
  const size_t old_n = st->order.size();
  st->order.insert(st->order.end(), added.begin(), added.end());
  assign_steps(st->order, fresh.get(), old_n);
  st->blocks.push_back(std::move(fresh));
  st->tids = detail::derive(st->tids, std::move(tid_changes));

  std::unordered_map<std::string, std::shared_ptr<Group>> changed;
  std::unordered_map<std::string, size_t> first_new;
  for (const Entry* e : added) {
    if (e->scaffold || !e->candidate) continue;
    auto& g = changed[e->group];
    if (!g) {
      const std::shared_ptr<const Group>* old = st->groups ? st->groups->find(e->group) : nullptr;
      g = old ? std::make_shared<Group>(**old) : std::make_shared<Group>();
      first_new[e->group] = g->members.size();
    }
    g->members.push_back(e);
    g->dropped.push_back(0);
  }
  std::unordered_set<const Json*> dropped;
  std::unordered_map<std::string, std::shared_ptr<const Group>> frozen;
  std::vector<const Json*> recs;
  for (auto& [key, g] : changed) {
    recs.clear();
    for (const Entry* e : g->members) recs.push_back(&e->rec);
    for (size_t idx : pair_off(recs, &g->dropped, first_new[key])) dropped.insert(recs[idx]);
    frozen.emplace(key, std::move(g));
  }
  if (!frozen.empty()) {
    st->groups = detail::derive(st->groups, std::move(frozen));
  }

  std::vector<const Json*> durable;
  durable.reserve(prev.durable.size() + added.size());
  if (dropped.empty()) {
    durable = prev.durable;
  } else {
    for (const Json* r : prev.durable) {
      if (!dropped.count(r)) durable.push_back(r);
    }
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
};

struct Memo {
  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<std::string, MemoEntry> entries;
};

Memo& memo() {
  static Memo m;
  return m;
}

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

}  // namespace

namespace detail {

ReadResult read_ledger(const std::string& lpath) {
  ReadResult unreadable{unreadable_view(), false, 0, 0};
  std::optional<fsx::FileIdent> ident;
  try {
    ident = fsx::file_ident(lpath);
  } catch (const std::exception&) {
    return unreadable;
  }
  if (!ident) return unreadable;

  std::optional<MemoEntry> prior;
  {
    std::lock_guard<std::mutex> lock(memo().mu);
    auto it = memo().entries.find(lpath);
    if (it != memo().entries.end()) {
      if (it->second.key == *ident) return it->second.result;
      prior = it->second;
    }
  }

  const bool incremental = prior && ident->inode != 0 && ident->inode == prior->result.ino &&
                           ident->size > prior->result.resume &&
                           prior->result.view->state->blocks.size() < kMaxBlocks;
  const int64_t offset = incremental ? prior->result.resume : 0;
  std::optional<std::string> data;
  try {
    data = fsx::read_from(lpath, offset);
  } catch (const std::exception&) {
    return unreadable;
  }
  if (!data) return unreadable;

  size_t complete_end = 0;
  text::split_records(*data, &complete_end);
  ReadResult result;
  result.readable = true;
  result.ino = ident->inode;
  result.resume = offset + static_cast<int64_t>(complete_end);

  auto fresh = std::make_shared<Block>();
  std::vector<const Entry*> replaced;
  const LedgerView* prev = incremental ? prior->result.view.get() : nullptr;
  auto st = std::make_shared<LedgerState>();
  if (prev) *st = *prev->state;
  parse_into(*data, complete_end, prev ? prev->state.get() : nullptr, fresh.get(), &replaced,
             &st->next_ord);

  if (prev && fresh->empty()) {
    result.view = prior->result.view;
  } else {
    std::unordered_map<std::string, const Entry*> tid_changes;
    for (const Entry& e : *fresh) tid_changes.emplace(e.tid, &e);
    bool appended_after = prev && replaced.empty();
    if (appended_after && !st->order.empty()) {
      const std::string& last_at = st->order.back()->at;
      for (const Entry& e : *fresh) {
        if (e.at < last_at) {
          appended_after = false;
          break;
        }
      }
    }
    if (appended_after) {
      result.view = extend(*prev, std::move(st), std::move(fresh), std::move(tid_changes));
    } else {
      std::vector<const Entry*> entries;
      if (prev) {
        std::unordered_set<const Entry*> gone(replaced.begin(), replaced.end());
        entries.reserve(st->order.size() + fresh->size());
        for (const Entry* e : st->order) {
          if (!gone.count(e)) entries.push_back(e);
        }
      }
      for (const Entry& e : *fresh) entries.push_back(&e);
      result.view = rebuild(std::move(st), std::move(entries), std::move(fresh),
                            std::move(tid_changes));
    }
  }

  {
    std::lock_guard<std::mutex> lock(memo().mu);
    if (memo().entries.size() >= kMemoCap) memo().entries.clear();
    memo().entries.insert_or_assign(lpath, MemoEntry{*ident, result});
  }
  return result;
}

}  // namespace detail

std::shared_ptr<const LedgerView> parsed_ledger(const std::string& lpath) {
  return detail::read_ledger(lpath).view;
}

void clear_ledger_memo() {
  std::lock_guard<std::mutex> lock(memo().mu);
  memo().entries.clear();
}

std::vector<const Json*> net_reverts(const std::vector<const Json*>& events) {
  std::unordered_map<std::string, std::vector<size_t>> groups;
  std::vector<std::string> keys;  // first-seen order, so the pairing is deterministic
  for (size_t i = 0; i < events.size(); ++i) {
    if (!is_candidate(*events[i])) continue;
    std::string key = group_key(*events[i]);
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.push_back(i);
  }
  std::vector<char> dropped_all(events.size(), 0);
  bool any = false;
  std::vector<const Json*> members;
  std::vector<char> dropped;
  for (const std::string& key : keys) {
    const auto& idx = groups[key];
    members.clear();
    for (size_t i : idx) members.push_back(events[i]);
    dropped.assign(members.size(), 0);
    for (size_t d : pair_off(members, &dropped, 0)) {
      dropped_all[idx[d]] = 1;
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
