#pragma once

#include <array>
#include <cstdint>

namespace raziviz::quic {

// ConnectionStats counts a connection's packets.
struct ConnectionStats {
  std::uint64_t PacketsSent = 0;
  // PacketsSentByWriters is the part of PacketsSent that application
  // threads sent themselves, on an idle connection, instead of the I/O
  // thread.
  std::uint64_t PacketsSentByWriters = 0;
  // BytesSent is the UDP payload bytes of PacketsSent.
  std::uint64_t BytesSent = 0;
  std::uint64_t PacketsReceived = 0;
  // PacketsReceivedByWriters is the part of PacketsReceived that writers
  // read themselves before they sent, while the I/O thread left a flow's
  // arrivals to them.
  std::uint64_t PacketsReceivedByWriters = 0;
  // ReceivedByEcn counts received packets by their ECN codepoint: 0 not
  // ECN-capable, 1 ECT(1), 2 ECT(0), 3 congestion experienced.
  std::array<std::uint64_t, 4> ReceivedByEcn{};
};

}  // namespace raziviz::quic
