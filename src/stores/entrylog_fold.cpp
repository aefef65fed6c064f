// load_entries: folds an entry log and its directory's uses log into entries, memoised
// per log so that an unchanged log costs two stat calls and a grown one only its new
// lines.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/bulkread.hpp"
#include "core/hugeheap.hpp"
#include "core/keyindex.hpp"
#include "core/parallel.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "stores/entrylog.hpp"
#include "stores/entrylog_detail.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::entrylog {
namespace {

using Ident = std::optional<fsx::FileIdent>;

// Bytes kept from just before the read offset: a grown file must still hold them there,
// or it was replaced (an inode number can come back after a rename).
constexpr size_t kTailProbe = 64;

// The members of an entry that folding reads.
constexpr std::string_view kKnownKeys[] = {"valid_to", "helpful_count", "stale_count", "valid_from",
                                           "created_at"};

constexpr int64_t kSeenAll = -1;

struct UseTally {
  int64_t count = 0;
  std::string last;           // latest "at" text
  std::vector<double> times;  // epoch seconds of the uses whose time reads
};

// What records and uses add to an entry of the fold, which most entries never have.
// stored_* hold what the entry's own lines say about its use, so that the counted uses
// can be laid over them again whenever either changes.
struct SlotMore {
  Entry::Changes pending;  // made by this refresh, not yet in the slot's entry
  std::optional<Json> stored_use_count;
  std::optional<Json> stored_last_used;
  std::string salience_at;  // set by a salience record or flag; else "" (see overlay)
  // The uses dated salience_at that its record counts as before it; kSeenAll for a
  // record that does not say.
  int64_t salience_seen = kSeenAll;
  // The cause the invalidation that retired the entry named, and that record's time;
  // null when it named none.
  std::unique_ptr<std::pair<std::string, std::string>> retired;
};

// One entry of the fold; small, since a first load fills one for every entry.
struct Slot {
  EntryPtr e;     // as published: base with changes laid over it
  EntryPtr base;  // the entry of its line
  std::shared_ptr<const Entry::Changes> changes;
  std::unique_ptr<Json> known;  // while this refresh reads it: the members of kKnownKeys
  std::unique_ptr<SlotMore> extra;
  bool overlaid = false;  // overlay has changed the entry since its own line
  bool line_use_count = false, line_last_used = false;  // the entry's line holds them

