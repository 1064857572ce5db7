#pragma once

#include <cstdint>
#include <string>

namespace raziviz::quic {

// PeerSettings is what the peer announced during the handshake: its
// transport parameters and, as a server sees them, the server name the
// client asked for. All zero and empty until the handshake has completed.
struct PeerSettings {
  std::uint64_t MaxIdleTimeoutNs = 0;
  std::uint64_t MaxAckDelayNs = 0;
  std::uint64_t AckDelayExponent = 0;
  std::uint64_t InitialMaxStreamsBidi = 0;
  std::uint64_t InitialMaxStreamsUni = 0;
  std::uint64_t InitialMaxStreamDataBidiLocal = 0;
  std::uint64_t InitialMaxStreamDataBidiRemote = 0;
  std::uint64_t InitialMaxStreamDataUni = 0;
  std::uint64_t InitialMaxData = 0;
  std::uint64_t ActiveConnectionIdLimit = 0;
  std::uint64_t MaxDatagramFrameSize = 0;
  bool DisableActiveMigration = false;
  // ServerName is the client's SNI; empty when it sent none, and always on
  // the client side.
  std::string ServerName;
};

}  // namespace raziviz::quic
