#include "net/connect/ReadGather.h"

namespace raziviz::net::connect {

std::uint64_t ReadGather::AfterShortRead(std::size_t n, std::uint64_t nowNs) {
  // A read that is small, or first after a pause, starts no flow: its time
  // since the last read says nothing of a rate.
  if (n < kFrom || readAt_ == 0 || nowNs < readAt_ || nowNs - readAt_ > 4 * kMaxNs) {
    perByte_ = 0;
  } else {
    const std::uint64_t sample = (nowNs - readAt_) * 256 / n;
    perByte_ = perByte_ == 0 ? sample : (perByte_ * 3 + sample) / 4;
  }
  readAt_ = nowNs;
  if (perByte_ == 0) return 0;
  const std::uint64_t gatherNs = perByte_ * kBytes / 256;
  return gatherNs <= kMaxNs && gatherNs >= kMinNs ? gatherNs : 0;
}

}  // namespace raziviz::net::connect
