#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Result.h"
#include "quic/ClientConfig.h"
#include "quic/ServerConfig.h"

// GnuTLS pieces of the QUIC layer: credentials, sessions set up for QUIC,
// and readable texts for handshake failures. Internal to src/quic.
namespace raziviz::quic {

using Credentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

struct TlsSessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDeleter>;

// ClientCredentials trusts the system store, the PEM bundle named by
// SSL_CERT_FILE (GnuTLS does not read that variable itself) and the
// config's extra anchors.
Result<Credentials> ClientCredentials(const ClientConfig& config);

// ServerCredentials loads the config's certificate chain and key.
Result<Credentials> ServerCredentials(const ServerConfig& config);

// ClientTls makes a TLS 1.3 client session for QUIC: no tickets, no early
// data, one ALPN protocol, the server's certificate checked against
// serverName (a DNS name or an IP address); SNI only when sendSni. The
// session keeps a pointer to serverName: it must outlive the session.
Result<TlsSession> ClientTls(const Credentials& creds, const std::string& serverName, bool sendSni,
                             const std::string& alpn, ngtcp2_crypto_conn_ref* ref);

// ServerTls makes a TLS 1.3 server session for QUIC.
Result<TlsSession> ServerTls(const Credentials& creds, const std::vector<std::string>& alpn, bool requireAlpn,
                             ngtcp2_crypto_conn_ref* ref);

// SelectedAlpn is the protocol the handshake agreed on, empty for none.
std::string SelectedAlpn(gnutls_session_t session);

// RequestedServerName is the server name (SNI) a client asked a server
// session for; empty when it sent none.
std::string RequestedServerName(gnutls_session_t session);

// HandshakeFailureText explains why our side of the handshake failed:
// the certificate check's findings, or the TLS library's error and alert.
std::string HandshakeFailureText(gnutls_session_t session, int tlsError, std::uint8_t alert);

// AlertName is the TLS alert's description ("unknown alert N" if none).
std::string AlertName(std::uint8_t alert);

}  // namespace raziviz::quic
