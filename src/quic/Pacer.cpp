/*
 * Implements the byte bucket without a timer: Allowance and ReadyAt first call refill, which
 * credits the time since lastNs_, and Spend takes bytes out between those calls.
 */
#include "quic/Pacer.h"

#include <algorithm>

namespace raziviz::quic {

namespace {
constexpr std::uint64_t kNsPerSecond = 1000000000u;
}  // namespace

Pacer::Pacer(std::uint64_t bytesPerSecond, std::uint64_t burstBytes, std::uint64_t nowNs)
    : rate_(bytesPerSecond), burst_(static_cast<std::int64_t>(burstBytes)), level_(burst_), lastNs_(nowNs) {}

void Pacer::refill(std::uint64_t nowNs) {
  if (nowNs <= lastNs_) return;
  const std::uint64_t elapsed = nowNs - lastNs_;
  // The product needs 128 bits: 20 s at 1e9 bytes per second is 2e19, past the 64-bit range.
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) * rate_ / kNsPerSecond);
  // lastNs_ stays put, so calls too close together to earn a byte still add up.
  if (bytes == 0) return;
  level_ += static_cast<std::int64_t>(bytes);
  if (level_ >= burst_) {
    level_ = burst_;
    lastNs_ = nowNs;
  } else {
    // The time of the part of a byte not yet earned stays for the next one.
    lastNs_ += static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * kNsPerSecond / rate_);
  }
}

std::uint64_t Pacer::Allowance(std::uint64_t nowNs) {
  if (rate_ == 0) return UINT64_MAX;
  refill(nowNs);
  return level_ > 0 ? static_cast<std::uint64_t>(level_) : 0;
}

std::uint64_t Pacer::ReadyAt(std::uint64_t need, std::uint64_t nowNs) {
  if (rate_ == 0) return nowNs;
  refill(nowNs);
  // The level never exceeds burst_, so waiting for more would never end.
  const std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(need), burst_);
  if (level_ >= want) return nowNs;
  const std::uint64_t missing = static_cast<std::uint64_t>(want - level_);
  // Rounds up, or the caller would wake a byte short: 1 byte at 3 bytes per second takes 333333334
  // ns.
  const std::uint64_t waitNs =
      static_cast<std::uint64_t>((static_cast<unsigned __int128>(missing) * kNsPerSecond + rate_ - 1) / rate_);
  return std::max(nowNs, lastNs_ + waitNs);
}

}  // namespace raziviz::quic