  SlotMore& more() {
    if (!extra) extra = std::make_unique<SlotMore>();
    return *extra;
  }
  bool salience_set() const { return extra && !extra->salience_at.empty(); }
  bool retired() const { return extra && extra->retired; }
};

// Incremental reading of one append-only file.
struct FileCursor {
  Ident ident;
  int64_t offset = 0;
  std::string tail;  // up to kTailProbe bytes just before offset
};

// Complete lines read from a file; the views point into data, which the entries made
// of them share.
struct NewLines {
  std::shared_ptr<const void> data;
  std::vector<std::string_view> lines;
};

// Reads the complete lines that follow cursor->offset, or the whole file when it was
// replaced, truncated or is read for the first time. *full tells which. Missing file:
// no lines, cursor reset.
NewLines read_new_lines(const std::string& path, const Ident& ident, FileCursor* cur, bool* full) {
  *full = true;
  NewLines out;
  if (!ident) {
    *cur = FileCursor{};
    return out;
  }
  std::optional<bulkread::Held> data;
  size_t skip = 0;
  if (cur->ident && cur->ident->inode == ident->inode && ident->size >= cur->offset &&
      cur->offset > 0) {
    const int64_t from = cur->offset - static_cast<int64_t>(cur->tail.size());
    data = bulkread::hold_from(path, from);
    if (data && data->bytes.substr(0, cur->tail.size()) == cur->tail) {
      *full = false;
      skip = cur->tail.size();
    }
  }
  if (*full) {
    *cur = FileCursor{};
    data = bulkread::hold_from(path, 0);
  }
  if (!data) {
    *cur = FileCursor{};
    return out;
  }
  out.data = std::move(data->hold);
  std::string_view view = data->bytes;
  view.remove_prefix(skip);
  size_t complete = 0;
  out.lines = text::split_records(view, &complete);
  // A last line without its terminator is torn or still being written: not yet.
  while (!out.lines.empty() &&
         static_cast<size_t>(out.lines.back().data() - view.data()) >= complete)
    out.lines.pop_back();
  // The new tail: the last bytes before the new offset, from this read and the old tail.
  if (complete >= kTailProbe) {
    cur->tail.assign(view.substr(complete - kTailProbe, kTailProbe));
  } else {
    cur->tail += view.substr(0, complete);
    if (cur->tail.size() > kTailProbe) cur->tail.erase(0, cur->tail.size() - kTailProbe);
  }
  cur->offset += static_cast<int64_t>(complete);
  cur->ident = ident;
  return out;
}

// The members of a record that folding reads, found in one pass (a record has few
// members, and most lines are entries that hold none of the operation keys).
struct Keys {
  const Json *at = nullptr, *invalidate = nullptr, *pin = nullptr, *set_salience = nullptr,
             *feedback = nullptr, *use = nullptr, *id = nullptr, *flag = nullptr, *value = nullptr,
             *valid_to = nullptr, *verdict = nullptr, *use_count = nullptr, *last_used = nullptr,
             *supersedes = nullptr, *uses_seen = nullptr, *by = nullptr;
};

Keys keys_of(const Json& rec) {
  Keys k;
  for (const auto& [name, v] : rec.get_ref<const Json::object_t&>()) {
    const Json** slot = nullptr;
    switch (name.size()) {
      case 2:
        slot = name == "at" ? &k.at : name == "id" ? &k.id : name == "by" ? &k.by : nullptr;
        break;
      case 3:
        slot = name == "pin" ? &k.pin : name == "use" ? &k.use : nullptr;
        break;
      case 4:
        slot = name == "flag" ? &k.flag : nullptr;
        break;
      case 5:
        slot = name == "value" ? &k.value : nullptr;
        break;
      case 7:
        slot = name == "verdict" ? &k.verdict : nullptr;
        break;
      case 8:
        slot = name == "valid_to" ? &k.valid_to : name == "feedback" ? &k.feedback : nullptr;
        break;
      case 9:
        slot = name == "use_count"   ? &k.use_count
               : name == "last_used" ? &k.last_used
               : name == "uses_seen" ? &k.uses_seen
                                     : nullptr;
        break;
      case 10:
        slot = name == "invalidate"   ? &k.invalidate
               : name == "supersedes" ? &k.supersedes
                                      : nullptr;
        break;
      case 12:
        slot = name == "set_salience" ? &k.set_salience : nullptr;
        break;
      default:
        break;
    }
    if (slot != nullptr) *slot = &v;
  }
  return k;
}

std::string str_of(const Json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// What folding reads of a line besides its entry: all of an operation record, and the
// members of an entry line that few lines hold.
struct LineFacts {
  Json rec;  // an operation record; null for an entry line
  Keys k;    // members of rec
  std::string id, at;
  std::optional<Json> use_count, last_used;  // an entry line's own
  std::string supersedes, sup_when;          // an entry line's, and its time
};

// One parsed line, gathered on the parsing thread so the fold touches little else. An
// entry line becomes its entry at once, so that its tree is dropped where it was made.
// Small: a first load holds one for every line it has parsed and not yet folded.
struct Parsed {
  EntryPtr entry;                   // an entry line
  std::unique_ptr<LineFacts> more;  // an operation record, or an entry line's rarer members
  bool record() const { return more && !more->rec.is_null(); }
};

bool is_operation(const Keys& k) {
  return k.invalidate != nullptr || k.pin != nullptr || k.set_salience != nullptr ||
         k.feedback != nullptr || k.use != nullptr || k.flag != nullptr;
}

// The members of a line that tell an entry from an operation and that the fold reads of
// an entry (keys_of, kKnownKeys, Entry::from_line, entry_time): an entry line's other
// members, its text above all, are read past.
constexpr std::string_view kFoldKeys[] = {
    "at",         "id",         "by",         "pin",          "use",           "flag",
    "value",      "verdict",    "valid_to",   "feedback",     "use_count",     "last_used",
    "uses_seen",  "invalidate", "supersedes", "set_salience", "helpful_count", "stale_count",
    "valid_from", "created_at", "_scope",     "_dir"};

// Runs parse_part on each of n_parts parts, on a few worker threads when there are many,
// and fold_part on this thread in part order, each part as soon as it is parsed.
template <class ParsePart, class FoldPart>
void parse_parts_in_order(size_t n_parts, ParsePart& parse_part, FoldPart& fold_part) {
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t n_workers = n_parts < 4 ? 0 : std::min<size_t>(std::min<size_t>(hw, 8), n_parts);
  if (n_workers == 0) {
    for (size_t t = 0; t < n_parts; ++t) parse_part(t);
    for (size_t t = 0; t < n_parts; ++t) fold_part(t);
    return;
  }
  enum : int { kPending = 0, kParsed = 1, kFailed = 2 };
  std::vector<std::atomic<int>> state(n_parts);
  std::atomic<size_t> next{0};
  std::exception_ptr failed;
  std::mutex failed_mu;
  const hugeheap::Load load;  // the parsed entries fill the workers' heaps
  auto worker = [&] {
    hugeheap::advise();
    for (size_t t; (t = next.fetch_add(1)) < n_parts;) {
      int done = kParsed;
      // Parsing fails only for lack of memory; the folding thread rethrows it.
      try {
        parse_part(t);
      } catch (...) {
        std::lock_guard<std::mutex> l(failed_mu);
        failed = std::current_exception();
        done = kFailed;
      }
      state[t].store(done, std::memory_order_release);
      state[t].notify_all();
    }
  };
  std::vector<std::thread> workers;
  struct JoinAll {
    std::vector<std::thread>* v;
    ~JoinAll() {
      for (auto& th : *v) th.join();
    }
  } join_all{&workers};
  for (size_t i = 0; i < n_workers; ++i) {
    try {
      workers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: see below
    }
  }
  if (workers.empty()) worker();  // every part parsed here, then folded
  for (size_t t = 0; t < n_parts; ++t) {
    int st;
    while ((st = state[t].load(std::memory_order_acquire)) == kPending) state[t].wait(kPending);
    if (st == kFailed) {
      std::lock_guard<std::mutex> l(failed_mu);
      std::rethrow_exception(failed);
    }
    fold_part(t);
  }
}

// Parses lines and hands each JSON object to fold, in line order. Long inputs are cut
// into parts that a few worker threads parse while this thread folds each part as soon
// as it is ready.
template <class Fold>
void parse_in_order(const NewLines& read, Fold&& fold) {
  const std::vector<std::string_view>& lines = read.lines;
  const size_t n = lines.size();
  constexpr size_t kPart = 512;
  const size_t n_parts = (n + kPart - 1) / kPart;
  // Each part's results are made by the thread that parses it: a fresh page costs a
  // fault on first touch, which the parsing threads then take side by side.
  std::vector<std::vector<Parsed>> out(n_parts);
  auto parse_part = [&](size_t t) {
    const size_t from = t * kPart, to = std::min(n, from + kPart);
    out[t].resize(to - from);
    // The part's entries count their hold on the buffer in a count of their own: one
    // count for all would bounce between the parsing threads.
    const auto owner = std::make_shared<const std::shared_ptr<const void>>(read.data);
    for (size_t i = from; i < to; ++i) {
      auto v = json::loads_members(lines[i], kFoldKeys);
      if (!v) continue;  // not a JSON object
      Parsed& p = out[t][i - from];
      const Keys k = keys_of(*v);
      if (is_operation(k)) {
        // An operation record is kept whole.
        auto whole = json::loads_line(lines[i]);
        if (!whole) continue;
        p.more = std::make_unique<LineFacts>();
        LineFacts& m = *p.more;
        m.rec = std::move(*whole);
        m.k = keys_of(m.rec);
        m.id = str_of(m.k.id);
        m.at = str_of(m.k.at);
        continue;
      }
      if (str_of(k.id).empty()) continue;  // neither entry nor operation: folds to nothing
      const std::string supersedes = str_of(k.supersedes);
      if (k.use_count != nullptr || k.last_used != nullptr || !supersedes.empty()) {
        p.more = std::make_unique<LineFacts>();
        LineFacts& m = *p.more;
        if (k.use_count != nullptr) m.use_count = *k.use_count;
        if (k.last_used != nullptr) m.last_used = *k.last_used;
        m.supersedes = supersedes;
        if (!supersedes.empty()) m.sup_when = entry_time(*v);
      }
      p.entry = Entry::from_line(lines[i], *v, owner);
    }
  };
  auto fold_part = [&](size_t t) {
    // The parts are freed once the workers are done: a block goes back to the heap of
    // the thread that made it, and freeing it here would wait for that thread's lock.
    for (Parsed& p : out[t])
      if (p.record() || p.entry) fold(std::move(p));
  };
  parse_parts_in_order(n_parts, parse_part, fold_part);
}

double epoch_or_nan(const std::string& iso) {
  if (iso.empty()) return NAN;
  auto t = timeutil::parse_iso(iso);
  return t ? *t : NAN;
}

// Counters folded from records stop at the ends of int64 rather than wrap.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

void add_use(UseTally* t, const std::string& at, double when) {
  t->count = sat_add(t->count, 1);
  if (at > t->last) t->last = at;
  if (!std::isnan(when)) t->times.push_back(when);
}

// The uses a record names: one id or a list of ids.
template <class F>
void for_use_ids(const Json& v, F&& f) {
  if (v.is_string()) {
    f(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (const Json& x : v)
      if (x.is_string()) f(x.get_ref<const std::string&>());
  }
}

// The uses the use records of lines name, tallied per id in parts of the lines, the
// parts in line order. A use adds to its id's tally alone, so the parts are tallied side
// by side and then added up in order; each line's tree is dropped as soon as read (a
// long uses log held as trees until folded would fill many fresh pages).
std::vector<std::unordered_map<std::string, UseTally>> tally_uses(const NewLines& read) {
  static constexpr std::string_view kUseKeys[] = {"use", "at"};
  const std::vector<std::string_view>& lines = read.lines;
  const size_t n = lines.size();
  const size_t parts = std::clamp<size_t>(n / 512, 1, 16);
  std::vector<std::unordered_map<std::string, UseTally>> out(parts);
  parallel::split(parts, parts, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      for (size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) {
        const std::optional<Json> v = json::loads_members(lines[i], kUseKeys);
        if (!v) continue;
        const Keys k = keys_of(*v);
        if (k.use == nullptr) continue;
        const std::string at = str_of(k.at);
        const double when = epoch_or_nan(at);
        for_use_ids(*k.use, [&](const std::string& id) { add_use(&out[p][id], at, when); });
      }
    }
  });
  return out;
}

// Whole-number value of a stored use count, when it has one.
std::optional<int64_t> whole(const Json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return INT64_MAX;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) {
    const double d = std::trunc(v.get<double>());
    // 2^63 is the first double beyond int64; casting it or more is undefined.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return text::py_int_saturated(v.get_ref<const std::string&>());
  return std::nullopt;
}

class LogMemo {
 public:
  explicit LogMemo(std::string path)
      : path_(std::move(path)), uses_path_(uses_path(pathx::dirname(path_))) {}

