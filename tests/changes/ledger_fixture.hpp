// Ledger events of a fixture file under tests/fixtures/changes/ (one JSON object per
// line; lines that do not parse are skipped).
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::testing {

inline std::vector<Json> load_changes_fixture(const std::string& name) {
  std::vector<Json> events;
  for (const std::string& line : text::splitlines(read_all(fixture_path("changes/" + name)))) {
    if (auto v = json::loads(line)) events.push_back(*v);
  }
  return events;
}

}  // namespace ostrel::testing
