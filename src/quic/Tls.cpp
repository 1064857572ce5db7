/*
 * Turns configuration into GnuTLS credentials, credentials into sessions wired to ngtcp2, and
 * handshake outcomes into plain strings. Credentials come first and may serve many sessions: a
 * session borrows the raw pointer without sharing ownership, so the caller must keep the
 * Credentials alive until the last session using them is destroyed. Client and server sessions go
 * through the same steps: create, set priorities, install the QUIC hooks, attach the connection
 * reference, attach credentials, then set ALPN. Raw handles pass into owning pointers as soon as
 * they exist, so an early error return releases them.
 */
#include "quic/Tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <atomic>

#include "platform/Environment.h"
#include "platform/FilePath.h"
#include "platform/Log.h"
#include "quic/TlsLibrary.h"

namespace raziviz::quic {

namespace {

// TLS 1.3 only, the QUIC-capable AEADs with AES-128-GCM first (cheapest
// with AES-NI), and no middlebox compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

Error tlsError(const std::string& what, int rv) { return Error{what + ": " + gnutls_strerror(rv)}; }

// The library is initialised before the first allocation, and its failure is passed on unchanged.
// The shared pointer's deleter frees the credentials when the last holder lets go.
Result<Credentials> newCredentials() {
  if (Status init = InitTlsLibrary(); !init) return init.error();
  gnutls_certificate_credentials_t raw = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&raw);
  if (rv != 0) return tlsError("TLS credentials", rv);
  return Credentials(raw, gnutls_certificate_free_credentials);
}

// Borrows the string's bytes without copying, so s must outlive every use of the result. The
// const_cast is there because the GnuTLS struct has no const form; the calls here only read
// through it.
gnutls_datum_t datum(const std::string& s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned int>(s.size())};
}

// addTrustFile adds the PEM certificates of the file at the UTF-8 path as
// trust anchors. The file is read here rather than by GnuTLS, which opens
// it with the C runtime's narrow fopen: on Windows that reads the name in
// the ANSI code page and misses a path with letters outside it.
Status addTrustFile(gnutls_certificate_credentials_t c, const std::string& path) {
  auto pem = platform::ReadFileContents(path);
  if (!pem) return pem.error();
  gnutls_datum_t data = datum(*pem);
  int rv = gnutls_certificate_set_x509_trust_mem(c, &data, GNUTLS_X509_FMT_PEM);
  // A result of zero or more is the number of certificates processed, so only a negative one is an
  // error. The path becomes the prefix of the error text.
  if (rv < 0) return tlsError(path, rv);
  return Status::Ok();
}

}  // namespace

