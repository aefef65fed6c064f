// The session coverage ledger, sessions.jsonl.
#include <cstddef>
#include <string>
#include <system_error>
#include <unordered_map>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "scoring/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {

std::string sessions_ledger_path(const std::string& mem_dir) {
  return pathx::join(mem_dir, "sessions.jsonl");
}

Json read_sessions_ledger(const std::string& mem_dir) {
  Json out = Json::object();
  fsx::LineChunk chunk;
  try {
    chunk = fsx::read_lines(sessions_ledger_path(mem_dir));
  } catch (const std::system_error&) {
    return out;
  }
  // A complete record that lacks only its line end is still a record.
  if (!chunk.fragment.empty()) chunk.lines.push_back(std::move(chunk.fragment));

  // A later line replaces its session's record whole, keeping the session's place.
  Json::object_t& sessions = out.get_ref<Json::object_t&>();
  std::unordered_map<std::string, size_t> slot;
  for (const std::string& line : chunk.lines) {
    std::optional<Json> rec = text::is_valid_utf8(line) ? json::loads(line)
                                                        : json::loads(text::decode_lossy(line));
    if (!rec || !rec->is_object()) continue;
    const Json* sid = json::find(*rec, "session");
    if (sid == nullptr || !sid->is_string() || sid->get_ref<const std::string&>().empty()) continue;
    std::string key = sid->get_ref<const std::string&>();
    auto [it, fresh] = slot.try_emplace(key, sessions.size());
    if (fresh) {
      // Unique by construction: the linear key search of the object's own insert is not needed.
      sessions.emplace_back(std::move(key), std::move(*rec));
    } else {
      (sessions.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(*rec);
    }
  }
  return out;
}

void ledger_append(const std::string& mem_dir, const Json& rec) {
  try {
    fsx::make_dirs(mem_dir);
    entrylog::append_raw(sessions_ledger_path(mem_dir), rec);
  } catch (const std::system_error&) {
    // The record is lost; the next backfill run extracts that stretch again.
  }
}

}  // namespace ostrel::catchup
