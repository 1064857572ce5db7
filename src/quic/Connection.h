#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Result.h"
#include "quic/ClientConfig.h"
#include "quic/ConnectionEnd.h"
#include "quic/ConnectionStats.h"
#include "quic/PeerSettings.h"
#include "quic/Stream.h"

namespace raziviz::quic {

class ClientDriver;
class Session;

// Connection is one QUIC connection, dialled (client) or accepted from a
// Listener (server). Every call is thread-safe and blocking. When the
// connection ends (either side closes, a timeout, a failure) every blocked
// call wakes and every later one fails with the end's text.
class Connection {
 public:
  // Dial connects to host:port (the two are joined as "host:port" text and
  // split again, so an IPv6 literal needs brackets) and returns after the
  // handshake. The name is looked up now; the first IPv4 address wins.
  // Fails with a one-line reason: a lookup or socket error, a TLS failure,
  // "timeout: no recent network activity" (no packet from the server for
  // config.HandshakeSilence), "timeout: handshake did not complete in time"
  // (config.HandshakeTimeout), or "no compatible QUIC version found (...)".
  static Result<std::shared_ptr<Connection>> Dial(const std::string& host, std::int64_t port,
                                                  const ClientConfig& config);

  // Made by Dial and by Listener::Accept.
  Connection(std::shared_ptr<Session> session, std::unique_ptr<ClientDriver> driver);
  // Closes the connection (code 0) if it is still open and, for a dialled
  // one, stops its I/O thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // AcceptStream waits for the next bidirectional stream the peer opens;
  // fails with the end's text once the connection has ended.
  Result<std::shared_ptr<Stream>> AcceptStream();

  // OpenStream opens a bidirectional stream at once; fails without waiting
  // when the peer allows no more streams.
  Result<std::shared_ptr<Stream>> OpenStream();

  // Close ends the connection with an application error code and reason.
  // A close asked for before the handshake is confirmed is held back until
  // it is (or a short wait passes), so the peer sees the code and reason.
  void Close(std::uint64_t code, const std::string& reason);

  // Forget ends the connection at once and sends nothing: no close now, and
  // the peer's later packets are dropped unanswered (no stateless reset),
  // as by a server that lost its state in a crash. The peer sees only
  // silence. Local calls fail with kForgottenText (quic/CloseText.h).
  void Forget();

  // CloseInfo says how the connection ended (Why None: still open).
  ConnectionEnd CloseInfo() const;

  // Version is the QUIC version in use (kVersion1 or kVersion2).
  std::uint32_t Version() const;

  ConnectionStats Stats() const;

  // Peer is what the peer announced in the handshake (see PeerSettings).
  PeerSettings Peer() const;

 private:
  std::shared_ptr<Session> session_;
  // driver_ owns a dialled connection's I/O thread (null when accepted); it
  // is destroyed first, so the thread is joined before anything it uses
  // goes away.
  std::unique_ptr<ClientDriver> driver_;
};

}  // namespace raziviz::quic
