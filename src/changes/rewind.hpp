// A file's past text rebuilt from the edit deltas of the event ledger, and the list of
// its edits. Pure functions over LedgerEvent records handed in by the caller: no file
// is read and no state is kept. Safe for concurrent use on unchanging input.
//
// An edit is an event whose "ev" is "file_edit" or "file_create", matched to a file by
// exact equality of its "path" with the path asked for (root-token form, no
// normalisation). Missing "at", "old" and "new" read as "".
//
// Every function also takes the ledger's borrowed event lists (eventbook::EventList:
// pointers into a parse, valid while the caller holds it), so a ledger is never copied.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace ostrel::rewind {

inline constexpr size_t kMaxEdits = 500;

// The edits of path (at or before at_iso when it is non-empty, compared as text), in
// stable order of "at" (edits without a time first). Pointers into events, valid while
// it lives.
std::vector<const Json*> file_edits(const std::vector<Json>& events, std::string_view path,
                                    std::string_view at_iso = "");
std::vector<const Json*> file_edits(const std::vector<const Json*>& events, std::string_view path,
                                    std::string_view at_iso = "");

// The text of path after its edits up to at_iso: the first edit, a creation or an edit
// without old text sets the whole text; any other edit replaces the first occurrence of
// its old text. nullopt when there is no edit, more than max_edits, or an old text that
// does not occur (never a partial text).
std::optional<std::string> reconstruct_file_state(const std::vector<Json>& events,
                                                  std::string_view path,
                                                  std::string_view at_iso = "",
                                                  size_t max_edits = kMaxEdits);
std::optional<std::string> reconstruct_file_state(const std::vector<const Json*>& events,
                                                  std::string_view path,
                                                  std::string_view at_iso = "",
                                                  size_t max_edits = kMaxEdits);

// One {"at", "symbol", "added", "removed"} per edit of path, in time order; at and
// symbol null when missing, the sizes in code points of new and old.
std::vector<Json> file_history(const std::vector<Json>& events, std::string_view path);
std::vector<Json> file_history(const std::vector<const Json*>& events, std::string_view path);

}  // namespace ostrel::rewind