  Entries load() {
    const Ident log_id = fsx::file_ident(path_);
    const Ident uses_id = fsx::file_ident(uses_path_);
    if (!log_id || !uses_id) refuse_links(log_id, uses_id);
    {
      std::lock_guard<std::mutex> l(pub_mu_);
      if (published_ && pub_log_ == log_id && pub_uses_ == uses_id) return published_;
    }
    std::lock_guard<std::mutex> r(refresh_mu_);
    // Another caller may have refreshed while this one waited.
    const Ident log_now = fsx::file_ident(path_);
    const Ident uses_now = fsx::file_ident(uses_path_);
    {
      std::lock_guard<std::mutex> l(pub_mu_);
      if (published_ && pub_log_ == log_now && pub_uses_ == uses_now) return published_;
    }
    refresh(log_now, uses_now);
    // Each copy counts a reference in its entry, a miss in memory apiece: side by side.
    auto snap = std::make_shared<EntryList>(slots_.size());
    constexpr size_t kPerPart = 8192;
    parallel::split(slots_.size(), std::clamp<size_t>(slots_.size() / kPerPart, 1, 8),
                    [&](size_t lo, size_t hi) {
                      for (size_t i = lo; i < hi; ++i) (*snap)[i] = slots_[i].e;
                    });
    std::lock_guard<std::mutex> l(pub_mu_);
    published_ = std::move(snap);
    pub_log_ = log_now;
    pub_uses_ = uses_now;
    return published_;
  }

