// Typed rows of a parsed ledger, memoised per parse.
#include "ledger/queries_rows.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kRowsMemoCap = 8;
constexpr size_t kAncestorsKept = 8;

static_assert(sizeof(RecordRow) <= 192, "rows are many: keep them small");

RecordRow::Kind kind_of(std::string_view ev) {
  if (ev == "file_edit") return RecordRow::Kind::kFileEdit;
  if (ev == "file_create") return RecordRow::Kind::kFileCreate;
  if (ev == "test_run") return RecordRow::Kind::kTestRun;
  if (ev == "command") return RecordRow::Kind::kCommand;
  return RecordRow::Kind::kOther;
}

// Appends text::lower(s) to *arena and returns its (offset, length) there.
std::pair<size_t, size_t> append_lower(std::string_view s, std::string* arena) {
  const size_t at = arena->size();
  bool ascii = true;
  for (unsigned char c : s) ascii &= c < 0x80;
  if (!ascii) {
    arena->append(text::lower(s));
  } else {
    for (char c : s) arena->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return {at, arena->size() - at};
}

// The row of one record; texts that are not views into it go to *store, lower-cased
// texts to store->lowered at the offsets given in *lowered.
RecordRow make_row(const Record* rec, RowChunk* store, std::string* scratch,
                   std::array<std::pair<size_t, size_t>, 3>* lowered) {
  auto text = [store, scratch](const Record::Field& f) {
    if (f.is_text()) return RowText(f.text);
    std::string_view t = text_of(f.json, scratch);
    if (!t.empty() && t.data() == scratch->data()) t = store->owned.emplace_back(*scratch);
    return RowText(t);
  };
  Record::Fields f;
  rec->fields(&f);
  const Record::Field& ev = f[Record::kEv];
  const Record::Field& at = f[Record::kAt];
  RecordRow r;
  r.rec = rec;
  r.ev = text(ev);
  r.tool = text(f[Record::kTool]);
  r.path = text(f[Record::kPath]);
  r.cmd = text(f[Record::kCmd]);
  r.at = text(at);
  r.symbol = text(f[Record::kSymbol]);
  r.new_ = text(f[Record::kNew]);
  r.old = text(f[Record::kOld]);
  r.result = text(f[Record::kResult]);
  r.obs = text(f[Record::kObs]);
  r.ok = f[Record::kOk].json;
  r.step = f[Record::kStep].json;
  if (std::optional<int64_t> s = r.step ? json_int(*r.step) : std::nullopt) {
    r.step_key = *s;
    r.step_int = true;
  }
  auto is_string = [](const Record::Field& f) {
    return f.is_text() || (f.json && f.json->is_string());
  };
  r.ev_string = is_string(ev);
  r.at_string = is_string(at);
  // Only a string "ev" names a kind the views compare with.
  r.kind = r.ev_string ? kind_of(r.ev) : RecordRow::Kind::kOther;
  *lowered = {append_lower(r.path, &store->lowered), append_lower(r.cmd, &store->lowered),
              append_lower(r.symbol, &store->lowered)};
  return r;
}

// prev: an earlier table of the same ledger, or null.
std::shared_ptr<const RecordTable> build(std::shared_ptr<const LedgerView> view,
                                         const std::shared_ptr<const RecordTable>& prev) {
  static std::atomic<uint64_t> serials{0};
  auto table = std::make_shared<RecordTable>();
  table->serial = ++serials;
  const Json* n = view->coverage ? json::find(*view->coverage, "n") : nullptr;
  if (n && json::truthy(*n)) {
    const std::vector<const Record*>& all = view->all;
    const std::vector<const Record*>& durable = view->durable;  // a subsequence of all
    // Records are shared between parses of a grown ledger; while prev lives its records
    // do, so equal pointers are the same records. A row is shared when its record stands
    // at the same place and its durability is unchanged (a new edit can undo an old one).
    // The head that both parses share is found over the record lists alone.
    size_t same_records = 0, same_rows = 0, d = 0;
    if (prev && prev->all.size() == prev->view->all.size()) {
      const std::vector<const Record*>& before = prev->view->all;
      const std::vector<const Record*>& before_durable = prev->view->durable;
      const size_t common = std::min(before.size(), all.size());
      same_records = static_cast<size_t>(
          std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(common),
                        all.begin())
              .first -
          before.begin());
      size_t pd = 0;
      while (same_rows < same_records) {
        const Record* rec = all[same_rows];
        const bool was = pd < before_durable.size() && before_durable[pd] == rec;
        const bool is = d < durable.size() && durable[d] == rec;
        if (was != is) break;
        pd += was;
        d += is;
        ++same_rows;
      }
    }
    table->all.assign(all.size(), nullptr);
    std::copy_n(prev ? prev->all.begin() : table->all.begin(), same_rows, table->all.begin());
    struct Fresh {
      size_t at;
      bool durable;
    };
    std::vector<Fresh> fresh;
    // Past the shared head a record replaced in place leaves the rows after it as they were.
    const size_t shared = prev ? std::min(prev->all.size(), all.size()) : 0;
    for (size_t i = same_rows; i < all.size(); ++i) {
      const bool is_durable = d < durable.size() && durable[d] == all[i];
      d += is_durable;
      const RecordRow* old = i < shared ? prev->all[i] : nullptr;
      if (old && old->rec == all[i] && old->durable == is_durable) {
        table->all[i] = old;
      } else {
        fresh.push_back({i, is_durable});
      }
    }
    if (prev) {
      table->ancestors.push_back({prev->serial, prev->all.size(), same_records, same_rows});
      for (const RecordTable::Ancestor& a : prev->ancestors) {
        if (table->ancestors.size() >= kAncestorsKept) break;
        table->ancestors.push_back({a.serial, a.size, std::min(a.same_records, same_records),
                                    std::min(a.same_rows, same_rows)});
      }
    }
    auto chunk = std::make_shared<RowChunk>();
    // Rows are referred to by address: the vector must never grow past this.
    chunk->rows.reserve(fresh.size());
    std::string scratch;
    std::vector<std::array<std::pair<size_t, size_t>, 3>> lowered;
    std::vector<RecordRow*> lowered_rows;
    bool copies = false;  // rows copied from prev view its chunks' texts
    for (const Fresh& f : fresh) {
      const RecordRow* old = f.at < shared ? prev->all[f.at] : nullptr;
      if (old && old->rec == all[f.at]) {
        chunk->rows.push_back(*old);
        copies = true;
      } else {
        chunk->rows.push_back(make_row(all[f.at], chunk.get(), &scratch, &lowered.emplace_back()));
        lowered_rows.push_back(&chunk->rows.back());
      }
      chunk->rows.back().durable = f.durable;
      table->all[f.at] = &chunk->rows.back();
    }
    // Views into the arena only once it stops growing; it lives as long as the rows.
    // Side by side, the lowered texts of a filter's scan share cache lines.
    chunk->lowered.shrink_to_fit();
    const std::string_view arena = chunk->lowered;
    for (size_t k = 0; k < lowered_rows.size(); ++k) {
      RecordRow& r = *lowered_rows[k];
      r.lpath = RowText(arena.substr(lowered[k][0].first, lowered[k][0].second));
      r.lcmd = RowText(arena.substr(lowered[k][1].first, lowered[k][1].second));
      r.lsymbol = RowText(arena.substr(lowered[k][2].first, lowered[k][2].second));
    }
    const bool shares = fresh.size() < all.size() || copies;
    table->chunks = chain_push<std::shared_ptr<const RowChunk>>(shares ? prev->chunks : nullptr,
                                                                std::move(chunk));
  }
  table->view = std::move(view);
  return table;
}

