// Helpers shared by the recall views' translation units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook::recall_detail {

// The first four file-like fragments of a question ("[\w/.-]{3,}\.\w{1,4}", left to
// right, case kept).
std::vector<std::string> file_fragments(std::string_view q);

// Whether the event's path (text form, non-empty) holds one of the fragments.
bool path_has_fragment(const Json& ev, const std::vector<std::string>& frags);

// Folded tool-use id -> step over the events with a set tid and an integer step; a later
// event of the same id wins. Graph nodes are stored folded, so lookups by an edge's src
// or dst meet ledger ids whatever their letter case.
std::unordered_map<std::string, int64_t> folded_tid_index(const EventList& events);

// The text of a string field, or "" when it is absent, not set or not a string.
std::string_view str_field(const Json& ev, std::string_view key);

}  // namespace ostrel::eventbook::recall_detail
