// Shared between the ledger's reader and its compaction; not for other modules.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Bytes that live as long as the arena and never move: one allocation per 64 KiB
// instead of one per string. Not thread safe.
class Arena {
 public:
  std::string_view copy(std::string_view s);
  // Room for n objects of trivially copyable T.
  template <class T>
  T* alloc(size_t n) {
    return reinterpret_cast<T*>(bytes(n * sizeof(T), alignof(T)));
  }

 private:
  char* bytes(size_t n, size_t align);
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// What the records of one parse share: their members, strings and other values.
struct RecordStore {
  Arena arena;
  std::deque<Json> values;
  std::vector<std::string> names;                    // keys other than Record's known ones
  std::unordered_map<std::string, size_t> name_ids;  // index into names
};

struct RecordBuilder {
  // Fills *rec from obj (a JSON object, taken apart) with its data in *store.
  static void build(Record* rec, Json&& obj, RecordStore* store);
  // Whether the line gave the record a step (present and not null).
  static bool has_step(const Record& rec);
  // Numbers a record whose line has no step (before it is published).
  static void set_step(Record* rec, int64_t step);
};

}  // namespace ostrel::eventbook::detail
