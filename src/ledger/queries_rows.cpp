// Typed rows of a parsed ledger, memoised per parse.
#include "ledger/queries_rows.hpp"

#include <array>
#include <mutex>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kRowsMemoCap = 8;
constexpr size_t kRecordLimit = 1000000;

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
RecordRow make_row(const Json* rec, RowStorage* store, std::string* scratch,
                   std::array<std::pair<size_t, size_t>, 3>* lowered) {
  auto text = [store, scratch](const Json* v) {
    std::string_view t = text_of(v, scratch);
    if (!t.empty() && t.data() == scratch->data()) t = store->owned.emplace_back(*scratch);
    return t;
  };
  const EventFields f = event_fields(*rec);
  RecordRow r;
  r.rec = rec;
  r.ev = text(f.ev);
  r.tool = text(f.tool);
  r.path = text(f.path);
  r.cmd = text(f.cmd);
  r.at = text(f.at);
  r.symbol = text(f.symbol);
  r.new_ = text(f.new_);
  r.old = text(f.old);
  r.result = text(f.result);
  r.obs = text(f.obs);
  r.ok = f.ok;
  r.step = f.step;
  if (std::optional<int64_t> s = f.step ? json_int(*f.step) : std::nullopt) {
    r.step_key = *s;
    r.step_int = true;
  }
  r.ev_string = f.ev && f.ev->is_string();
  r.at_string = f.at && f.at->is_string();
  // Only a string "ev" names a kind the views compare with.
  r.kind = r.ev_string ? kind_of(r.ev) : RecordRow::Kind::kOther;
  *lowered = {append_lower(r.path, &store->lowered), append_lower(r.cmd, &store->lowered),
              append_lower(r.symbol, &store->lowered)};
  return r;
}

// prev: an earlier table of the same ledger, or null.
std::shared_ptr<const RecordTable> build(std::shared_ptr<const LedgerView> view,
                                         const std::shared_ptr<const RecordTable>& prev) {
  auto table = std::make_shared<RecordTable>();
  const Json* n = view->coverage ? json::find(*view->coverage, "n") : nullptr;
  if (n && json::truthy(*n)) {
    const EventList& all = view->all;
    // Records are shared between parses of a grown ledger; while prev lives its records
    // do, so equal pointers are the same records.
    size_t reused = 0;
    if (prev && !prev->all.empty() && prev->all.size() <= all.size()) {
      bool prefix = true;
      for (size_t i = 0; i < prev->all.size() && prefix; ++i) prefix = prev->all[i].rec == all[i];
      if (prefix) {
        table->all = prev->all;
        table->storage = prev->storage;
        reused = prev->all.size();
      }
    }
    auto store = std::make_shared<RowStorage>();
    std::string scratch;
    std::vector<std::array<std::pair<size_t, size_t>, 3>> lowered(all.size() - reused);
    table->all.reserve(all.size());
    for (size_t i = reused; i < all.size(); ++i)
      table->all.push_back(make_row(all[i], store.get(), &scratch, &lowered[i - reused]));
    // Views into the arena only once it stops growing.
    const std::string_view arena = store->lowered;
    for (size_t i = reused; i < all.size(); ++i) {
      RecordRow& r = table->all[i];
      const auto& at = lowered[i - reused];
      r.lpath = arena.substr(at[0].first, at[0].second);
      r.lcmd = arena.substr(at[1].first, at[1].second);
      r.lsymbol = arena.substr(at[2].first, at[2].second);
    }
    table->storage.push_back(std::move(store));
    // Which events are durable can change anywhere when the ledger grows (a new edit can
    // undo an old one); durable is a subsequence of all, in the same order.
    const EventList& durable = view->durable;
    size_t d = 0;
    for (RecordRow& r : table->all) {
      r.durable = d < durable.size() && durable[d] == r.rec;
      d += r.durable;
    }
  }
  table->view = std::move(view);
  return table;
}

struct RowsMemo {
  std::mutex mu;
  // Guarded by mu.
  std::vector<std::shared_ptr<const RecordTable>> entries;
};

RowsMemo& rows_memo() {
  static RowsMemo m;
  return m;
}

}  // namespace

bool RecordRow::ok_true() const { return ok && ok->is_boolean() && ok->get<bool>(); }
bool RecordRow::ok_false() const { return ok && ok->is_boolean() && !ok->get<bool>(); }

std::shared_ptr<const RecordTable> record_table(std::string_view mem_dir) {
  return record_table(parsed_ledger(ledger_path(mem_dir)));
}

std::shared_ptr<const RecordTable> record_table(std::shared_ptr<const LedgerView> view) {
  RowsMemo& memo = rows_memo();
  std::shared_ptr<const RecordTable> prev;
  {
    std::lock_guard<std::mutex> lock(memo.mu);
    for (const auto& rows : memo.entries) {
      if (rows->view == view) return rows;
      // The largest earlier table whose first record opens this parse too.
      if (!rows->all.empty() && !view->all.empty() && rows->all.front().rec == view->all.front() &&
          (!prev || rows->all.size() > prev->all.size()))
        prev = rows;
    }
  }
  // Built outside the lock; two threads may both build, and either result is right.
  std::shared_ptr<const RecordTable> rows = build(view, prev);
  prev.reset();
  std::lock_guard<std::mutex> lock(memo.mu);
  // Rows of a parse that nobody else holds any more (the ledger changed) are dropped.
  std::erase_if(memo.entries, [](const auto& e) { return e->view.use_count() <= 1; });
  if (memo.entries.size() >= kRowsMemoCap) memo.entries.erase(memo.entries.begin());
  memo.entries.push_back(rows);
  return rows;
}

std::vector<const RecordRow*> record_rows(const RecordTable& rows, bool drop_scaffold) {
  std::vector<const RecordRow*> out;
  out.reserve(rows.all.size());
  for (const RecordRow& r : rows.all)
    if (!drop_scaffold || r.durable) out.push_back(&r);
  if (out.size() > kRecordLimit) out.erase(out.begin(), out.end() - kRecordLimit);
  return out;
}

}  // namespace ostrel::eventbook
