#pragma once

#include <cstddef>

namespace raziviz::platform {

// CurrentThreadStackSize is the size of the calling thread's stack as the
// system reports it, or 0 where it cannot tell (Windows).
std::size_t CurrentThreadStackSize();

}  // namespace raziviz::platform
