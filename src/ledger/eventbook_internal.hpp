// Shared between the ledger's reader and its compaction; not for other modules.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// Memory faulted in at once, on huge pages where the kernel has them: on a virtual
// machine a page fault costs microseconds, and a large read would otherwise take one
// per 4 KiB it writes. Null when the system refuses the mapping.
class Mapped {
 public:
  Mapped() = default;
  explicit Mapped(size_t n);
  Mapped(Mapped&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Mapped& operator=(Mapped&& o) noexcept;
  ~Mapped();
  char* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

// Bytes that live as long as the arena and never move: one allocation per 64 KiB
// instead of one per string. Not thread safe.
class Arena {
 public:
  std::string_view copy(std::string_view s);
  // Room for n objects of trivially copyable T and extra bytes after them.
  template <class T>
  T* alloc(size_t n, size_t extra = 0) {
    return reinterpret_cast<T*>(bytes(n * sizeof(T) + extra, alignof(T)));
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

struct Pending;  // a member of a line being read

struct RecordBuilder {
  // Fills *rec from line, with its data in *store, when the line is a JSON object (as
  // json::loads reads it) with a truthy "tid"; false, leaving rec empty, otherwise.
  static bool read_line(Record* rec, std::string_view line, RecordStore* store);
  // Whether the line gave the record a step (present and not null).
  static bool has_step(const Record& rec);
  // Numbers a record whose line has no step (before it is published).
  static void set_step(Record* rec, int64_t step);

 private:
  // read_line through json::loads_line.
  static bool read_tree(Record* rec, std::string_view line, RecordStore* store);
  // Fills *rec from members (taken apart); false, leaving rec empty, when store can
  // number no more keys.
  static bool fill(Record* rec, std::vector<Pending>& members, RecordStore* store);
};

}  // namespace ostrel::eventbook::detail
