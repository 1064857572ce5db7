#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/Handler.h"
#include "platform/ThreadSet.h"

namespace raziviz::net::connect {

// UdpConnection opens connected UDP sockets to services on the local network
// for the channels of a tunnel. It keeps no state; any instance (or none: the
// call is static) serves.
class UdpConnection {
 public:
  // Connect makes a UDP socket connected to host:port: writes go there and
  // only its datagrams are received. Nothing is sent, so an absent service
  // shows later as a failing read. On success the handler sees ChannelActive
  // on this thread before this returns, then one ChannelRead per non-empty
  // datagram (up to 4096 bytes; a longer one ends the pump) and one
  // ChannelInactive on the connection's own thread, which runs in threads:
  // their owner closes the connection, then joins them. On failure it passes
  // one line to sink, calls no handler operation and returns nullptr.
  static std::shared_ptr<Connection> Connect(const std::string& host, std::int64_t port,
                                             std::shared_ptr<LocalHandler> handler, const CallMsg& sink,
                                             platform::ThreadSet& threads);
};

}  // namespace raziviz::net::connect
