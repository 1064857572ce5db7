#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quic/SendShape.h"
#include "server/PublicRoute.h"
#include "server/TunnelEvents.h"

namespace raziviz::server {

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
  std::function<void(const std::string& key, PublicTransport transport, const std::string& host, std::uint16_t port)>
      OnPublicListener;
  // RefusalDrain bounds how long a refused registration waits for the client
  // to read its REGISTER_RESULT before the connection is closed.
  std::chrono::milliseconds RefusalDrain{3000};
  // Events, when set, is told what the server sees (see TunnelEvents); the
  // server keeps it until its last thread has ended.
  std::shared_ptr<TunnelEvents> Events;
};

}  // namespace raziviz::server
