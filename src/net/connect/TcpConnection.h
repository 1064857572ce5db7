#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/Handler.h"
#include "platform/ThreadSet.h"

namespace raziviz::net::connect {

// TcpConnection dials TCP services on the local network for the channels of
// a tunnel. It keeps no state; any instance (or none: the call is static)
// serves.
class TcpConnection {
 public:
  // ConnectLocal dials host:port (system connect time-out, no delay,
  // keep-alive 15 s). On success the handler sees ChannelActive on this
  // thread before this returns, then ChannelRead per payload (1 to 4096
  // bytes, in order; one read of up to 64 KiB gives several) and one
  // ChannelInactive on the connection's own thread, which runs in threads;
  // the connection is never closed here, only by its owner, who joins
  // threads afterwards. On failure it passes one line to sink, calls no
  // handler operation and returns nullptr.
  static std::shared_ptr<Connection> ConnectLocal(const std::string& host, std::int64_t port,
                                                  std::shared_ptr<LocalHandler> handler, const CallMsg& sink,
                                                  platform::ThreadSet& threads);
};

}  // namespace raziviz::net::connect
