#include "platform/HeapTrim.h"

#include <malloc.h>

namespace raziviz::platform {

// Every arena, not only the main heap: free pages anywhere in them go back.
void TrimHeap() { (void)malloc_trim(0); }

}  // namespace raziviz::platform