struct RowsMemo {
  std::mutex mu;
  std::mutex build_mu;  // taken before mu, never while holding it
  // Guarded by mu.
  std::vector<std::shared_ptr<const RecordTable>> entries;
};

RowsMemo& rows_memo() {
  static RowsMemo m;
  return m;
}

}  // namespace

std::string step_text(const RecordRow& r) {
  return r.step ? json::py_str(*r.step) : std::string("None");
}

bool RecordRow::ok_true() const { return ok && ok->is_boolean() && ok->get<bool>(); }
bool RecordRow::ok_false() const { return ok && ok->is_boolean() && !ok->get<bool>(); }

std::shared_ptr<const RecordTable> record_table(std::string_view mem_dir) {
  return record_table(parsed_ledger(ledger_path(mem_dir)));
}

std::shared_ptr<const RecordTable> record_table(std::shared_ptr<const LedgerView> view) {
  RowsMemo& memo = rows_memo();
  // The table of view, else the largest earlier table whose first record opens this
  // parse too (*prev). REQUIRES: memo.mu held.
  auto find = [&memo, &view](std::shared_ptr<const RecordTable>* prev) {
    for (const auto& rows : memo.entries) {
      if (rows->view == view) return rows;
      if (!rows->all.empty() && !view->all.empty() && rows->all.front()->rec == view->all.front() &&
          (!*prev || rows->all.size() > (*prev)->all.size()))
        *prev = rows;
    }
    return std::shared_ptr<const RecordTable>();
  };
  std::shared_ptr<const RecordTable> prev;
  {
    std::lock_guard<std::mutex> lock(memo.mu);
    if (auto rows = find(&prev)) return rows;
  }
  // One builder at a time: a caller that waited usually finds the table it needs.
  std::lock_guard<std::mutex> building(memo.build_mu);
  {
    std::lock_guard<std::mutex> lock(memo.mu);
    prev.reset();
    if (auto rows = find(&prev)) return rows;
  }
  std::shared_ptr<const RecordTable> rows = build(view, prev);
  prev.reset();
  std::lock_guard<std::mutex> lock(memo.mu);
  // Rows of a parse that nobody else holds any more (the ledger changed) are dropped.
  std::erase_if(memo.entries, [](const auto& e) { return e->view.use_count() <= 1; });
  if (memo.entries.size() >= kRowsMemoCap) memo.entries.erase(memo.entries.begin());
  memo.entries.push_back(rows);
  return rows;
}

