#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "platform/Socket.h"

namespace raziviz::platform {

enum class Transport { Tcp, Udp };

// SocketAddress is one resolved IPv4 or IPv6 socket address, kept as the bytes
// of the system's sockaddr so that this header needs no system headers.
struct SocketAddress {
  std::array<std::uint8_t, 128> bytes{};
  std::uint32_t size = 0;

  // ToString is "127.0.0.1:80" or "[::1]:80"; empty for an empty address.
  std::string ToString() const;
  // Port is the port in host byte order; 0 for an empty address.
  std::uint16_t Port() const;
};

// HostPort is an address text split into its host and port texts.
struct HostPort {
  std::string host;
  std::string port;
};

// SplitHostPort splits "host:port", "[v6-host]:port" or "[v6-host%zone]:port"
// into host and port. Fails with "address <a>: missing port in address",
// "address <a>: too many colons in address" and the like.
Result<HostPort> SplitHostPort(std::string_view address);

// JoinHostPort is the inverse of SplitHostPort: a host with a colon in it
// (an IPv6 literal) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// IsValidPort accepts what a port text may be: a decimal number from 0 to
// 65535 or a service name ("http"). Numbers out of range are refused here
// because some resolvers would take them modulo 65536.
bool IsValidPort(std::string_view port);

// Resolve looks host up for the transport and returns its addresses in the
// resolver's order. An empty host means the loopback address. The port must
// be a decimal number from 0 to 65535 or a service name. Fails with
// "lookup <host>: <system text>" or "address <port>: invalid port".
Result<std::vector<SocketAddress>> Resolve(Transport transport, std::string_view host,
                                           std::string_view port);

// SystemErrorText is the system's text for an error number (errno on POSIX,
// a WSA error on Windows), starting with a small letter as network error
// texts usually do: "connection refused".
std::string SystemErrorText(int code);
// SystemErrorKind is the kind of the same error number: refused, timed out,
// reset, invalid argument or other.
ErrorKind SystemErrorKind(int code);

// LocalAddressOf and PeerAddressOf ask the system for a socket's own and its
// peer's address; an empty address when it cannot say.
SocketAddress LocalAddressOf(NativeSocket handle);
SocketAddress PeerAddressOf(NativeSocket handle);

// TransportName is "tcp" or "udp", as error texts name the transport.
const char* TransportName(Transport transport);

}  // namespace raziviz::platform
