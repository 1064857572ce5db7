#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NativeSocket.h"
#include "platform/Result.h"

// The system's socket address, declared only: SocketAddress hands out
// pointers to it for the system's calls.
struct sockaddr;

namespace raziviz::platform {

enum class Transport { Tcp, Udp };

// SocketAddress is one IPv4 or IPv6 socket address held by value, kept as the
// bytes of the system's sockaddr (aligned as sockaddr_storage is) so that
// this header needs no system headers.
struct SocketAddress {
  alignas(8) std::array<std::uint8_t, 128> bytes{};
  // size is how many of the bytes the address takes (a socklen_t).
  std::uint32_t size = 0;

  // ToString is "127.0.0.1:80" or "[::1]:80"; empty for an empty address.
  std::string ToString() const;
  // Port is the port in host byte order; 0 for an empty address.
  std::uint16_t Port() const;
  // Family is AF_INET, AF_INET6, or 0 (AF_UNSPEC) for an empty address.
  int Family() const;
  // IsWildcard tells the address that stands for every local address of its
  // family (0.0.0.0 or ::), whatever the port.
  bool IsWildcard() const;
  // Raw is the address for the system's socket calls.
  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(bytes.data()); }
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(bytes.data()); }

  // Two addresses are equal when family, address and port are (the rest of
  // an IPv6 address, flow label and scope, does not count).
  bool operator==(const SocketAddress& other) const;
};

// AnyAddress is the wildcard address of family (AF_INET6, or else AF_INET)
// with port: what a socket binds to when any local address will do.
SocketAddress AnyAddress(int family, std::uint16_t port = 0);

// PreferIpv4 picks the first IPv4 address of addresses, or the first address
// when there is none; addresses must not be empty.
const SocketAddress& PreferIpv4(const std::vector<SocketAddress>& addresses);

// HostPort is an address text split into its host and port texts.
struct HostPort {
  std::string host;
  std::string port;
};

// SplitHostPort splits "host:port", "[v6-host]:port" or "[v6-host%zone]:port"
// into host and port. Fails with "address <a>: missing port in address",
// "address <a>: too many colons in address" and the like.
Result<HostPort> SplitHostPort(std::string_view address);

// IsIpLiteral tells an IPv4 or IPv6 address ("10.0.0.5", "::1",
// "fe80::1%eth0") from a host name, without looking anything up.
bool IsIpLiteral(std::string_view host);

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
Result<std::vector<SocketAddress>> Resolve(Transport transport, std::string_view host, std::string_view port);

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
