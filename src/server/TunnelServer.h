#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Result.h"
#include "platform/ThreadSet.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/ConnectionStats.h"
#include "quic/SendShape.h"
#include "server/PublicRoute.h"
#include "server/RecentList.h"

namespace raziviz::quic {
class Listener;
}

namespace raziviz::server {

class Tunnel;
class PublicEndpoint;

// Application error codes with which the tunnel server closes a tunnel
// connection; the reason phrase says more.
inline constexpr std::uint64_t kCloseNormal = 0;         // route removed, server stopping, replaced
inline constexpr std::uint64_t kCloseUnknownKey = 1;     // REGISTER for a key with no route
inline constexpr std::uint64_t kCloseProtocolError = 2;  // bad frame, wrong magic, second key
inline constexpr std::uint64_t kCloseTooManyStreams = 3;  // client opened more streams than allowed
inline constexpr std::uint64_t kCloseListenFailed = 4;    // the route's public listener cannot open
inline constexpr std::uint64_t kCloseBusy = 5;            // too many connections open

// ChannelIdMaker names the channel with sequence number seq (1, 2, ... per
// tunnel connection) on the tunnel of key.
using ChannelIdMaker = std::function<std::string(const std::string& key, std::uint64_t seq)>;

// SequenceChannelIds gives "c1", "c2", ... on every tunnel, so two tunnels
// use the same ids (clients keep one channel table per process).
ChannelIdMaker SequenceChannelIds(std::string prefix = "c");

struct TunnelServerOptions {
  // Host and Port are where the QUIC listener binds (port 0: a free one).
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 0;
  // Certificate: PEM text, else PEM files, else a fresh self-signed pair for
  // localhost, 127.0.0.1 and ::1 made at start (see CertificatePem).
  std::string CertPem;
  std::string KeyPem;
  std::string CertFile;
  std::string KeyFile;
  // ChannelIds names channels; empty gives random 128-bit hex ids, unique
  // across tunnels and servers.
  ChannelIdMaker ChannelIds;
  // UdpIdle is how long a UDP peer may stay silent in both directions before
  // its channel is ended with DISCONNECTED.
  std::chrono::milliseconds UdpIdle{60000};
  // MaxUdpPeers caps the UDP channels of one route at once; datagrams from
  // further peers are dropped.
  std::size_t MaxUdpPeers = 1024;
  // MaxUdpQueue caps the datagrams of one UDP peer waiting to go into its
  // channel's stream; further ones are dropped and counted, so a client that
  // stops reading one channel holds up no other peer of the route.
  std::size_t MaxUdpQueue = 256;
  // MaxRecords caps the route keys with a TunnelRecord; once it is reached,
  // the record of a key without a route is dropped to make room.
  std::size_t MaxRecords = 1024;
  // MaxClientStreams caps the streams a client may open on one connection
  // over its whole life (it needs one, for REGISTER); one more closes the
  // connection with kCloseTooManyStreams.
  std::size_t MaxClientStreams = 16;
  // MaxConnections caps the connections open at once; one more is closed
  // with kCloseBusy as soon as its handshake is done.
  std::size_t MaxConnections = 4096;
  // RegisterTimeout is how long a connection may stay without a successful
  // REGISTER; then it is closed with kCloseProtocolError.
  std::chrono::milliseconds RegisterTimeout{30000};
  // IdleTimeout is the server's max_idle_timeout.
  std::chrono::milliseconds IdleTimeout{30000};
  // Shape is how the connections send (see quic::SendShape).
  quic::SendShape Shape;
  // OnPublicListener, when set, is told each time key's public listener
  // opens (with its port) or closes (port 0). Runs on the thread that made
  // the change, without the server's lock held.
  std::function<void(const std::string& key, PublicTransport transport, const std::string& host,
                     std::uint16_t port)>
      OnPublicListener;
  // RefusalDrain bounds how long a refused registration waits for the client
  // to read its REGISTER_RESULT before the connection is closed.
  std::chrono::milliseconds RefusalDrain{3000};
};

// ChannelEnd is one DISCONNECTED a client sent: its channel id and reason.
struct ChannelEnd {
  std::string ChannelId;
  std::string Reason;
};

// TunnelRecord is what the server saw for one route key, for tests and the
// status command. Counters only grow; the lists keep the latest entries
// (their Total counts them all), so a server that runs for months holds a
// bounded record per key.
struct TunnelRecord {
  int Registered = 0;  // REGISTERs accepted
  int Refused = 0;     // REGISTERs refused (no route for the key)
  int KeepaliveReplies = 0;
  std::uint64_t DatagramsDropped = 0;      // UDP datagrams dropped: their peer's queue was full
  RecentList<std::string> Channels;         // ids of the channels opened, in order
  RecentList<ChannelEnd> Disconnects;       // DISCONNECTEDs from the client, in order
  RecentList<rzv::PlixMessage> Unexpected;  // messages of other types from the client
};

// TunnelServer is the QUIC side of the service (ALPN "PLIX_PRO"): clients
// register a route key on a stream they open; the server then listens on the
// route's public address and turns each remote user (a TCP connection, or a
// UDP peer address) into a channel: a stream the server opens, CONNECTED,
// DATA both ways, DISCONNECTED at the end. Every call is safe from any
// thread. Destruction stops everything and joins every thread.
class TunnelServer {
 public:
  // Start listens and starts accepting. Fails on a bad address, a port in
  // use, or an unusable certificate or key.
  static Result<std::unique_ptr<TunnelServer>> Start(TunnelServerOptions options);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Port is the bound QUIC port.
  std::uint16_t Port() const;
  const TunnelServerOptions& Options() const { return options_; }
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

