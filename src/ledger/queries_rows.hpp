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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "ledger/chain.hpp"
#include "ledger/eventbook.hpp"

namespace ostrel::eventbook {

struct RecordRow {
  enum class Kind : uint8_t { kOther, kFileEdit, kFileCreate, kTestRun, kCommand };
  const Json* rec = nullptr;
  // Field texts as field_text gives them ("" when not set); views into the record or
  // into the snapshot's own copies.
  std::string_view ev, tool, path, cmd, at, symbol, new_, old, result, obs;
  // path, cmd and symbol lower-cased (text::lower), side by side in the table's arena.
  std::string_view lpath, lcmd, lsymbol;
  const Json* ok = nullptr;    // null when absent
  const Json* step = nullptr;  // null when absent
  int64_t step_key = 0;        // the integer step, else 0
  bool step_int = false;
  bool durable = false;    // also in the durable events
  bool ev_string = false;  // "ev" holds a string (ev is that string)
  bool at_string = false;  // "at" holds a string (at is that string)
  Kind kind = Kind::kOther;

  bool is_change() const { return kind == Kind::kFileEdit || kind == Kind::kFileCreate; }
  bool is_run() const { return kind == Kind::kTestRun || kind == Kind::kCommand; }
  bool ok_true() const;
  bool ok_false() const;
};

// Rows built together, and the texts they view that are not strings inside the records.
// Never changed once built: rows are referred to by address from every later table.
struct RowChunk {
  std::vector<RecordRow> rows;
  std::deque<std::string> owned;
  std::string lowered;  // arena of the lower-cased texts
};

struct RecordTable {
  std::vector<const RecordRow*> all;  // in the order of LedgerView::all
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

// The text of a view that reads nothing but the rows (no question), computed once per
// table and key (the view's name and arguments) while the table lives. Thread safe.
std::string table_text(const std::shared_ptr<const RecordTable>& table, const std::string& key,
                       const std::function<std::string()>& make);
// The key text of an optional count.
std::string count_key(std::optional<int64_t> n);

// The rows whole_record(mem_dir, drop_scaffold) would return, in order: durable rows only
// when drop_scaffold, and at most the last 1,000,000 of them.
std::vector<const RecordRow*> record_rows(const RecordTable& rows, bool drop_scaffold);

}  // namespace ostrel::eventbook
