// Helpers shared by the scoring sources; not part of the module's interface.
#pragma once

#include "core/json_fwd.hpp"
#include "core/timeutil.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::scoring {

// The entry's time value: valid_from when set (not false-like), else created_at when
// set, else nullptr. Not checked to be text.
const Json* entry_time(const Json& e);

// *p; throws std::invalid_argument for a pair or list item without an entry.
const Json& entry_ref(const Json* p);

// The calendar fields of dt's wall-clock time.
timeutil::Civil civil_of(const DateTime& dt);

}  // namespace ostrel::scoring
