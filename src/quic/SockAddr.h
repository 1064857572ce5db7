#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace raziviz::quic {

// SockAddr is an IPv4 or IPv6 socket address held by value.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }

  // Same family, address and port.
  bool operator==(const SockAddr& other) const;

  // "1.2.3.4:5" or "[::1]:5".
  std::string ToString() const;
};

}  // namespace raziviz::quic
