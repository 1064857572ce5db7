#pragma once

namespace raziviz::platform {

// TrimHeap asks the allocator to hand the memory it holds free back to the
// system: the allocator keeps what the program has freed for reuse, in the
// middle of its heaps too, and never returns it on its own. It costs a walk
// over the free memory, so it is for quiet moments (traffic has passed, a
// connection has ended), not for every free. Any thread.
void TrimHeap();

}  // namespace raziviz::platform