  // The uses of id dated exactly when (epoch seconds) that the logs now hold.
  int64_t uses_at(const std::string& id, double when) {
    std::lock_guard<std::mutex> r(refresh_mu_);
    const Ident log_now = fsx::file_ident(path_);
    const Ident uses_now = fsx::file_ident(uses_path_);
    if (!log_now || !uses_now) refuse_links(log_now, uses_now);
    // Brought up to date without publishing: the next load publishes what this read.
    if (!published_ever_ || !(log_cur_.ident == log_now) || !(uses_cur_.ident == uses_now))
      refresh(log_now, uses_now);
    int64_t n = 0;
    for (const auto* tallies : {&log_uses_, &file_uses_}) {
      auto it = tallies->find(id);
      if (it == tallies->end()) continue;
      n += std::count(it->second.times.begin(), it->second.times.end(), when);
    }
    return n;
  }

  std::unordered_map<std::string, detail::Marks> record_marks() {
    load();
    std::lock_guard<std::mutex> r(refresh_mu_);
    std::unordered_map<std::string, detail::Marks> out;
    for (const Slot& s : slots_) {
      if (!s.salience_set() && !s.retired()) continue;
      const SlotMore& x = *s.extra;
      detail::Marks& m = out[s.e->id()];
      m.salience_at = x.salience_at;
      if (x.salience_seen != kSeenAll) m.uses_seen = x.salience_seen;
      if (x.retired) std::tie(m.retired_by, m.retired_at) = *x.retired;
    }
    return out;
  }

