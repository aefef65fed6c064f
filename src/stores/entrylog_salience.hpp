// An entry's salience and pin as every area reads them, and salience records dated by
// their writer, for the entry-log store of stores/entrylog.hpp (which states the file
// format). The readings are pure functions of the entry: no I/O, no state.
#pragma once

#include <optional>
#include <string>

#include "core/json_fwd.hpp"

namespace ostrel::entrylog {

// A salience as Python's float() reads it (json::py_float): a number, a boolean (1.0,
// 0.0) or numeric text; fallback when v is nullptr (absent); nullopt for anything else,
// null among it. A reader whose rule gives falsy values the fallback too passes nullptr
// for them.
std::optional<double> salience_number(const Json* v, double fallback);
// The entry's salience as a finite number (0.5 when absent); nullopt when it is not one.
std::optional<double> finite_salience(const Json& e);
// The entry's own time: valid_from when it is non-empty text, else created_at when it is,
// else "".
std::string entry_time(const Json& e);
// Whether the entry is pinned: its "pinned" holds a true value (Python's truth), so a
// missing, null, false, 0 or empty "pinned" is not.
bool is_pinned(const Json& e);

// append_salience as of the time at (ISO-8601 UTC text) instead of now. Every salience
// record counts the entry's uses recorded at its very time so far as before it (its
// "uses_seen"), so that uses recorded later within the same second still count as
// recent and none counts twice. Throws what append_salience throws.
bool append_salience_at(const std::string& path, const std::string& id, double value,
                        const std::string& at);

}  // namespace ostrel::entrylog
