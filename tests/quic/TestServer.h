#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/ClientConfig.h"
#include "quic/Connection.h"
#include "quic/Listener.h"
#include "quic/SelfSignedCert.h"
#include "quic/ServerConfig.h"

namespace raziviz::quic::testing {

// TestCertificate is one self-signed certificate for the whole test
// process (key generation costs a few milliseconds).
inline const CertificatePem& TestCertificate() {
  static const CertificatePem pem = [] {
    auto made = MakeSelfSignedCert();
    if (!made) ADD_FAILURE() << made.error().text;
    return made ? made.value() : CertificatePem{};
  }();
  return pem;
}

// ServerWithTestCertificate is config serving the test certificate.
inline ServerConfig ServerWithTestCertificate(ServerConfig config = {}) {
  config.CertPem = TestCertificate().CertPem;
  config.KeyPem = TestCertificate().KeyPem;
  return config;
}

// TrustingClient is a client config that trusts the test certificate.
inline ClientConfig TrustingClient(ClientConfig config = {}) {
  config.ExtraTrustPem = TestCertificate().CertPem;
  return config;
}

// TestServer is a Listener on loopback serving the test certificate.
class TestServer {
 public:
  explicit TestServer(const ServerConfig& config = {}, const std::string& address = "127.0.0.1") {
    auto listener = Listener::Listen(address, 0, ServerWithTestCertificate(config));
    if (!listener) {
      ADD_FAILURE() << "listen: " << listener.error().text;
      return;
    }
    listener_ = std::move(listener.value());
  }

  Listener& listener() { return *listener_; }
  std::int64_t Port() const { return listener_ ? listener_->Port() : 0; }

  // Accept returns the next connection, failing the test when there is none.
  std::shared_ptr<Connection> Accept() {
    auto c = listener_->Accept();
    if (!c) {
      ADD_FAILURE() << "accept: " << c.error().text;
      return nullptr;
    }
    return c.value();
  }

 private:
  std::unique_ptr<Listener> listener_;
};

}  // namespace raziviz::quic::testing

namespace raziviz::quic::testing {

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// ReadAll reads stream to its end; a failure ends the text with
// "<error: ...>".
inline std::string ReadAll(Stream& stream, std::size_t chunk = 4096) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    platform::IoResult r = stream.Read(buf);
    if (r.eof()) return out;
    if (r.failed()) return out + "<error: " + r.error + ">";
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
}

}  // namespace raziviz::quic::testing
