// Helpers shared by the translation units of the entry-log store; not for callers.
#pragma once

#include <string>

#include "core/json.hpp"

namespace ostrel::entrylog::detail {

// An entry's time: valid_from, else created_at, else "".
std::string entry_time(const Json& e);

}  // namespace ostrel::entrylog::detail
