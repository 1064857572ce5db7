#pragma once

#include <cstdint>
#include <string>

#include "platform/Result.h"
#include "quic/SockAddr.h"

namespace raziviz::quic {

// Resolve looks host up (a name, an IPv4 or an IPv6 literal) and returns
// its first IPv4 address, or its first address of any kind when it has no
// IPv4 one, with port set. Fails with the lookup's error text.
Result<SockAddr> Resolve(const std::string& host, std::uint16_t port);

// AnyAddress is the wildcard address of the family with port 0: what a
// client socket binds to.
SockAddr AnyAddress(int family);

}  // namespace raziviz::quic
