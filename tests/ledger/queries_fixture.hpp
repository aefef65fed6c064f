// A workspace with a memory directory whose ledger is a fixture file or built lines,
// shared by the ledger view tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "ledger/queries.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook::testutil {

class LedgerWorkspace {
 public:
  LedgerWorkspace() {
    root_ = tmp_.path() + "/ws";
    mem_ = root_ + "/.ostrel/mem";
    std::filesystem::create_directories(mem_);
  }
  // The ledger is a copy of tests/fixtures/ledger/queries/<name>.
  explicit LedgerWorkspace(std::string_view fixture) : LedgerWorkspace() {
    testing::write_all(ledger(), testing::read_all(testing::fixture_path("ledger/queries/" +
                                                                         std::string(fixture))));
  }
  // The ledger holds one line per record, each given a tid and an "at" in record order
  // unless it has them.
  void write(std::vector<Json> records) {
    std::string data;
    for (size_t i = 0; i < records.size(); ++i) {
      Json& r = records[i];
      if (!r.contains("tid")) r["tid"] = "g" + std::to_string(i);
      if (!r.contains("at")) {
        char at[64];
        std::snprintf(at, sizeof at, "2025-05-01T%02zu:%02zu:%02zu", i / 3600, i / 60 % 60, i % 60);
        r["at"] = at;
      }
      data += json::dumps(r) + "\n";
    }
    testing::write_all(ledger(), data);
  }
  const std::string& mem() const { return mem_; }
  const std::string& root() const { return root_; }
  std::string ledger() const { return mem_ + "/ledger.jsonl"; }

 private:
  testing::TempDir tmp_;
  std::string root_;
  std::string mem_;
};

inline std::vector<int64_t> steps_of(const EventList& events) {
  std::vector<int64_t> out;
  for (const Json* e : events) out.push_back(step_key(*e));
  return out;
}

inline std::vector<int64_t> range_of(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) {
    out.push_back(i);
    if (i == to) break;  // to may be INT64_MAX
  }
  return out;
}

}  // namespace ostrel::eventbook::testutil
