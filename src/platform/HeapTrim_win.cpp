/*
 * Asks the C runtime to release unused heap memory, ignoring failure.
 */
#include "platform/HeapTrim.h"

#include <malloc.h>

namespace raziviz::platform {

void TrimHeap() { (void)_heapmin(); }

}  // namespace raziviz::platform
