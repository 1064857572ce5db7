#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/SocketAddress.h"
#include "platform/TcpListener.h"
#include "platform/UdpSocket.h"
#include "server/Channel.h"
#include "server/PublicRoute.h"
#include "server/TunnelHost.h"

namespace raziviz::server {

// PublicEndpoint is where remote users reach one route key: a TCP listener,
// a UDP socket, or both on one port. Each remote TCP connection, and each
// new UDP peer address, becomes a channel on the key's current tunnel; with
// no tunnel registered, connections are closed and datagrams dropped.
class PublicEndpoint : public std::enable_shared_from_this<PublicEndpoint> {
 public:
  // Open binds the route's address. With port 0 and both transports, the
  // UDP socket takes the port the TCP listener got (tried a few times).
  static Result<std::shared_ptr<PublicEndpoint>> Open(TunnelHost& host, std::string key, const PublicRoute& route);
  ~PublicEndpoint();
  PublicEndpoint(const PublicEndpoint&) = delete;
  PublicEndpoint& operator=(const PublicEndpoint&) = delete;

  // Start starts the accept, receive and idle-sweep threads. Fails when one
  // cannot start; the endpoint is then closed (and what did start ends).
  Status Start();
  // Close closes the sockets and ends every UDP channel; the threads end.
  void Close();

  std::uint16_t Port() const { return port_; }
  PublicTransport Transport() const { return route_.Transport; }
  const std::string& Host() const { return route_.Host; }
  // Address is "host:port" with the transport, for the log.
  std::string Describe() const;

  // ForgetPeer drops the UDP peer of channel (when it is still that one's).
  void ForgetPeer(const std::string& peer, const Channel* channel);

 private:
  PublicEndpoint(TunnelHost& host, std::string key, PublicRoute route);
  Status startThreads();
  void acceptLoop();
  void receiveLoop();
  void sweepLoop();

  // host_ outlives the endpoint: it joins the endpoint's threads.
  TunnelHost& host_;
  const std::string key_;
  const PublicRoute route_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::TcpListener> tcp_;
  std::shared_ptr<platform::UdpSocket> udp_;

  mutable platform::Mutex mu_;
  platform::CondVar closedCv_;
  std::map<std::string, std::shared_ptr<Channel>> peers_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // warned_ keeps "no tunnel" and "too many peers" to one log line until
  // things change.
  bool warnedNoTunnel_ GUARDED_BY(mu_) = false;
  bool warnedFull_ GUARDED_BY(mu_) = false;
};

}  // namespace raziviz::server