  // Record is a copy of key's record (empty for a key never seen).
  TunnelRecord Record(const std::string& key) const;
  // RecordCount is the number of keys with a record (at most MaxRecords).
  std::size_t RecordCount() const;
  // WaitRecord waits until pred holds for key's record; returns its last value.
  bool WaitRecord(const std::string& key, const std::function<bool(const TunnelRecord&)>& pred,
                  std::chrono::milliseconds deadline) const;

  // PacketCounts counts the QUIC packets of every connection together, in
  // both directions (PacketsSent and PacketsReceived).
  quic::ConnectionStats PacketCounts() const;

  // OpenChannels is the ids of key's current tunnel's open channels.
  std::vector<std::string> OpenChannels(const std::string& key) const;

  // Test hooks on key's current tunnel; each fails when there is none or the
  // write fails. SendKeepalive sends KEEPALIVE on a new stream (the reply
  // counts in KeepaliveReplies); SendMessage sends any message on a new
  // stream; SendDisconnected ends a channel as a remote user's end would,
  // with a reason (the id need not exist); CloseTunnel closes the connection
  // with code and reason (the route stays).
  Status SendKeepalive(const std::string& key);
  Status SendMessage(const std::string& key, const rzv::PlixMessage& message);
  Status SendDisconnected(const std::string& key, const std::string& channelId,
                          const std::string& reason);
  Status CloseTunnel(const std::string& key, std::uint64_t code, const std::string& reason);

  // Stop closes every connection, listener and channel and joins every
  // thread. Idempotent; the destructor calls it.
  void Stop();

 private:
  friend class Tunnel;
  friend class PublicEndpoint;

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

  // ---- called by Tunnel and PublicEndpoint ----
  const TunnelServerOptions& options() const { return options_; }
  // recordLocked is key's record, made when missing; null when the records
  // are full and none can be dropped. mu_ held.
  TunnelRecord* recordLocked(const std::string& key);
  platform::ThreadSet& threads() { return threads_; }
  std::string newChannelId(const std::string& key, std::uint64_t seq) const;
  // registerTunnel answers one REGISTER on the tunnel's registration stream.
  void registerTunnel(const std::shared_ptr<Tunnel>& tunnel, const rzv::PlixMessage& message);
  // currentTunnel is the tunnel that serves key now, or null.
  std::shared_ptr<Tunnel> currentTunnel(const std::string& key) const;
  // tunnelEnded forgets a tunnel whose connection has ended.
  void tunnelEnded(const std::shared_ptr<Tunnel>& tunnel);
  // update changes key's record under the lock and wakes the waiters.
  void update(const std::string& key, const std::function<void(TunnelRecord&)>& change);
  bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) const;
  std::vector<std::shared_ptr<Tunnel>> tunnelsOfKeyLocked(const std::string& key) const;
  void closeEndpoint(const std::string& key, const std::shared_ptr<PublicEndpoint>& endpoint);

  TunnelServerOptions options_;
  std::string certPem_;
  std::unique_ptr<quic::Listener> listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, RouteState> routes_;     // guarded by mu_
  std::map<std::string, TunnelRecord> records_;  // guarded by mu_
  std::set<std::shared_ptr<Tunnel>> tunnels_;    // guarded by mu_: every live connection
  bool stopping_ = false;                        // guarded by mu_

  // threads_ runs the per-connection, per-stream and per-listener threads;
  // Stop joins them after closing what they wait on.
  platform::ThreadSet threads_;
  // acceptThread_ and sweepThread_ are declared last: they use everything
  // above.
  std::thread acceptThread_;
  std::thread sweepThread_;
};

}  // namespace raziviz::server