bool table_is_current(const RecordTable& table) {
  RowsMemo& memo = rows_memo();
  std::lock_guard<std::mutex> lock(memo.mu);
  for (const auto& rows : memo.entries)
    if (rows.get() == &table) return true;
  return false;
}

std::string table_text(const std::shared_ptr<const RecordTable>& table, const std::string& key,
                       const std::function<std::string()>& make) {
  struct Slot {
    std::weak_ptr<const RecordTable> table;
    std::string key;
    std::shared_ptr<const std::string> text;
  };
  static std::mutex mu;
  // Guarded by mu.
  static std::vector<Slot> memo;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const Slot& s : memo)
      if (s.key == key && s.table.lock() == table) return *s.text;
  }
  auto text = std::make_shared<const std::string>(make());
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(memo, [](const Slot& s) { return s.table.expired(); });
  if (memo.size() >= 32) memo.erase(memo.begin());
  memo.push_back(Slot{table, key, text});
  return *text;
}

std::string count_key(std::optional<int64_t> n) { return n ? std::to_string(*n) : "-"; }

std::vector<const RecordRow*> record_rows(const RecordTable& rows, bool drop_scaffold) {
  std::vector<const RecordRow*> out;
  out.reserve(rows.all.size());
  for (const RecordRow* r : rows.all)
    if (!drop_scaffold || r->durable) out.push_back(r);
  if (out.size() > kWholeRecordLimit) out.erase(out.begin(), out.end() - kWholeRecordLimit);
  return out;
}

}  // namespace ostrel::eventbook
