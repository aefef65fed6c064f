// Big reads of whole files. A fresh page costs a fault on its first touch, which on a
// first load of a big store cost more than copying the bytes: big buffers lie on huge
// pages where the system gives them (one fault per 2 MB), and big reads run in parts
// side by side.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::bulkread {

// An allocator whose growth leaves new elements uninitialised (reads fill them, so
// zero-filling first would only cost time) and whose big blocks lie on huge pages.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  static constexpr size_t kHugePage = size_t{2} << 20;
  // Smaller blocks would waste too much of their last huge page.
  static constexpr size_t kHugeFrom = kHugePage;
  // A big block is mapped on its own, so that freeing it gives its pages back at once
  // (from the heap they could stay resident).
  T* allocate(size_t n) {
    if (n * sizeof(T) < kHugeFrom) return std::allocator<T>::allocate(n);
    const size_t size = mapped_size(n);
    // Mapped with a huge page to spare, then cut to a huge page boundary.
    char* raw = static_cast<char*>(::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const size_t head = (kHugePage - reinterpret_cast<uintptr_t>(raw) % kHugePage) % kHugePage;
    if (head > 0) ::munmap(raw, head);
    if (head < kHugePage) ::munmap(raw + head + size, kHugePage - head);
    char* p = raw + head;
    ::madvise(p, size, MADV_HUGEPAGE);  // advice only: without it the pages are small
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHugeFrom) return std::allocator<T>::deallocate(p, n);
    ::munmap(p, mapped_size(n));
  }
  static size_t mapped_size(size_t n) {
    return (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<char, UninitAllocator<char>>;

// Reads exactly size bytes at offset of fd into out; a big read runs in parts side by
// side. false on an error or an early end of file.
bool read_exact(int fd, char* out, size_t size, int64_t offset);

// The bytes of path from offset to its end; nullopt when the file is missing (as
// fsx::read_from sees it). Throws std::system_error for other errors.
std::optional<Bytes> read_from(const std::string& path, int64_t offset);

// Bytes of a file and what keeps them: a buffer they were read into, or the file's own
// pages mapped read-only.
struct Held {
  std::string_view bytes;
  std::shared_ptr<const void> hold;
};

// What read_from reads, except that a whole big regular file is mapped rather than read
// (its pages are the page cache's, not fresh memory) when no appender holds the file's
// lock: all it covers was written whole, so no appender's failed write cuts it back. A
// program that cuts the file short while the bytes are held makes their reader fault.
std::optional<Held> hold_from(const std::string& path, int64_t offset);

}  // namespace ostrel::bulkread
