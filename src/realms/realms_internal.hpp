// Shared between the key lookups that need no Unicode tables (realms.cpp, linked by the
// hooks) and those that do (realms_keys.cpp).
#pragma once

#include <string>

namespace ostrel::realms {

// key mapped through index.json, retrying once with a leading "<letter>-" in the other
// case; letter and swapcase say what counts as a letter and what its other case is.
std::string indexed_key(const std::string& key, bool (*letter)(char32_t),
                        std::string (*swapcase)(char32_t));

// The directory of key under root, created (0700) with root when missing; a failure to
// create them is ignored.
std::string key_dir(const std::string& root, const std::string& key);

}  // namespace ostrel::realms
