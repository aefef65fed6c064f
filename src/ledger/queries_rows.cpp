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

std::shared_ptr<const RecordTable> build(std::shared_ptr<const LedgerView> view) {
  auto rows = std::make_shared<RecordTable>();
  const Json* n = view->coverage ? json::find(*view->coverage, "n") : nullptr;
  if (n && json::truthy(*n)) {
    rows->all.reserve(view->all.size());
    std::string scratch;
    // A text that is not a view into the record is kept by the rows.
    auto text = [&rows, &scratch](const Json* v) {
      std::string_view t = text_of(v, &scratch);
      if (!t.empty() && t.data() == scratch.data()) t = rows->owned.emplace_back(scratch);
      return t;
    };
    // Offsets into the arena, turned into views once it stops growing.
    std::vector<std::array<std::pair<size_t, size_t>, 3>> lowered;
    lowered.reserve(view->all.size());
    size_t d = 0;  // durable is a subsequence of all, in the same order
    const EventList& durable = view->durable;
    for (const Json* rec : view->all) {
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
      if (d < durable.size() && durable[d] == rec) {
        r.durable = true;
        ++d;
      }
      // Only a string "ev" names a kind the views compare with.
      r.ev_string = f.ev && f.ev->is_string();
      r.at_string = f.at && f.at->is_string();
      r.kind = r.ev_string ? kind_of(r.ev) : RecordRow::Kind::kOther;
      lowered.push_back({append_lower(r.path, &rows->lowered), append_lower(r.cmd, &rows->lowered),
                         append_lower(r.symbol, &rows->lowered)});
      rows->all.push_back(r);
    }
    const std::string_view arena = rows->lowered;
    for (size_t i = 0; i < rows->all.size(); ++i) {
      RecordRow& r = rows->all[i];
      r.lpath = arena.substr(lowered[i][0].first, lowered[i][0].second);
      r.lcmd = arena.substr(lowered[i][1].first, lowered[i][1].second);
      r.lsymbol = arena.substr(lowered[i][2].first, lowered[i][2].second);
    }
  }
  rows->view = std::move(view);
  return rows;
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
  std::shared_ptr<const LedgerView> view = parsed_ledger(ledger_path(mem_dir));
  RowsMemo& memo = rows_memo();
  {
    std::lock_guard<std::mutex> lock(memo.mu);
    for (const auto& rows : memo.entries)
      if (rows->view == view) return rows;
  }
  // Built outside the lock; two threads may both build, and either result is right.
  std::shared_ptr<const RecordTable> rows = build(view);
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
