// Appending transcript events to ledger.jsonl.
#include <exception>
#include <system_error>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"

namespace ostrel::eventbook {

std::mutex LEDGER_WRITE_LOCK;

std::string ledger_path(std::string_view mem_dir) { return pathx::join(mem_dir, "ledger.jsonl"); }

KnownMap known_tids(const std::string& lpath) {
  KnownMap known;
  std::optional<std::string> data;
  try {
    auto ident = fsx::file_ident(lpath);
    if (!ident) return known;
    data = fsx::read_from(lpath, std::max<int64_t>(0, ident->size - LEDGER_TAIL_CAP));
  } catch (const std::system_error&) {
    return known;
  }
  if (!data) return known;
  if (!text::is_valid_utf8(*data)) *data = text::decode_lossy(*data);
  // The window's first line is usually the end of a longer one; it does not parse.
  for (std::string_view line : text::split_records(*data)) {
    std::optional<Json> rec = json::loads(line);
    if (!rec || !rec->is_object()) continue;
    const Json* tid = json::find(*rec, "tid");
    if (!tid || !json::truthy(*tid)) continue;
    const Json* ok = json::find(*rec, "ok");
    std::optional<bool> outcome;
    if (ok && !ok->is_null()) outcome = json::truthy(*ok);
    known.insert_or_assign(tid->is_string() ? tid->get<std::string>() : json::py_str(*tid),
                           outcome);
  }
  return known;
}

int64_t ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill,
                   KnownMap* known, ParseCarry* carry) {
  try {
    return ingest_raw_or_throw(mem_dir, raw_text, backfill, known, carry);
  } catch (const std::system_error& e) {
    // A store reached through a link is refused outright, so the caller can say so.
    if (e.code() == std::errc::too_many_symbolic_link_levels) throw;
    return 0;
  } catch (...) {
    // A failed append loses this batch only; the caller goes on without it.
    return 0;
  }
}

int64_t ingest_raw_or_throw(const std::string& mem_dir, std::string_view raw_text, bool backfill,
                            KnownMap* known, ParseCarry* carry) {
  std::optional<std::string> root = root_for_mem_dir(mem_dir);
  std::vector<Json> events = parse_events(raw_text, backfill, root.value_or(""), carry);
  if (events.empty()) return 0;
  const std::string lpath = ledger_path(mem_dir);
  KnownMap own;
  const KnownMap& base = known ? *known : (own = known_tids(lpath));
  fsx::make_dirs(mem_dir);

  // Decisions of this call, applied to the caller's map only once the lines are out.
  KnownMap decided;
  std::string batch;
  int64_t lines = 0;
  for (const Json& ev : events) {
    const std::string& tid = ev["tid"].get_ref<const std::string&>();
    const Json& okv = ev["ok"];
    std::optional<bool> ok;
    if (okv.is_boolean()) ok = okv.get<bool>();
    const std::optional<bool>* seen = nullptr;
    if (auto it = decided.find(tid); it != decided.end()) {
      seen = &it->second;
    } else if (auto jt = base.find(tid); jt != base.end()) {
      seen = &jt->second;
    }
    if (seen && (seen->has_value() || !ok.has_value())) continue;
    json::dump_to(&batch, ev);
    batch.push_back('\n');
    decided.insert_or_assign(tid, ok);
    ++lines;
  }
  if (lines == 0) return 0;
  {
    std::lock_guard<std::mutex> lock(LEDGER_WRITE_LOCK);
    fsx::append_lines(lpath, batch);
  }
  if (known) {
    for (auto& [tid, ok] : decided) known->insert_or_assign(tid, ok);
  }
  return lines;
}

}  // namespace ostrel::eventbook
