#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace raziviz::quic {

// ClientConfig holds every setting of an outgoing QUIC connection. The
// defaults are the production values; tests shorten the limits.
struct ClientConfig {
  // Alpn is the one application protocol offered; the server must pick it.
  std::string Alpn = "PLIX_PRO";
  // IdleTimeout is advertised as max_idle_timeout; the smaller of ours and
  // the server's ends a silent connection.
  std::chrono::milliseconds IdleTimeout{20000};
  // KeepAlive is the longest quiet period before we send a PING; it is
  // shortened to half the effective idle timeout when that is smaller.
  std::chrono::milliseconds KeepAlive{5000};
  std::uint64_t MaxIncomingBidiStreams = 1000000;
  std::uint64_t MaxIncomingUniStreams = 1000000;
  // StreamWindow and ConnectionWindow are the initial receive windows; the
  // library grows them up to the Max values when the reader keeps up.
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
  std::chrono::milliseconds MaxAckDelay{26};
  std::uint64_t AckDelayExponent = 3;
  std::uint64_t ActiveConnectionIdLimit = 4;
  // HandshakeSilence ends a handshake during which the server has sent
  // nothing for this long; HandshakeTimeout ends any handshake this long
  // after it began.
  std::chrono::milliseconds HandshakeSilence{5000};
  std::chrono::milliseconds HandshakeTimeout{10000};
  // ExtraTrustFile and ExtraTrustPem add trust anchors to the system store
  // and to the bundle named by SSL_CERT_FILE; empty means none.
  std::string ExtraTrustFile;
  std::string ExtraTrustPem;
};

}  // namespace raziviz::quic
