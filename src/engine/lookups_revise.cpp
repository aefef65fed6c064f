// Revise: a current entry replaced by a new version.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "changes/moorings.hpp"
#include "core/text.hpp"
#include "engine/lookups.hpp"
#include "engine/lookups_internal.hpp"
#include "engine/memory_engine.hpp"
#include "prompts/wording.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::lookups {

using detail::error_reply;

namespace {

// The new text with the reason joined: "Use the lockfile — because CI breaks otherwise".
std::string with_reason(std::string_view text, const Json& why) {
  if (!json::truthy(why)) return std::string(text);
  std::string out(text::rstrip(text, ". "));
  out += " \u2014 because ";
  out += text::rstrip(text::strip(json::py_str(why)), ".");
  return out;
}

// The given value, or the old entry's when none is given, as trimmed text cut to limit
// code points; "" means the field is left out.
std::string carried(const Json& given, const Json& old, const char* key, size_t limit) {
  Json value = given;
  if (value.is_null()) {
    const Json* prev = json::find(old, key);
    value = prev != nullptr && json::truthy(*prev) ? *prev : Json("");
  }
  return std::string(text::cp_head(text::strip(json::py_str(value)), limit));
}

Json new_provenance(const Json& old, const std::string& ws) {
  const Json* prev = json::find(old, "provenance");
  const Json* channel =
      prev != nullptr && prev->is_object() ? json::find(*prev, "channel") : nullptr;
  Json prov = Json::object();
  prov["source"] = "agent-tool";
  prov["domain"] = wording::capture_domain();
  if (channel != nullptr && json::truthy(*channel)) {
    prov["channel"] = *channel;
  } else if (!ws.empty()) {
    prov["channel"] = ws;
  }
  return prov;
}

Json successor_of(const Json& old, const std::string& rid, const std::string& text,
                  const Json& detail, const Json& command, const std::string& ws) {
  entrylog::NewEntryOptions opts;
  const Json* tags = json::find(old, "tags");
  opts.tags = tags != nullptr && tags->is_array() ? *tags : Json::array();
  opts.salience = std::max(detail::salience_of(old, 0.6), 0.6);
  opts.pinned = entrylog::is_pinned(old);
  opts.provenance = new_provenance(old, ws);
  opts.supersedes = rid;
  const Json* type = json::find(old, "type");
  Json e = entrylog::new_entry(text, type != nullptr ? json::py_str(*type) : "semantic", opts);

  if (json::get_str(old, "polarity") == "avoid") e["polarity"] = "avoid";
  if (const Json* subject = json::find(old, "subject"); subject && json::truthy(*subject)) {
    e["subject"] = *subject;
  }
  if (std::string d = carried(detail, old, "detail", 240); !d.empty()) e["detail"] = d;
  if (std::string c = carried(command, old, "command", 200); !c.empty()) e["command"] = c;
  return e;
}

}  // namespace

Json revise(MemoryEngine& engine, const std::string& ws, const std::string& root,
            const std::string& entry_id, const std::string& text, const Json& detail,
            const Json& command, const Json& why) {
  const std::optional<std::string> rid = engine.ops().resolve_id(ws, root, entry_id);
  if (!rid || rid->empty()) return error_reply("unknown id");
  const std::optional<std::string> dir = engine.ops().find_dir(ws, root, *rid);
  if (!dir || dir->empty()) return error_reply("unknown id (not current)");
  const std::string jp = entrylog::jsonl_path(*dir);

  // From the currency check to the last append, so that two revisions of one entry
  // cannot both pass the check.
  std::lock_guard lock(engine.dir_lock(*dir));
  entrylog::EntryPtr old;
  const entrylog::Entries live = entrylog::current_entries(entrylog::load_entries(jp));
  for (const entrylog::EntryPtr& e : *live) {
    if (e->id() == *rid) {
      old = e;
      break;
    }
  }
  if (!old) return error_reply("not current \u2014 revise the latest version (see get)");
  const std::string_view trimmed = text::strip(text);
  if (trimmed.empty()) return error_reply("empty text");

  Json entry = successor_of(old->json(), *rid, with_reason(trimmed, why), detail, command, ws);
  moorings::anchor_files(entry, *dir);
  const std::string new_id = entry["id"].get<std::string>();

  // The new entry goes first: its "supersedes" retires the old one, so a failed append
  // leaves the old entry current and nothing half-done.
  try {
    if (!entrylog::append_entry(jp, entry)) return error_reply("revision not stored");
  } catch (const std::system_error& e) {
    return error_reply(std::string("revision not stored: ") + e.what());
  }
  try {
    entrylog::append_invalidation(jp, *rid, "revise:" + new_id);
  } catch (const std::system_error&) {
    // The stored successor already retires the old entry; the record only names why.
  }
  if (entrylog::is_pinned(entry)) entrylog::append_pin(jp, new_id, true);
  engine.retriever().drop_dir_matrix(*dir);

  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = new_id;
  reply["superseded"] = *rid;
  return reply;
}

}  // namespace ostrel::lookups
