#pragma once

#include <cstddef>
#include <cstdint>

namespace raziviz::quic {

// SendShape is how a server's connections put their packets on the wire.
// The defaults are ours: batches of equal packets in one system call (UDP
// GSO), packets as large as the path allows (PMTU probes), an
// acknowledgement for every turn of the I/O thread that read packets,
// pacing by the congestion controller alone. Benchmarks change them to make the server send as a
// plainer QUIC stack does, against which the client's cost per packet shows.
struct SendShape {
  // SegmentOffload sends a batch of packets with one system call; false:
  // one datagram per call.
  bool SegmentOffload = true;
  // MaxUdpPayload, when not 0, fixes every packet's UDP payload at most at
  // this many bytes (at least 1200) and turns path MTU probing off.
  std::size_t MaxUdpPayload = 0;
  // PaceBytesPerSecond, when not 0, caps what the connection sends, in UDP
  // payload bytes per second, on top of the congestion controller's pacing.
  std::uint64_t PaceBytesPerSecond = 0;
  // PaceBurstNs is how much of that rate may go out back to back: a
  // connection that was held back sends at most this many nanoseconds'
  // worth at once (never less than two packets).
  std::uint64_t PaceBurstNs = 100000;
  // AckThreshold, when not 0, is the number of ack-eliciting packets after
  // which an acknowledgement goes out at once; fewer wait for the
  // acknowledgement delay. 0 keeps ours.
  std::size_t AckThreshold = 0;
  // HoldArrivals lets a busy flow's datagrams gather between the I/O
  // thread's turns (see IoLoop::HoldArrivals), which also sends fewer
  // acknowledgements. Off by default on the server: held acknowledgements
  // slowed a client's bulk upload through it by some 8 %, while its clients
  // (which hold) gain nothing from its fewer wake-ups.
  bool HoldArrivals = false;
};

}  // namespace raziviz::quic
