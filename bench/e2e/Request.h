#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// The first bytes a remote user sends to the benchmark's local service: what
// to do on this connection. The service answers every request with one byte,
// kReady, so the user knows the whole road (tunnel channel and local dial
// included) is up before any clock starts.
namespace raziviz::bench {

enum class Mode : std::uint8_t {
  Upload = 'U',    // read Count bytes, then answer kUploadDone (8 bytes)
  Download = 'D',  // send Count bytes
  Echo = 'E',      // send back everything
  Idle = 'I',      // nothing more
  RateIn = 'R',    // read and meter (Count = warm-up ms, Millis = window ms), answer a line
  RateOut = 'G',   // send as fast as the road takes for Millis ms
  Census = 'Q',    // answer 8 bytes: the other connections open now
  // PacedDownload sends Count bytes at a steady rate: Millis holds the rate
  // in bytes per second (see PacedSend.h).
  PacedDownload = 'P',
};

inline constexpr std::uint8_t kReady = 'K';
inline constexpr std::array<std::uint8_t, 8> kUploadDone = {'U', 'P', 'L', 'O', 'A', 'D', 'E', 'D'};

// Request is Mode, 7 bytes of padding, Count and Millis as 64-bit little
// endian: 24 bytes.
struct Request {
  static constexpr std::size_t kSize = 24;
  Mode What = Mode::Idle;
  std::uint64_t Count = 0;
  std::uint64_t Millis = 0;

  std::array<std::uint8_t, kSize> Encode() const {
    std::array<std::uint8_t, kSize> b{};
    b[0] = static_cast<std::uint8_t>(What);
    put(b, 8, Count);
    put(b, 16, Millis);
    return b;
  }

  // Decode reads a request; nothing for an unknown mode.
  static std::optional<Request> Decode(std::span<const std::uint8_t, kSize> b) {
    Request r;
    r.What = static_cast<Mode>(b[0]);
    switch (r.What) {
      case Mode::Upload:
      case Mode::Download:
      case Mode::Echo:
      case Mode::Idle:
      case Mode::RateIn:
      case Mode::RateOut:
      case Mode::Census:
      case Mode::PacedDownload:
        break;
      default:
        return std::nullopt;
    }
    r.Count = get(b, 8);
    r.Millis = get(b, 16);
    return r;
  }

  // EncodeU64 and DecodeU64 are the 8-byte little-endian numbers of answers.
  static std::array<std::uint8_t, 8> EncodeU64(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  }
  static std::uint64_t DecodeU64(std::span<const std::uint8_t, 8> b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
  }

 private:
  static void put(std::array<std::uint8_t, kSize>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint64_t get(std::span<const std::uint8_t, kSize> b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    return v;
  }
};

}  // namespace raziviz::bench
