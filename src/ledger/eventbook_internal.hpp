// Shared between the ledger's reader and its compaction; not for other modules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ledger/eventbook.hpp"

namespace ostrel::eventbook::detail {

struct ReadResult {
  std::shared_ptr<const LedgerView> view;
  bool readable = false;  // false: missing or unreadable file (view is empty)
  uint64_t ino = 0;       // file number of the file the view was read from
  int64_t resume = 0;     // offset just past the last complete line the view holds
};

// parsed_ledger() with the file position the view stands for.
ReadResult read_ledger(const std::string& lpath);

}  // namespace ostrel::eventbook::detail
