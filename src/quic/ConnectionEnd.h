#pragma once

#include <cstdint>
#include <string>

#include "platform/Result.h"

namespace raziviz::quic {

// ConnectionEnd says how a connection ended. Text is the one line every
// blocked or later call on the connection and its streams fails with.
struct ConnectionEnd {
  enum class Cause {
    None,              // still open
    Application,       // closed with an application error code
    Transport,         // a QUIC or TLS failure, ours or the peer's
    IdleTimeout,       // silence: idle timeout, or none during the handshake
    HandshakeTimeout,  // the handshake took too long
    VersionMismatch,   // no QUIC version in common
    Network,           // the socket failed
  };
  enum class Side { Local, Remote };

  Cause Why = Cause::None;
  Side By = Side::Local;
  std::uint64_t Code = 0;
  std::string Reason;
  std::string Text;
  // Kind is what callers decide on: TimedOut for silence, Reset for the
  // peer's close, Closed for ours, the socket's kind for a network failure.
  ErrorKind Kind = ErrorKind::Other;

  bool Ended() const { return Why != Cause::None; }
  Error AsError() const { return Error{Text, Kind}; }
};

}  // namespace raziviz::quic
