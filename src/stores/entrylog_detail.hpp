// Helpers shared by the translation units of the entry-log store; not for callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json.hpp"

namespace ostrel::entrylog::detail {

// What records said of an entry that its fields do not keep: when a salience record last
// set its salience and how many of its uses dated that very time the record counted as
// before it (nullopt: a record that does not say, which counts them all); and the cause
// that the record retiring it named, with that record's time.
struct Marks {
  std::string salience_at;  // "" when no salience record set it
  std::optional<int64_t> uses_seen;
  std::string retired_by, retired_at;  // "" when retired without a cause, or current
};
// The marks of the entries of the entry log at path that have any, by id, as a fold of
// the log now gives them. Throws what load_entries throws.
std::unordered_map<std::string, Marks> record_marks(const std::string& path);
// The uses of id recorded (in the entry log at path and its uses log) at exactly the
// time at; 0 when at does not read as a time. Throws what load_entries throws.
int64_t uses_at(const std::string& path, const std::string& id, const std::string& at);

}  // namespace ostrel::entrylog::detail
