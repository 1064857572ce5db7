#pragma once

#include <cstdint>

namespace raziviz::server {

// Application error codes with which the tunnel server closes a tunnel
// connection; the reason phrase says more.
inline constexpr std::uint64_t kCloseNormal = 0;          // route removed, server stopping, replaced
inline constexpr std::uint64_t kCloseUnknownKey = 1;      // REGISTER for a key with no route
inline constexpr std::uint64_t kCloseProtocolError = 2;   // bad frame, wrong magic, second key
inline constexpr std::uint64_t kCloseTooManyStreams = 3;  // client opened more streams than allowed
inline constexpr std::uint64_t kCloseListenFailed = 4;    // the route's public listener cannot open
inline constexpr std::uint64_t kCloseBusy = 5;            // too many connections open

}  // namespace raziviz::server