 private:
  // A log that reads as missing may be a link the store refuses: the entry log, the only
  // copy of the memories, never shows empty then (throws), and the uses, which only rank,
  // count as empty with a line in the log.
  void refuse_links(const Ident& log_id, const Ident& uses_id) {
    if (!log_id) fsx::refuse_linked(path_);
    if (uses_id) return;
    try {
      fsx::refuse_linked(uses_path_);
    } catch (const std::system_error& e) {
      ranking_log_unreadable(uses_path_, e);
    }
  }

  // REQUIRES: refresh_mu_ held.
  void refresh(const Ident& log_id, const Ident& uses_id) {
    settle();
    bool log_full = false, uses_full = false;
    NewLines log_lines, use_lines;
    if (!(log_cur_.ident == log_id) || !published_ever_)
      log_lines = read_new_lines(path_, log_id, &log_cur_, &log_full);
    if (!(uses_cur_.ident == uses_id) || !published_ever_) {
      try {
        use_lines = read_new_lines(uses_path_, uses_id, &uses_cur_, &uses_full);
      } catch (const std::system_error& e) {
        // The uses only rank: an unreadable log counts as empty until it changes.
        ranking_log_unreadable(uses_path_, e);
        uses_cur_ = FileCursor{uses_id, 0, {}};
        use_lines = NewLines{};
        uses_full = true;
      }
    }
    published_ever_ = true;

    full_ = log_full;
    if (log_full) {
      slots_.clear();
      index_.clear();
      log_uses_.clear();
      slots_.reserve(log_lines.lines.size());
      index_.reserve(log_lines.lines.size());
      // Entries that the unchanged uses log counts need their overlay again.
      for (const auto& [id, _] : file_uses_) dirty_ids_.insert(id);
    }
    if (uses_full) {
      // Every entry's count may have dropped: recount all.
      for (auto& [id, _] : file_uses_) dirty_ids_.insert(id);
      file_uses_.clear();
    }
    parse_in_order(log_lines, [this](Parsed&& p) { apply(std::move(p)); });
    for (auto& part : tally_uses(use_lines)) {
      for (auto& [id, t] : part) {
        UseTally& into = file_uses_[id];
        into.count = sat_add(into.count, t.count);
        if (t.last > into.last) into.last = std::move(t.last);
        into.times.insert(into.times.end(), t.times.begin(), t.times.end());
        dirty_ids_.insert(id);
      }
    }
    for (size_t i : dirty_slots_) overlay(&slots_[i]);
    for (const std::string& id : dirty_ids_) {
      const uint32_t pos = slot_at(id);
      if (pos != KeyIndex::kNone && !dirty_slots_.count(pos)) overlay(&slots_[pos]);
    }
    dirty_slots_.clear();
    dirty_ids_.clear();
    settle();
  }

