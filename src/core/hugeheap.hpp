// The allocator's heaps on huge pages while a big load runs.
//
// A page of fresh memory costs a fault on its first touch, which on a virtual machine
// runs to microseconds, and a root's first load touches hundreds of megabytes of heap
// in small pieces: on a huge page one fault serves 2 MiB. Huge pages suit a load, not a
// process at rest (a sparse heap on huge pages stays resident in whole 2 MiB pages), so
// they are asked for only while a load runs:
//   - while a Load lives, glibc grows its heaps in whole 64 MiB steps (a thread's arena
//     is then one heap mapped in full, not one grown a page at a time), and the heap of
//     each thread that calls advise() is advised onto huge pages;
//   - when the last Load ends, heaps grow as usual again and the advice is taken back,
//     so that the kernel does not later merge a sparse heap's pages into huge ones.
// Other allocators (the sanitizers') are left as they are; the advice is only advice.
#pragma once

namespace ostrel::hugeheap {

// Safe for concurrent use; Loads may overlap (the advice lasts until the last ends).
class Load {
 public:
  Load();
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
};

// Which heaps advise() looks for. The first call of a load also reads the process's
// mappings for the heaps grown before it, which takes about a millisecond: a thread the
// load waits on leaves that to the others (kOwn) when its own heap can be found without.
enum class Heaps { kAll, kOwn };

// Advises the heap the calling thread allocates from onto huge pages while a Load lives;
// nothing otherwise. Cheap once the heap is known, so it is called before each piece of
// a load's work.
void advise(Heaps heaps = Heaps::kAll);

}  // namespace ostrel::hugeheap
