#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Result.h"
#include "quic/Connection.h"
#include "quic/Stream.h"

namespace raziviz::server {

// TunnelLink is what a Tunnel asks of the connection under it. The server's
// tunnels run over a QUIC connection (LinkOf); the intake fuzzer runs one
// over a link that has no streams, so that frames reach the tunnel's
// decoding and dispatch without a network. Safe from any thread.
class TunnelLink {
 public:
  virtual ~TunnelLink() = default;
  // AcceptStream waits for the next stream the client opens; fails once the
  // connection has ended.
  virtual Result<std::shared_ptr<quic::Stream>> AcceptStream() = 0;
  // OpenStream opens a stream at once; fails when the connection has ended
  // or the client allows no further stream.
  virtual Result<std::shared_ptr<quic::Stream>> OpenStream() = 0;
  // Close ends the connection with an application error code and reason.
  virtual void Close(std::uint64_t code, const std::string& reason) = 0;
  // Ended is true once the connection has ended, by either side.
  virtual bool Ended() const = 0;
  // Forget ends the connection without a word to the client: no close, and
  // its later packets go unanswered (quic::Connection::Forget). A link
  // without a network has no silence to offer and closes instead.
  virtual void Forget() { Close(0, "forgotten"); }
};

// LinkOf is the link over conn.
std::unique_ptr<TunnelLink> LinkOf(std::shared_ptr<quic::Connection> conn);

}  // namespace raziviz::server