  // Publishes the changes of this refresh: each changed entry becomes its line's entry
  // with every change so far laid over it.
  // REQUIRES: refresh_mu_ held.
  void settle() {
    std::sort(edited_.begin(), edited_.end());
    edited_.erase(std::unique(edited_.begin(), edited_.end()), edited_.end());
    for (size_t i : edited_) {
      if (i >= slots_.size()) continue;  // a refresh that failed part way
      Slot& s = slots_[i];
      if (!s.extra || s.extra->pending.empty()) continue;  // replaced by a later line
      Entry::Changes& pending = s.extra->pending;
      Entry::Changes all = s.changes ? *s.changes : Entry::Changes();
      all.insert(all.end(), std::make_move_iterator(pending.begin()),
                 std::make_move_iterator(pending.end()));
      pending.clear();
      s.changes = std::make_shared<const Entry::Changes>(Entry::compacted(all));
      s.e = Entry::changed(s.base, s.changes, current(s));
    }
    edited_.clear();
    for (size_t i : known_slots_) {
      if (i < slots_.size()) slots_[i].known.reset();
    }
    known_slots_.clear();
  }

  // REQUIRES: refresh_mu_ held.
  static bool current(const Slot& s) { return s.known ? is_current(*s.known) : s.e->current(); }

  // What the fold reads of a slot's entry as this refresh has changed it so far.
  // REQUIRES: refresh_mu_ held.
  Json& known(Slot* s) {
    if (!s->known) {
      s->known = std::make_unique<Json>(s->e->members(kKnownKeys));
      known_slots_.push_back(static_cast<size_t>(s - slots_.data()));
    }
    return *s->known;
  }

