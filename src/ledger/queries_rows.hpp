// A typed copy of the fields the whole-record views read, built once per parsed ledger
// and shared: a pass over it touches one small row per event instead of each record's
// member list. Derived from the immutable LedgerView only, so it is never stale: a new
// parse gets a new table, which shares the rows of the records that stand at the same
// place with the same durability in the previous parse of the same ledger.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "ledger/chain.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

// A text a row views: a string_view in 12 bytes instead of 16, as a row holds 13 of them.
// Every text a row views is shorter than 4 GiB (record texts are held with 32-bit sizes).
class RowText {
 public:
  RowText() = default;
  explicit RowText(std::string_view s) : data_(s.data()), size_(static_cast<uint32_t>(s.size())) {}
  operator std::string_view() const { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const char* data() const { return data_; }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  friend bool operator==(RowText a, std::string_view b) { return a.view() == b; }
  friend bool operator==(RowText a, RowText b) { return a.view() == b.view(); }
  friend auto operator<=>(RowText a, std::string_view b) { return a.view() <=> b; }
  friend auto operator<=>(RowText a, RowText b) { return a.view() <=> b.view(); }

 private:
  const char* data_ = nullptr;
  uint32_t size_ = 0;
} __attribute__((packed));

struct RecordRow {
  enum class Kind : uint8_t { kOther, kFileEdit, kFileCreate, kTestRun, kCommand };
  const Record* rec = nullptr;
  // Field texts as field_text gives them ("" when not set); views into the record or
  // into the snapshot's own copies.
  RowText ev, tool, path, cmd, at, symbol, new_, old, result, obs;
  // path, cmd and symbol lower-cased (text::lower), side by side in the table's arena.
  RowText lpath, lcmd, lsymbol;
  // Flags in the room the texts leave before the next pointer (a row stays 192 bytes).
  bool step_int : 1 = false;
  bool durable : 1 = false;    // also in the durable events
  bool ev_string : 1 = false;  // "ev" holds a string (ev is that string)
  bool at_string : 1 = false;  // "at" holds a string (at is that string)
  Kind kind = Kind::kOther;
  const Json* ok = nullptr;    // null when absent
  const Json* step = nullptr;  // null when absent
  int64_t step_key = 0;        // the integer step, else 0

  bool is_change() const { return kind == Kind::kFileEdit || kind == Kind::kFileCreate; }
  bool is_run() const { return kind == Kind::kTestRun || kind == Kind::kCommand; }
  bool ok_true() const;
  bool ok_false() const;
};

// step_text of the row's record.
std::string step_text(const RecordRow& r);

// Rows built together, and the texts they view that are not strings inside the records.
// Never changed once built: rows are referred to by address from every later table.
struct RowChunk {
  std::vector<RecordRow> rows;
  std::deque<std::string> owned;
  std::string lowered;  // arena of the lower-cased texts
};

struct RecordTable {
  // An earlier table of the same ledger and how much of it this one keeps.
  struct Ancestor {
    uint64_t serial = 0;
    size_t size = 0;          // its rows
    size_t same_records = 0;  // leading rows whose records are also this table's
    size_t same_rows = 0;     // ... with the same durability as well
  };
  std::vector<const RecordRow*> all;  // in the order of LedgerView::all
  uint64_t serial = 0;                // unique in the process, never reused
  std::vector<Ancestor> ancestors;    // the nearest first; a few only
  // Every chunk a row points into. The table of a grown ledger shares the rows of the
  // previous table that stand unchanged and adds one chunk for the rest.
  std::shared_ptr<const Chain<std::shared_ptr<const RowChunk>>> chunks;
  std::shared_ptr<const LedgerView> view;  // keeps the records alive
};

// The rows of <mem_dir>'s parsed ledger (no rows when the ledger is missing or empty).
// Memoised per parse; safe for concurrent use.
std::shared_ptr<const RecordTable> record_table(std::string_view mem_dir);
// The rows of a parse already in hand.
std::shared_ptr<const RecordTable> record_table(std::shared_ptr<const LedgerView> view);

// query's events as the rows of their records: for a caller that reads only fields the
// rows hold, which then makes no JSON tree of any record.
struct RowQueryResult {
  std::vector<const RecordRow*> rows;        // time order
  Json coverage;                             // as query gives it
  std::shared_ptr<const RecordTable> table;  // owns the rows; null when there are none
};
RowQueryResult query_rows(std::string_view mem_dir, const QueryArgs& args = {});

// Which leading rows a derived state reads: their records only, or their durability too.
enum class Reads { kRecords, kRows };

// State derived from a table that a grown table extends from its new rows instead of
// rebuilding: State holds `std::shared_ptr<const RecordTable> table`. get() returns the
// state of table, built by build(table, base, grows): base is the state of an ancestor
// of table or null; grows tells that all its rows (as reads says) stand unchanged at the
// head of table, so only rows from base->table->all.size() on are new. One build at a
// time per memo; a caller that waited usually finds the state it needs. Safe for
// concurrent use.
template <class State>
class GrowingMemo {
 public:
  using Build = std::function<std::shared_ptr<const State>(
      const std::shared_ptr<const RecordTable>&, const State* base, bool grows)>;
  explicit GrowingMemo(Reads reads) : reads_(reads) {}
  std::shared_ptr<const State> get(const std::shared_ptr<const RecordTable>& table,
                                   const Build& build);

