#pragma once

#include <cstdint>

namespace raziviz::quic {

// StreamWake names the waiters of a stream a loop turn has news for.
enum class StreamWake : std::uint8_t { None = 0, Reader = 1, Writer = 2, Both = 3 };
inline StreamWake operator|(StreamWake a, StreamWake b) {
  return static_cast<StreamWake>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
inline bool Has(StreamWake set, StreamWake one) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(one)) != 0;
}

}  // namespace raziviz::quic
