#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Result.h"
#include "plixMessage/PlixMessage.pb.h"

namespace raziviz::server {

class Tunnel;
class TunnelEvents;
struct TunnelServerOptions;

// TunnelHost is what a Tunnel and a PublicEndpoint need of the server that
// runs them (TunnelServer). Safe from any thread; the host outlives every
// tunnel and endpoint it runs, and joins their threads before it goes.
class TunnelHost {
 public:
  virtual ~TunnelHost() = default;
  // Options are the server's settings, fixed for its life.
  virtual const TunnelServerOptions& Options() const = 0;
  // Spawn runs fn on a thread the host joins when it stops; fails when no
  // thread can be started.
  virtual Status Spawn(std::function<void()> fn) = 0;
  // NewChannelId names the channel with sequence number seq (1, 2, ... per
  // tunnel) on a tunnel of key.
  virtual std::string NewChannelId(const std::string& key, std::uint64_t seq) const = 0;
  // Register answers one REGISTER that the client sent on tunnel.
  virtual void Register(const std::shared_ptr<Tunnel>& tunnel, const rzv::PlixMessage& message) = 0;
  // CurrentTunnel is the tunnel that serves key now (it gets the key's new
  // channels), or null.
  virtual std::shared_ptr<Tunnel> CurrentTunnel(const std::string& key) const = 0;
  // Events is told what the tunnels and endpoints see.
  virtual TunnelEvents& Events() = 0;
};

}  // namespace raziviz::server
