#pragma once

#include <cstddef>
#include <cstdint>

namespace raziviz::net::connect {

// ReadGather decides, after each read of a local stream socket that found
// less than it asked for, whether the pump lets the service's next writes
// gather before it reads again, and for how long.
//
// A service that writes a steady flow, each write read on its own as it
// comes (a short read of at least kFrom bytes), has its next writes gather
// for as long as kBytes take to come at the rate they have been coming
// (averaged over reads), when that is at most kMaxNs (some 45 MB/s and
// faster) and at least kMinNs (a flow of some 650 MB/s and faster fills
// the reads by itself). One wake-up of the pump, one send and one acknowledgement then
// serve several writes, at the cost of at most kMaxNs on the flow's bytes.
// A conversation's messages (shorter, or further apart) and a lone write
// are read as they come. kBytes keeps a gathered read, with what comes while
// the pump wakes, within one batch of the QUIC sender (64 KiB): larger
// gathers had their last packets sent by the I/O thread on a timer.
class ReadGather {
 public:
  static constexpr std::size_t kFrom = 8 * 1024;
  static constexpr std::uint64_t kBytes = 32 * 1024;
  static constexpr std::uint64_t kMaxNs = 750 * 1000;
  // kMinNs: a flow whose kBytes come faster (some 650 MB/s and up) fills
  // the pump's reads by itself; a timed wait would only add a wake-up.
  static constexpr std::uint64_t kMinNs = 50 * 1000;

  // AfterShortRead takes a read of n bytes at nowNs (a steady clock) that
  // found less than it asked for; returns how long to let bytes gather
  // before the next read, 0 for a wait that ends as soon as bytes come.
  std::uint64_t AfterShortRead(std::size_t n, std::uint64_t nowNs);

 private:
  std::uint64_t readAt_ = 0;   // the last short read's time; 0: none yet
  std::uint64_t perByte_ = 0;  // the flow's time per byte in 1/256 ns; 0: no flow
};

}  // namespace raziviz::net::connect