  // Sets key of a slot's entry to value, or erases it (value empty), as in its tree.
  // REQUIRES: refresh_mu_ held.
  void change(Slot* s, std::string_view key, std::optional<Json> value) {
    Json& k = known(s);
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys)) {
      if (value) {
        k[std::string(key)] = *value;
      } else {
        k.erase(std::string(key));
      }
    }
    Entry::Changes& pending = s->more().pending;
    if (pending.empty()) edited_.push_back(static_cast<size_t>(s - slots_.data()));
    pending.push_back({std::string(key), std::move(value)});
  }

  auto base_id_at() const {
    return [this](uint32_t k) -> std::string_view { return slots_[k].base->id(); };
  }
  // The slot of id, or KeyIndex::kNone. REQUIRES: refresh_mu_ held.
  uint32_t slot_at(std::string_view id) const { return index_.find(id, base_id_at()); }

  Slot* slot_of(const Json& v) {
    if (!v.is_string()) return nullptr;
    const uint32_t pos = slot_at(v.get_ref<const std::string&>());
    if (pos == KeyIndex::kNone) return nullptr;
    dirty_slots_.insert(pos);
    return &slots_[pos];
  }

  // REQUIRES: refresh_mu_ held.
  void apply(Parsed&& p) {
    if (p.entry) {
      add_entry(std::move(p.entry), p.more.get());
      return;
    }
    const Keys& k = p.more->k;
    const std::string& at = p.more->at;
    if (k.invalidate != nullptr) {
      if (Slot* s = slot_of(*k.invalidate)) {
        std::string when = str_of(k.valid_to);
        if (!current(*s)) {
          // The first retirement time stands. A record naming that very time names its
          // cause (a rewritten log keeps causes so, after the retired entry's line).
          if (!s->retired() && k.by != nullptr && !when.empty() &&
              when == json::get_str(known(s), "valid_to")) {
            retire_for(s, *k.by, at);
          }
          return;
        }
        if (when.empty()) when = at;
        if (when.empty()) when = timeutil::now_iso();
        change(s, "valid_to", Json(when));
        if (s->extra) s->extra->retired.reset();
        if (k.by != nullptr) retire_for(s, *k.by, at);
      }
      return;
    }
    if (k.pin != nullptr) {
      if (Slot* s = slot_of(*k.pin))
        change(s, "pinned", Json(k.value == nullptr || json::truthy(*k.value)));
      return;
    }
    if (k.set_salience != nullptr) {
      if (k.value == nullptr || !k.value->is_number()) return;
      if (Slot* s = slot_of(*k.set_salience)) {
        change(s, "salience", *k.value);
        if (!at.empty()) {
          SlotMore& x = s->more();
          x.salience_at = at;
          x.salience_seen = kSeenAll;
          if (k.uses_seen != nullptr && k.uses_seen->is_number_integer())
            x.salience_seen = std::max<int64_t>(k.uses_seen->get<int64_t>(), 0);
        }
      }
      return;
    }
    if (k.feedback != nullptr) {
      const std::string verdict = str_of(k.verdict);
      const char* key = verdict == "helpful" || verdict == "confirmed"    ? "helpful_count"
                        : verdict == "stale" || verdict == "contradicted" ? "stale_count"
                                                                          : nullptr;
      if (key == nullptr) return;
      if (Slot* s = slot_of(*k.feedback)) {
        const Json* had = json::find(known(s), key);
        change(s, key, Json(sat_add(whole(had ? *had : Json(0)).value_or(0), 1)));
      }
      return;
    }
    if (k.use != nullptr) {
      const double when = epoch_or_nan(at);
      for_use_ids(*k.use, [&](const std::string& id) {
        add_use(&log_uses_[id], at, when);
        dirty_ids_.insert(id);
      });
      return;
    }
    const std::string& id = p.more->id;
    if (id.empty()) return;
    if (k.flag != nullptr) {
      const std::string key = str_of(k.flag);
      if (key.empty() || key == "id") return;
      Slot* s = slot_of(*k.id);
      if (s == nullptr) return;
      const Json value = k.value == nullptr ? Json() : *k.value;
      if (key == "use_count" || key == "last_used") {
        // Stored values under the counted uses: the overlay writes them.
        SlotMore& x = s->more();
        (key == "use_count" ? x.stored_use_count : x.stored_last_used) = value;
        s->overlaid = true;
        return;
      }
      if (key == "salience" && !at.empty()) {
        SlotMore& x = s->more();
        x.salience_at = at;
        x.salience_seen = kSeenAll;
      }
      change(s, key, value);
      return;
    }
  }

  // An entry line: a new entry, or a whole new state of an existing one; m holds the
  // line's rarer members, when it has any.
  void add_entry(EntryPtr e, LineFacts* m) {
    const std::string& id = e->id();
    Slot s;
    if (m != nullptr) {
      s.line_use_count = m->use_count.has_value();
      s.line_last_used = m->last_used.has_value();
      if (m->use_count || m->last_used) {
        SlotMore& x = s.more();
        x.stored_use_count = std::move(m->use_count);
        x.stored_last_used = std::move(m->last_used);
      }
    }
    const std::string sup = m != nullptr ? std::move(m->supersedes) : std::string();
    std::string sup_when = m != nullptr ? std::move(m->sup_when) : std::string();
    s.base = s.e = std::move(e);
    size_t pos = slot_at(id);
    if (pos != KeyIndex::kNone) {
      slots_[pos] = std::move(s);
    } else {
      pos = slots_.size();
      slots_.push_back(std::move(s));
      index_.insert(id, static_cast<uint32_t>(pos), base_id_at());
    }
    // A whole read needs overlays only where records or counted uses touch an entry,
    // and those mark it themselves.
    if (!full_) dirty_slots_.insert(pos);
    if (!sup.empty() && sup != id) {
      if (const uint32_t old_pos = slot_at(sup); old_pos != KeyIndex::kNone) {
        Slot& old = slots_[old_pos];
        if (current(old)) {
          if (sup_when.empty()) sup_when = timeutil::now_iso();
          change(&old, "valid_to", Json(sup_when));
          dirty_slots_.insert(old_pos);
        }
      }
    }
  }

  // Keeps the cause an invalidation named, when it named one.
  static void retire_for(Slot* s, const Json& by, const std::string& at) {
    if (!by.is_string() || by.get_ref<const std::string&>().empty()) return;
    s->more().retired =
        std::make_unique<std::pair<std::string, std::string>>(by.get<std::string>(), at);
  }

  // Lays the counted uses over what the entry's own lines say.
  // REQUIRES: refresh_mu_ held.
  void overlay(Slot* s) {
    const std::string& id = s->e->id();
    const bool counted = log_uses_.count(id) || file_uses_.count(id);
    // Most entries were never used and never had their salience set: nothing to lay.
    if (!counted && !s->overlaid && !s->salience_set()) return;
    const SlotMore& x = s->more();
    const Json& cur = known(s);
    int64_t count = 0;
    std::string last;
    // Recent: the uses after the salience was last set. Of the uses in that very second,
    // those its record counted as before it are not; with no record, none are (the
    // entry's own time comes before any use of it).
    int64_t recent = 0, same_second = 0;
    std::optional<double> since;
    for (const auto* tallies : {&log_uses_, &file_uses_}) {
      auto it = tallies->find(id);
      if (it == tallies->end()) continue;
      if (!since) since = epoch_or_nan(x.salience_at.empty() ? entry_time(cur) : x.salience_at);
      count = sat_add(count, it->second.count);
      if (it->second.last > last) last = it->second.last;
      for (double t : it->second.times) {
        if (std::isnan(*since) || t > *since) {
          ++recent;
        } else if (t == *since) {
          ++same_second;
        }
      }
    }
    if (x.salience_at.empty()) {
      recent += same_second;
    } else if (x.salience_seen != kSeenAll) {
      recent += std::max<int64_t>(same_second - x.salience_seen, 0);
    }
    std::optional<Json> want_count = x.stored_use_count;
    if (count > 0) {
      const auto stored = x.stored_use_count ? whole(*x.stored_use_count) : std::nullopt;
      if (!stored || *stored < count) want_count = Json(count);
    }
    std::optional<Json> want_last = x.stored_last_used;
    if (!last.empty()) {
      const bool later =
          !want_last || !want_last->is_string() || want_last->get_ref<const std::string&>() < last;
      if (later) want_last = Json(last);
    }
    const std::optional<Json> want_recent =
        recent > 0 ? std::optional<Json>(Json(recent)) : std::nullopt;
    const std::optional<Json> want_sal_at =
        x.salience_at.empty() ? std::nullopt : std::optional<Json>(Json(x.salience_at));

    // Keys of the entry's own line keep their place; the others always go last, in this
    // order, so folding in steps gives the very entry that one whole fold gives.
    s->overlaid = true;
    auto place = [&](const char* key, bool in_line, const std::optional<Json>& want) {
      if (in_line && want) {
        change(s, key, *want);
        return;
      }
      change(s, key, std::nullopt);
      if (want) change(s, key, *want);
    };
    place("use_count", s->line_use_count, want_count);
    place("last_used", s->line_last_used, want_last);
    place("_uses_recent", false, want_recent);
    place("_salience_at", false, want_sal_at);
  }

  const std::string path_;
  const std::string uses_path_;

  std::mutex refresh_mu_;  // serialises refreshes of this log; held across their reads
  // Guarded by refresh_mu_:
  bool published_ever_ = false;
  bool full_ = false;  // the refresh under way reads the entry log whole
  FileCursor log_cur_, uses_cur_;
  std::vector<Slot> slots_;
  KeyIndex index_;  // id -> its slot, reading the ids of the slots' lines
  std::unordered_map<std::string, UseTally> log_uses_;   // "use" lines of the entry log
  std::unordered_map<std::string, UseTally> file_uses_;  // the uses log
  std::unordered_set<size_t> dirty_slots_;
  std::vector<size_t> edited_;       // slots this refresh changes
  std::vector<size_t> known_slots_;  // slots whose known members this refresh holds
  std::unordered_set<std::string> dirty_ids_;

  std::mutex pub_mu_;
  // Guarded by pub_mu_:
  Entries published_;
  Ident pub_log_, pub_uses_;
};

