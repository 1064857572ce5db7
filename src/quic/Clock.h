#pragma once

#include <chrono>
#include <cstdint>

namespace raziviz::quic {

// NowNs is the monotonic time in nanoseconds: the clock of every timestamp
// handed to the QUIC library and of every deadline in this layer.
inline std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace raziviz::quic
