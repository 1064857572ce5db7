#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quic/SendShape.h"
#include "quic/Versions.h"

namespace raziviz::quic {

// ServerConfig holds the settings of a Listener and of every connection it
// accepts.
struct ServerConfig {
  // CertPem/KeyPem hold the certificate chain and key as PEM text; when
  // empty, CertFile/KeyFile name PEM files instead.
  std::string CertPem;
  std::string KeyPem;
  std::string CertFile;
  std::string KeyFile;
  // Alpn lists the application protocols the server accepts, preferred
  // first. With RequireAlpn a client offering none of them is refused with
  // a TLS alert; without it the handshake goes on with no protocol chosen.
  std::vector<std::string> Alpn{"PLIX_PRO"};
  bool RequireAlpn = true;
  // Versions lists the QUIC versions the server speaks, preferred first. A
  // client that starts with any other version gets a Version Negotiation
  // packet listing exactly these; versions the library lacks are only
  // advertised, never spoken.
  std::vector<std::uint32_t> Versions{kVersion1, kVersion2};
  std::uint64_t MaxIncomingBidiStreams = 1000000;
  std::uint64_t MaxIncomingUniStreams = 1000000;
  std::uint64_t StreamWindow = 512 * 1024;
  std::uint64_t MaxStreamWindow = 6 * 1024 * 1024;
  std::uint64_t ConnectionWindow = 768 * 1024;
  std::uint64_t MaxConnectionWindow = 15 * 1024 * 1024;
  // UnreadBudget bounds the received bytes, not yet read, whose connection
  // credit went back on arrival: within it a stream whose reader has
  // stopped holds only its own window of the connection's; beyond it credit
  // goes back as bytes are read. So the connection never holds more than
  // this plus MaxConnectionWindow unread (55 MiB), however many streams
  // stall, and eight streams stalled at their grown windows (48 MiB) leave
  // room for the others.
  std::uint64_t UnreadBudget = 40 * 1024 * 1024;
  std::chrono::milliseconds IdleTimeout{30000};
  // KeepAlive of zero sends no PINGs from the server side.
  std::chrono::milliseconds KeepAlive{0};
  // Shape is how the connections put packets on the wire (see SendShape).
  SendShape Shape;
};

}  // namespace raziviz::quic
