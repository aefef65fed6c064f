/*
 * Rebuilds a file's past text and its edit list from ledger events. Each public overload taking
 * owned events first turns them into a pointer view, so one code path serves both forms.
 * file_edits keeps the edit events whose path matches exactly, optionally drops those after
 * at_iso, and stable-sorts them by "at". replay applies that sequence to produce a text, and
 * history summarises each edit. Nothing is cached, and every result that holds pointers points
 * into the caller's events.
 */
#include "changes/rewind.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::rewind {

namespace {

// An event whose "ev" is missing or not a string is never treated as an edit.
bool is_edit(const Json& e) {
  const Json* ev = json::find(e, "ev");
  if (ev == nullptr || !ev->is_string()) return false;
  const std::string& kind = ev->get_ref<const std::string&>();
  return kind == "file_edit" || kind == "file_create";
}

std::vector<const Json*> pointers(const std::vector<Json>& events) {
  std::vector<const Json*> out;
  out.reserve(events.size());
  for (const Json& e : events) out.push_back(&e);
  return out;
}

// Both take the time-ordered edits of one path.
std::optional<std::string> replay(const std::vector<const Json*>& edits, size_t max_edits) {
  // The limit is checked before any text is built, so an oversized history costs nothing and gives
  // nullopt just as an empty one does.
  if (edits.empty() || edits.size() > max_edits) return std::nullopt;
  std::optional<std::string> text;
  for (const Json* e : edits) {
    std::string old_text = eventbook::field_text(*e, "old");
    std::string new_text = eventbook::field_text(*e, "new");
    // A whole-text reset happens on the first edit, on an edit with empty old text, and on any
    // later file_create, which discards everything rebuilt before it.
    if (!text || old_text.empty() || json::get_str(*e, "ev") == "file_create") {
      text = std::move(new_text);
      continue;
    }
    // Only the first occurrence is replaced: text "a a" with old "a" and new "b" becomes "b a".
    // When the old text is absent, the whole rebuild fails rather than returning a partial text.
    size_t pos = text->find(old_text);
    if (pos == std::string::npos) return std::nullopt;
    text->replace(pos, old_text.size(), new_text);
  }
  return text;
}

std::vector<Json> history(const std::vector<const Json*>& edits) {
  std::vector<Json> out;
  for (const Json* e : edits) {
    const Json* at = json::find(*e, "at");
    const Json* symbol = json::find(*e, "symbol");
    Json summary = Json::object();
    summary["at"] = at != nullptr ? *at : Json(nullptr);
    summary["symbol"] = symbol != nullptr ? *symbol : Json(nullptr);
    // Sizes are code points, not bytes, so "é" counts as 1.
    summary["added"] = text::cp_len(eventbook::field_text(*e, "new"));
    summary["removed"] = text::cp_len(eventbook::field_text(*e, "old"));
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace

std::vector<const Json*> file_edits(const std::vector<Json>& events, std::string_view path,
                                    std::string_view at_iso) {
  // The pointer view lets one implementation filter both kinds of input.
  return file_edits(pointers(events), path, at_iso);
}

std::vector<const Json*> file_edits(const std::vector<const Json*>& events, std::string_view path,
                                    std::string_view at_iso) {
  // The "at" text is copied out once per edit so the sort compares plain strings.
  struct Keyed {
    std::string at;
    const Json* ev;
  };
  std::vector<Keyed> kept;
  for (const Json* e : events) {
    if (!is_edit(*e)) continue;
    const Json* p = json::find(*e, "path");
    if (p == nullptr || !p->is_string() || p->get_ref<const std::string&>() != path) continue;
    std::string at = eventbook::field_text(*e, "at");
    // An edit without "at" reads as "", which is never greater than at_iso, so it is always kept
    // by the cut.
    if (!at_iso.empty() && at > at_iso) continue;
    kept.push_back({std::move(at), e});
  }
  // A stable sort keeps ledger order among edits with equal times, and edits with "" sort before
  // all timed ones.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Keyed& a, const Keyed& b) { return a.at < b.at; });
  std::vector<const Json*> out;
  out.reserve(kept.size());
  for (const Keyed& k : kept) out.push_back(k.ev);
  return out;
}

std::optional<std::string> reconstruct_file_state(const std::vector<Json>& events,
                                                  std::string_view path, std::string_view at_iso,
                                                  size_t max_edits) {
  return replay(file_edits(events, path, at_iso), max_edits);
}

std::optional<std::string> reconstruct_file_state(const std::vector<const Json*>& events,
                                                  std::string_view path, std::string_view at_iso,
                                                  size_t max_edits) {
  return replay(file_edits(events, path, at_iso), max_edits);
}

std::vector<Json> file_history(const std::vector<Json>& events, std::string_view path) {
  return history(file_edits(events, path));
}

std::vector<Json> file_history(const std::vector<const Json*>& events, std::string_view path) {
  return history(file_edits(events, path));
}

}  // namespace ostrel::rewind
