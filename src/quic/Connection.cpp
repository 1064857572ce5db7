/*
 * Dials connections and passes calls on a Connection to its session. Dial resolves the address,
 * then makes one attempt, or two if the server asks for another version, each with a fresh driver
 * and session. The driver of the attempt that succeeds moves into the Connection, which thereby
 * owns the I/O thread; the other methods forward to the session.
 */
#include "quic/Connection.h"

#include <ngtcp2/ngtcp2.h>

#include "platform/SocketAddress.h"
#include "quic/ClientDriver.h"
#include "quic/Clock.h"
#include "quic/Session.h"
#include "quic/Tls.h"
#include "quic/Versions.h"

namespace raziviz::quic {

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& host, std::int64_t port,
                                                     const ClientConfig& config) {
  // Joined and split again, as the address is given to the user: a bare
  // IPv6 literal is ambiguous and refused.
  const std::string address = host + ":" + std::to_string(port);
  auto hostPort = platform::SplitHostPort(address);
  if (!hostPort) return hostPort.error();
  if (port < 0 || port > 65535) return Error{"address " + address + ": invalid port", ErrorKind::Malformed};
  auto resolved = platform::Resolve(platform::Transport::Udp, hostPort->host, hostPort->port);
  if (!resolved) return resolved.error();
  const platform::SocketAddress remote = platform::PreferIpv4(*resolved);
  auto creds = ClientCredentials(config);
  if (!creds) return creds.error();

  const std::uint64_t start = NowNs();
  // Converted to nanoseconds, the unit of NowNs: the default 10000 ms becomes 10,000,000,000.
  const std::uint64_t limit = static_cast<std::uint64_t>(config.HandshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  std::uint32_t version = kVersion1;
  std::uint32_t original = 0;
  // A second attempt follows a Version Negotiation packet only.
  for (int attempt = 0;; ++attempt) {
    ClientSessionParams params;
    params.Remote = remote;
    params.ServerName = hostPort->host;
    // TLS server names are host names, so an address literal is not sent as one.
    params.SendSni = !platform::IsIpLiteral(hostPort->host);
    params.Config = config;
    params.Creds = creds.value();
    params.Version = version;
    params.OriginalVersion = original;
    // The handshake limit counts from the first attempt.
    std::uint64_t elapsed = NowNs() - start;
    // With a limit of 10 s and 3 s spent on the first attempt, the second gets 7 s. Once the limit
    // is used up the unsigned subtraction would wrap to a huge value, so the least timeout, 1 ns,
    // is given instead.
    params.HandshakeTimeoutNs = elapsed < limit ? limit - elapsed : 1;

    auto driver = ClientDriver::Start(std::move(params));
    if (!driver) return driver.error();
    std::shared_ptr<Session> session = driver.value()->session();
    if (session->WaitEstablished().ok()) {
      return std::make_shared<Connection>(session, std::move(driver.value()));
    }
    ConnectionEnd end = session->End();
    // The attempt check bounds the loop: a second mismatch falls through to the error return, so a
    // server cannot keep the client dialling.
    if (end.Why == ConnectionEnd::Cause::VersionMismatch && attempt == 0) {
      std::vector<std::uint32_t> offered = session->OfferedVersions();
      std::uint32_t chosen =
          ngtcp2_select_version(kClientVersions, std::size(kClientVersions), offered.data(), offered.size());
      // ngtcp2_select_version returns 0 when the lists share no version. Choosing the version just
      // tried would only repeat the failed attempt.
      if (chosen != 0 && chosen != version) {
        original = version;
        version = chosen;
        // Leaving the iteration destroys this attempt's driver, which joins its thread and
        // releases its socket before the next one starts.
        continue;
      }
    }
    return end.AsError();
  }
}

// A null driver marks an accepted connection, whose I/O thread is not owned here; the destructor
// relies on this.
Connection::Connection(std::shared_ptr<Session> session, std::unique_ptr<ClientDriver> driver)
    : session_(std::move(session)), driver_(std::move(driver)) {}

Connection::~Connection() {
  if (driver_) {
    driver_.reset();  // closes an open connection, then joins the thread
  } else if (!session_->End().Ended()) {
    // There is no thread to join here, so the session is just asked to close, and only if it has
    // not ended already.
    session_->CloseAsync(0, "");
  }
}

Result<std::shared_ptr<Stream>> Connection::AcceptStream() { return session_->AcceptStream(); }

Result<std::shared_ptr<Stream>> Connection::OpenStream() { return session_->OpenStream(); }

void Connection::Close(std::uint64_t code, const std::string& reason) { session_->Close(code, reason); }

void Connection::Forget() { session_->Forget(); }

ConnectionEnd Connection::CloseInfo() const { return session_->End(); }

std::uint32_t Connection::Version() const { return session_->Version(); }

ConnectionStats Connection::Stats() const { return session_->Stats(); }

PeerSettings Connection::Peer() const { return session_->Peer(); }

}  // namespace raziviz::quic