constexpr size_t kMaxMemos = 256;

std::mutex registry_mu;
// Guarded by registry_mu:
std::unordered_map<std::string, std::shared_ptr<LogMemo>>* registry() {
  static auto* r = new std::unordered_map<std::string, std::shared_ptr<LogMemo>>();
  return r;
}

std::shared_ptr<LogMemo> memo_for(const std::string& path) {
  std::lock_guard<std::mutex> l(registry_mu);
  auto* r = registry();
  auto it = r->find(path);
  if (it != r->end()) return it->second;
  if (r->size() >= kMaxMemos) r->clear();  // holders keep theirs alive; it is only a cache
  auto m = std::make_shared<LogMemo>(path);
  r->emplace(path, m);
  return m;
}

}  // namespace

Entries load_entries(const std::string& path) { return memo_for(path)->load(); }

std::unordered_map<std::string, detail::Marks> detail::record_marks(const std::string& path) {
  return memo_for(path)->record_marks();
}

int64_t detail::uses_at(const std::string& path, const std::string& id, const std::string& at) {
  const double when = epoch_or_nan(at);
  return std::isnan(when) ? 0 : memo_for(path)->uses_at(id, when);
}

void clear_memo() {
  std::lock_guard<std::mutex> l(registry_mu);
  registry()->clear();
}

}  // namespace ostrel::entrylog
