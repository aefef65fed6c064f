// Salience records dated by their writer, for the entry-log store of stores/entrylog.hpp
// (which states the file format).
#pragma once

#include <string>

namespace ostrel::entrylog {

// append_salience as of the time at (ISO-8601 UTC text) instead of now. Every salience
// record counts the entry's uses recorded at its very time so far as before it (its
// "uses_seen"), so that uses recorded later within the same second still count as
// recent and none counts twice. Throws what append_salience throws.
bool append_salience_at(const std::string& path, const std::string& id, double value,
                        const std::string& at);

}  // namespace ostrel::entrylog
