#pragma once

#include <cstdint>

namespace raziviz::quic {

// NativeSocket is the system's handle of a socket: a descriptor on POSIX, a
// SOCKET (pointer-sized) on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace raziviz::quic
