#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Result.h"
#include "quic/Connection.h"
#include "quic/ServerConfig.h"

namespace raziviz::quic {

class ServerDriver;

// Listener is the server side: one UDP socket and one I/O thread that
// serve every connection made to it, routed by connection ID.
class Listener {
 public:
  // Listen binds address:port (a literal or a name; empty means every IPv4
  // address; port 0 picks a free one) and starts serving. Fails on a bad
  // address, an unusable certificate or key, or a socket error.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& address, std::uint16_t port,
                                                  const ServerConfig& config);
  // Closes every connection (application code 0) and stops the thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Port is the bound port.
  std::uint16_t Port() const;

  // Stats counts the packets of the listener's socket, for every
  // connection together (PacketsSent, BytesSent and PacketsReceived only).
  ConnectionStats Stats() const;

  // Accept waits for the next connection whose handshake completed; fails
  // once the listener is closed.
  Result<std::shared_ptr<Connection>> Accept();

  // Close closes every connection and makes Accept fail. Idempotent.
  void Close();

 private:
  explicit Listener(std::unique_ptr<ServerDriver> driver);
  std::unique_ptr<ServerDriver> driver_;
};

}  // namespace raziviz::quic
