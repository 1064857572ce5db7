#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "quic/ConnectionEnd.h"

// The texts a connection's end is reported with.
namespace raziviz::quic {

inline constexpr const char* kIdleTimeoutText = "timeout: no recent network activity";
inline constexpr const char* kHandshakeTimeoutText = "timeout: handshake did not complete in time";
// kForgottenText ends a connection this side forgot (Connection::Forget).
inline constexpr const char* kForgottenText = "connection forgotten";

// HexCode writes code as 0x followed by lower-case hex digits; 0 is "0x0"
// (printf's %#x would print a bare "0").
std::string HexCode(std::uint64_t code);

// ApplicationErrorText: "Application error 0x0 (local): reason", without
// the colon part when reason is empty.
std::string ApplicationErrorText(std::uint64_t code, ConnectionEnd::Side side, const std::string& reason);

// TransportErrorText names a QUIC transport error code, and the TLS alert
// inside a crypto error code.
std::string TransportErrorText(std::uint64_t code, ConnectionEnd::Side side, const std::string& reason);

// NoCompatibleVersionText is the failure when the server speaks none of our
// versions.
std::string NoCompatibleVersionText(std::span<const std::uint32_t> ours, std::span<const std::uint32_t> offered);

}  // namespace raziviz::quic
