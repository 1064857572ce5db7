#include "platform/SystemStats.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace raziviz::platform {

// The heap is glibc's malloc here; a sanitizer build, whose allocator
// replaces it, takes ProcessMemory_sanitizer.cpp instead.
Result<ProcessMemory> QueryProcessMemory() {
#if defined(__GLIBC__)
  // mallinfo2 sums over every arena. Memory from the system: the arenas'
  // sbrk/mmap'd heaps plus the chunks mmap'd on their own (large blocks);
  // allocated: chunks in use in the arenas plus those mmap'd chunks.
  const struct mallinfo2 mi = ::mallinfo2();
  return ProcessMemory{mi.arena + mi.hblkhd, mi.uordblks + mi.hblkhd};
#else
  return Error{"no heap statistics in this C library"};
#endif
}

}  // namespace raziviz::platform
