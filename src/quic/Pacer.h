#pragma once

#include <cstdint>

namespace raziviz::quic {

// Pacer spaces what a connection sends to a fixed rate: a bucket of bytes
// that fills at the rate up to a burst's worth and is emptied by what is
// sent (it may go below zero: a packet is never split). Rate 0 lets
// everything through. I/O thread only.
class Pacer {
 public:
  Pacer() = default;
  // bytesPerSecond 0: no limit. burstBytes is the most the bucket holds.
  Pacer(std::uint64_t bytesPerSecond, std::uint64_t burstBytes, std::uint64_t nowNs);

  bool Limited() const { return rate_ != 0; }
  // Allowance is how many bytes may go out now (0 while the bucket is
  // empty or below).
  std::uint64_t Allowance(std::uint64_t nowNs);
  // Spend takes bytes sent from the bucket.
  void Spend(std::uint64_t bytes) {
    if (rate_ != 0) level_ -= static_cast<std::int64_t>(bytes);
  }
  // ReadyAt is when at least need bytes will be allowed: nowNs or later,
  // never more than the burst's worth of time ahead.
  std::uint64_t ReadyAt(std::uint64_t need, std::uint64_t nowNs);

 private:
  void refill(std::uint64_t nowNs);

  std::uint64_t rate_ = 0;
  std::int64_t burst_ = 0;
  std::int64_t level_ = 0;
  std::uint64_t lastNs_ = 0;
};

}  // namespace raziviz::quic
