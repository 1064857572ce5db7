#pragma once

#include <cstdint>

namespace raziviz::platform {

// NativeSocket is the system's handle of a socket: a descriptor on POSIX, a
// SOCKET (an unsigned pointer-sized integer) on Windows. kNoSocket is the
// value of no socket (INVALID_SOCKET on Windows).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace raziviz::platform
