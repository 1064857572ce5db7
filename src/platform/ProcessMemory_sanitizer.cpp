#include <cstddef>

#include "platform/SystemStats.h"

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's runtimes export the sanitizers' allocator statistics but GCC ships
// no header for them (clang's runtime has <sanitizer/allocator_interface.h>).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_heap_size();
}
#endif

namespace raziviz::platform {

// Under AddressSanitizer or ThreadSanitizer every malloc is served by the
// sanitizer's allocator, and glibc's arenas, which mallinfo2 walks, are not
// in use (walking them while two threads take their first figures at once
// crashes). The sanitizer keeps the same two figures: what its heap mapped
// from the system, and what it has handed out and not had back.
Result<ProcessMemory> QueryProcessMemory() {
  return ProcessMemory{__sanitizer_get_heap_size(), __sanitizer_get_current_allocated_bytes()};
}

}  // namespace raziviz::platform
