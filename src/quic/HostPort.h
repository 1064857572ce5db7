#pragma once

#include <cstdint>
#include <string>

#include "platform/Result.h"

namespace raziviz::quic {

// HostPort is a dial address taken apart.
struct HostPort {
  std::string Host;  // without brackets
  std::uint16_t Port = 0;
};

// SplitHostPort takes "host:port", "[v6-literal]:port" apart. A bare IPv6
// literal with a port ("::1:443") is ambiguous and refused, as is a missing
// or out-of-range port.
Result<HostPort> SplitHostPort(const std::string& address);

// IsIpLiteral tells whether host is an IPv4 or IPv6 address rather than a
// name (names get SNI, literals never do).
bool IsIpLiteral(const std::string& host);

}  // namespace raziviz::quic