 private:
  // The state of table, else in *base the state of an ancestor: one that grows into
  // table (*grows) with the most rows, else the nearest. REQUIRES: mu_ held.
  std::shared_ptr<const State> find(const RecordTable& table, std::shared_ptr<const State>* base,
                                    bool* grows) const;

  const Reads reads_;
  std::mutex build_mu_;  // taken before mu_, never while holding it
  std::mutex mu_;
  // Guarded by mu_; the most recently built last.
  std::vector<std::shared_ptr<const State>> states_;
};

// Whether the rows memo still holds table (it drops the tables of outdated parses).
bool table_is_current(const RecordTable& table);

template <class State>
std::shared_ptr<const State> GrowingMemo<State>::find(const RecordTable& table,
                                                      std::shared_ptr<const State>* base,
                                                      bool* grows) const {
  size_t nearest = table.ancestors.size();
  *grows = false;
  for (const auto& s : states_) {
    if (s->table.get() == &table) return s;
    for (size_t i = 0; i < table.ancestors.size(); ++i) {
      const RecordTable::Ancestor& a = table.ancestors[i];
      if (a.serial != s->table->serial) continue;
      const bool whole = (reads_ == Reads::kRecords ? a.same_records : a.same_rows) == a.size;
      const size_t have = *base ? (*base)->table->all.size() : 0;
      if ((whole && (!*grows || a.size > have)) || (!whole && !*grows && i < nearest)) {
        *base = s;
        *grows = whole;
        nearest = i;
      }
    }
  }
  return nullptr;
}

template <class State>
std::shared_ptr<const State> GrowingMemo<State>::get(
    const std::shared_ptr<const RecordTable>& table, const Build& build) {
  std::shared_ptr<const State> base;
  bool grows = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto s = find(*table, &base, &grows)) return s;
  }
  std::lock_guard<std::mutex> building(build_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    base.reset();
    if (auto s = find(*table, &base, &grows)) return s;
  }
  std::shared_ptr<const State> built = build(table, base.get(), grows);
  base.reset();
  std::lock_guard<std::mutex> lock(mu_);
  // States of ancestors are outgrown, those of dropped tables belong to outdated parses.
  std::erase_if(states_, [&table](const auto& s) {
    for (const RecordTable::Ancestor& a : table->ancestors)
      if (a.serial == s->table->serial) return true;
    return !table_is_current(*s->table);
  });
  if (states_.size() >= 8) states_.erase(states_.begin());
  states_.push_back(built);
  return built;
}

// The text of a view that reads nothing but the rows (no question), computed once per
// table and key (the view's name and arguments) while the table lives. Thread safe.
std::string table_text(const std::shared_ptr<const RecordTable>& table, const std::string& key,
                       const std::function<std::string()>& make);
// The key text of an optional count.
std::string count_key(std::optional<int64_t> n);

// flips(mem_dir, nullptr, limit) over the ledger state of table.
struct FlipsResult;
FlipsResult whole_record_flips(const std::shared_ptr<const RecordTable>& table, int64_t limit);

// durable_changes(mem_dir, body_chars, cap) over the ledger state of table.
std::string net_changes(const std::shared_ptr<const RecordTable>& table,
                        std::optional<int64_t> body_chars, int64_t cap);

// The file changes of the whole record (scaffold included) and what the story digest
// reads besides, kept per table and grown with it.
struct ChangeHistory {
  static constexpr size_t kTurnsKept = 6;
  std::shared_ptr<const RecordTable> table;
  // Changes with integer steps, by step (record order among equal steps).
  std::vector<std::pair<int64_t, const RecordRow*>> edits;
  std::vector<const RecordRow*> turns;  // the first kTurnsKept reasoning turns with a result
  const RecordRow* last_test = nullptr;
  // Per path of a change with an integer step: the highest such step.
  std::unordered_map<std::string_view, int64_t> last_step;
};
std::shared_ptr<const ChangeHistory> change_history(
    const std::shared_ptr<const RecordTable>& table);

// The whole record as the views read it, in order: durable rows only when
// drop_scaffold, and at most the last kWholeRecordLimit of them.
inline constexpr size_t kWholeRecordLimit = 1000000;
std::vector<const RecordRow*> record_rows(const RecordTable& rows, bool drop_scaffold);

}  // namespace ostrel::eventbook
