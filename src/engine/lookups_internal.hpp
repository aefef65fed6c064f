// Helpers shared by the read tools' translation units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::lookups::detail {

// The entry's string id, "" when it has none (such entries are skipped everywhere).
std::string_view id_of(const Json& e);
// The entries that carry an id, in order.
entrylog::EntryList with_ids(const entrylog::EntryList& entries);

// float() of the entry's salience; `missing` when the key is absent. Throws
// std::invalid_argument for a value that is no number (null, a list, a word).
double salience_of(const Json& e, double missing = 0.5);
// salience_of as a sort key: NaN ranks below every number.
double salience_rank(const Json& e);
// The entries ordered by salience, highest first; equal salience keeps their order.
entrylog::EntryList by_salience(entrylog::EntryList entries);

// {"error": message}, the one key of a refusal.
Json error_reply(std::string message);
// The entry's text field trimmed ("" when missing).
std::string trimmed_text(const Json& e);
// "<text> [m:<id>]" lines of the brief views.
std::string marked_line(std::string_view lead, const Json& e);

}  // namespace ostrel::lookups::detail