Result<Credentials> ClientCredentials(const ClientConfig& config) {
  auto creds = newCredentials();
  if (!creds) return creds.error();
  gnutls_certificate_credentials_t c = creds->get();
  // A machine without a system store still works with explicit anchors, so
  // a failure here is not fatal; verification reports the missing trust.
  gnutls_certificate_set_x509_system_trust(c);
  if (auto file = platform::GetEnvironment("SSL_CERT_FILE"); file && !file->empty()) {
    Status added = addTrustFile(c, *file);
    // Not fatal (the system store may be enough), but a user who set the
    // variable wants to know; once per process, not once per dial.
    static std::atomic<bool> warned{false};
    // The flag is exchanged only after a failure, so a successful load leaves it unset. When
    // several threads fail together, one gets false back and logs; the others get true and stay
    // quiet.
    if (!added && !warned.exchange(true)) {
      platform::LogLine("SSL_CERT_FILE: " + added.error().text + "; only the system's trust store is used");
    }
  }
  // Unlike the two sources above, anchors named in the config are mandatory: a failure here ends
  // the call. Each source adds to the trust list and replaces nothing.
  if (!config.ExtraTrustFile.empty()) {
    if (Status added = addTrustFile(c, config.ExtraTrustFile); !added) {
      return added.error().Prefixed("trust file: ");
    }
  }
  if (!config.ExtraTrustPem.empty()) {
    gnutls_datum_t pem = datum(config.ExtraTrustPem);
    int rv = gnutls_certificate_set_x509_trust_mem(c, &pem, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return tlsError("trust anchors", rv);
  }
  return creds;
}

Result<Credentials> ServerCredentials(const ServerConfig& config) {
  auto creds = newCredentials();
  if (!creds) return creds.error();
  int rv;
  // A non-empty CertPem selects the in-memory pair as a whole: the key then comes from KeyPem, and
  // both file paths are ignored.
  if (!config.CertPem.empty()) {
    gnutls_datum_t cert = datum(config.CertPem);
    gnutls_datum_t key = datum(config.KeyPem);
    rv = gnutls_certificate_set_x509_key_mem(creds->get(), &cert, &key, GNUTLS_X509_FMT_PEM);
  } else {
    rv = gnutls_certificate_set_x509_key_file(creds->get(), config.CertFile.c_str(), config.KeyFile.c_str(),
                                              GNUTLS_X509_FMT_PEM);
  }
  if (rv < 0) return tlsError("server certificate", rv);
  return creds;
}

Result<TlsSession> ClientTls(const Credentials& creds, const std::string& serverName, bool sendSni,
                             const std::string& alpn, ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t raw = nullptr;
  int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tlsError("TLS session", rv);
  TlsSession s(raw);
  const char* where = nullptr;
  if ((rv = gnutls_priority_set_direct(raw, kPriority, &where)) != 0) {
    return tlsError("TLS priority", rv);
  }
  // Installs the hooks through which ngtcp2 receives the handshake messages and traffic secrets,
  // since QUIC carries these itself instead of in TLS records.
  if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) {
    return Error{"TLS session: cannot set up for QUIC"};
  }
  // The ngtcp2 hooks find their connection through this pointer, so ref must stay valid for as
  // long as the session can call them.
  gnutls_session_set_ptr(raw, ref);
  if ((rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds.get())) != 0) {
    return tlsError("TLS credentials", rv);
  }
  gnutls_datum_t proto = datum(alpn);
  if ((rv = gnutls_alpn_set_protocols(raw, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
    return tlsError("ALPN", rv);
  }
  // Leaving SNI out changes only what the server is told; the certificate is still checked against
  // serverName below.
  if (sendSni) {
    rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
    if (rv != 0) return tlsError("server name", rv);
  }
  // Checks the chain and the name (DNS or IP SAN) during the handshake.
  gnutls_session_set_verify_cert(raw, serverName.c_str(), 0);
  return s;
}

Result<TlsSession> ServerTls(const Credentials& creds, const std::vector<std::string>& alpn, bool requireAlpn,
                             ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t raw = nullptr;
  // Tickets are not ruled out as on the client; the server just doesn't send them by itself after
  // the handshake.
  int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tlsError("TLS session", rv);
  TlsSession s(raw);
  const char* where = nullptr;
  if ((rv = gnutls_priority_set_direct(raw, kPriority, &where)) != 0) {
    return tlsError("TLS priority", rv);
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) {
    return Error{"TLS session: cannot set up for QUIC"};
  }
  gnutls_session_set_ptr(raw, ref);
  if ((rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds.get())) != 0) {
    return tlsError("TLS credentials", rv);
  }
  std::vector<gnutls_datum_t> protos;
  for (const std::string& p : alpn) protos.push_back(datum(p));
  // With an empty list no ALPN is configured, and requireAlpn has no effect. Otherwise it decides
  // whether a client with no protocol in common fails the handshake.
  if (!protos.empty()) {
    rv = gnutls_alpn_set_protocols(raw, protos.data(), static_cast<unsigned>(protos.size()),
                                   requireAlpn ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv != 0) return tlsError("ALPN", rv);
  }
  return s;
}

std::string SelectedAlpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return "";
  // The bytes belong to the session, so they are copied out.
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::string RequestedServerName(gnutls_session_t session) {
  char name[256];
  std::size_t len = sizeof name;
  unsigned int type = 0;
  // A name too long for the buffer makes the call fail and reads as no name.
  if (gnutls_server_name_get(session, name, &len, &type, 0) != 0 || type != GNUTLS_NAME_DNS) return "";
  return std::string(name, len);
}

std::string AlertName(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  if (name == nullptr) return "unknown alert " + std::to_string(alert);
  return name;
}

std::string HandshakeFailureText(gnutls_session_t session, int tlsError, std::uint8_t alert) {
  unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "TLS handshake failed: certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": ";
      text.append(reinterpret_cast<const char*>(out.data), out.size);
      // The printed status is allocated by GnuTLS and owned by the caller, so it is freed once its
      // text has been appended.
      gnutls_free(out.data);
    }
    return text;
  }
  std::string text = "TLS handshake failed";
  // Here tlsError is the parameter, which hides the helper function of that name. Zero means
  // nothing to report for either value: with both zero the text stays "TLS handshake failed", and
  // an alert of 200, which has no name, adds " (alert: unknown alert 200)".
  if (tlsError != 0) text += std::string(": ") + gnutls_strerror(tlsError);
  if (alert != 0) text += " (alert: " + AlertName(alert) + ")";
  return text;
}

}  // namespace raziviz::quic
