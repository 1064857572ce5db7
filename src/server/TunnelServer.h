#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/ThreadSet.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/ConnectionStats.h"
#include "server/PublicRoute.h"
#include "server/TunnelCloseCode.h"
#include "server/TunnelEvents.h"
#include "server/TunnelHost.h"
#include "server/TunnelServerOptions.h"

namespace raziviz::quic {
class Listener;
}

namespace raziviz::server {

class Tunnel;
class PublicEndpoint;

// TunnelServer is the QUIC side of the service (ALPN "PLIX_PRO"): clients
// register a route key on a stream they open; the server then listens on the
// route's public address and turns each remote user (a TCP connection, or a
// UDP peer address) into a channel: a stream the server opens, CONNECTED,
// DATA both ways, DISCONNECTED at the end. Every call is safe from any
// thread. Destruction stops everything and joins every thread.
class TunnelServer final : public TunnelHost {
 public:
  // Start listens and starts accepting. Fails on a bad address, a port in
  // use, or an unusable certificate or key.
  static Result<std::unique_ptr<TunnelServer>> Start(TunnelServerOptions options);
  ~TunnelServer() override;
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Port is the bound QUIC port.
  std::uint16_t Port() const;
  const TunnelServerOptions& Options() const override { return options_; }
  // CertificatePem is the PEM certificate served (the self-signed one when
  // none was given): what clients must trust, e.g. through SSL_CERT_FILE.
  const std::string& CertificatePem() const { return certPem_; }

  // SetRoute adds or changes the route of key. A change of public address or
  // transport closes the key's public listener and its tunnels (code 0); the
  // client's next registration opens the new listener.
  void SetRoute(const std::string& key, const PublicRoute& route);
  // RemoveRoute forgets key: its tunnels are closed with code 0 and reason,
  // its public listener and channels closed. Unknown keys are ignored.
  void RemoveRoute(const std::string& key, const std::string& reason = "映射已删除");
  std::map<std::string, PublicRoute> Routes() const;

  // PublicPort is the port of key's open public listener; 0 when none is
  // open (no registration yet, or no route).
  std::uint16_t PublicPort(const std::string& key) const;
  // TunnelUp is true while a registered tunnel serves key.
  bool TunnelUp(const std::string& key) const;
  // WaitRegistered waits until a registered tunnel serves key.
  bool WaitRegistered(const std::string& key, std::chrono::milliseconds deadline) const;
  // WaitTunnelDown waits until no registered tunnel serves key.
  bool WaitTunnelDown(const std::string& key, std::chrono::milliseconds deadline) const;
  // PacketCounts counts the QUIC packets of every connection together, in
  // both directions (PacketsSent and PacketsReceived).
  quic::ConnectionStats PacketCounts() const;

  // OpenChannels is the ids of key's current tunnel's open channels.
  std::vector<std::string> OpenChannels(const std::string& key) const;

  // CloseTunnel closes the connection of key's current tunnel with code 0
  // and reason (the route stays, the client registers again). Fails when no
  // tunnel serves key.
  Status CloseTunnel(const std::string& key, const std::string& reason);

  // Forget drops the connection of key's current tunnel without a word to
  // the client: no close, no stateless reset, its later packets unanswered,
  // as a server that lost the connection's state does. The client sees only
  // silence until its idle timeout. Fails when no tunnel serves key.
  Status Forget(const std::string& key);
  // ForgetAll forgets every connection so, as a crash and a new start of
  // the process would (the new server's connections get secrets of their
  // own); the listeners stay open. Returns how many were forgotten.
  std::size_t ForgetAll();

  // Stop closes every connection, listener and channel and joins every
  // thread. Idempotent; the destructor calls it.
  void Stop();

  // TunnelHost: for the server's own tunnels and public endpoints.
  Status Spawn(std::function<void()> fn) override;
  std::string NewChannelId(const std::string& key, std::uint64_t seq) const override;
  // Register binds the tunnel to the key, opens the route's public listener
  // at the key's first registration, answers the client and makes the
  // tunnel the one that serves the key. A REGISTER for a key without a
  // route, or whose listener cannot open, is answered with a refusal and
  // the connection closed; one for a second key closes it at once.
  void Register(const std::shared_ptr<Tunnel>& tunnel, const rzv::PlixMessage& message) override;
  std::shared_ptr<Tunnel> CurrentTunnel(const std::string& key) const override;
  TunnelEvents& Events() override { return *events_; }

 private:
  struct RouteState {
    PublicRoute Route;
    // Endpoint is the open public listener; null until the first
    // registration.
    std::shared_ptr<PublicEndpoint> Endpoint;
    // Current is the tunnel that gets new channels; null when none.
    std::shared_ptr<Tunnel> Current;
  };

  explicit TunnelServer(TunnelServerOptions options);
  void acceptLoop();
  // sweepLoop closes the connections that never registered in time.
  void sweepLoop();

  // RouteLookup is what a registration finds for its key.
  struct RouteLookup {
    bool Stopping = false;
    // Route is the key's route; none when the key has none.
    std::optional<PublicRoute> Route;
    // Endpoint is the route's public listener; null when not open yet.
    std::shared_ptr<PublicEndpoint> Endpoint;
  };

  // The steps of Register, each under the lock once.
  // findRoute looks key up; a key without a route counts as Refused.
  RouteLookup findRoute(const std::string& key);
  // openEndpoint opens and starts key's public listener for route, unless
  // another registration did first; null (the tunnel closed or refused)
  // when it cannot open or the route changed meanwhile.
  std::shared_ptr<PublicEndpoint> openEndpoint(const std::shared_ptr<Tunnel>& tunnel, const std::string& key,
                                               const PublicRoute& route);
  // makeCurrent makes tunnel the one that serves key, as long as endpoint is
  // still key's listener; false when the route went or changed. previous
  // is the tunnel that served key before (null when none).
  bool makeCurrent(const std::string& key, const std::shared_ptr<PublicEndpoint>& endpoint,
                   const std::shared_ptr<Tunnel>& tunnel, std::shared_ptr<Tunnel>& previous);

  // tunnelEnded forgets a tunnel whose connection has ended.
  void tunnelEnded(const std::shared_ptr<Tunnel>& tunnel);
  // waitUntil calls cond with mu_ held: its lambda says REQUIRES(mu_).
  bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) const EXCLUDES(mu_);
  std::vector<std::shared_ptr<Tunnel>> tunnelsOfKeyLocked(const std::string& key) const REQUIRES(mu_);
  void closeEndpoint(const std::string& key, const std::shared_ptr<PublicEndpoint>& endpoint);

  TunnelServerOptions options_;
  // events_ is options_.Events, or one that does nothing.
  std::shared_ptr<TunnelEvents> events_;
  std::string certPem_;
  std::unique_ptr<quic::Listener> listener_;

  mutable platform::Mutex mu_;
  mutable platform::CondVar changed_;
  std::map<std::string, RouteState> routes_ GUARDED_BY(mu_);
  // tunnels_ holds every live connection.
  std::set<std::shared_ptr<Tunnel>> tunnels_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  // threads_ runs the per-connection, per-stream and per-listener threads;
  // Stop joins them after closing what they wait on.
  platform::ThreadSet threads_;
  // acceptThread_ and sweepThread_ are declared last: they use everything
  // above.
  std::thread acceptThread_;
  std::thread sweepThread_;
};

}  // namespace raziviz::server
