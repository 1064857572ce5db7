#include "quic/ArrivalHold.h"

#include <algorithm>

namespace raziviz::quic {

void ArrivalHold::Read(std::uint64_t atNs, std::size_t n, bool drained, std::uint64_t heldNs, std::uint64_t quietNs) {
  // The datagrams of this turn came since the turn before began reading,
  // until the last of them came; each turn's spacing weighs an eighth of the
  // average.
  if (n > 0 && lastAtNs_ != 0 && atNs > lastAtNs_) {
    const std::uint64_t span = atNs - lastAtNs_;
    const std::uint64_t spacing = (span > quietNs ? span - quietNs : 0) / n;
    spacingNs_ = spacingNs_ == 0 ? spacing : (spacingNs_ * 7 + spacing) / 8;
  }
  lastAtNs_ = atNs;
  // A flow that stopped coming during the hold waits for what the hold
  // keeps back: its spacing so far is the hold's, not its own, and it is
  // not held again until turns that watch the socket have measured it anew.
  if (heldNs != 0 && quietNs * 2 > heldNs) {
    spacingNs_ = 0;
    flowing_ = false;
    remeasure_ = kRemeasureTurns;
    return;
  }
  if (remeasure_ > 0) --remeasure_;
  flowing_ = drained && n >= kFrom && remeasure_ == 0;
}

std::uint64_t ArrivalHold::NextNs() const {
  if (!flowing_ || spacingNs_ < kMinSpacingNs) return 0;
  return std::min(kMaxNs, spacingNs_ * kPackets);
}

}  // namespace raziviz::quic
