// Forward declaration of the project's JSON value type, for headers that only pass it along.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace ostrel {
// Objects keep their members in insertion order, as Python dicts do.
using Json = nlohmann::ordered_json;
}  // namespace ostrel
