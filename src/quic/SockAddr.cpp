/*
 * Compares socket addresses and formats them as text, reading the stored bytes as the IPv4 or IPv6
 * layout that the family field selects.
 */
#include "quic/SockAddr.h"

#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace raziviz::quic {

bool SockAddr::operator==(const SockAddr& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    // Both ports are in network byte order, so they compare without conversion.
    return a->sin_port == b->sin_port &&
           std::memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr) == 0;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    // Flow label and scope id take no part in the comparison.
    return a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  // Two default-constructed addresses match here: equal families, len 0 on both sides, and memcmp
  // of zero bytes gives 0.
  return len == other.len && std::memcmp(&storage, &other.storage, len) == 0;
}

std::string SockAddr::ToString() const {
  char host[INET6_ADDRSTRLEN] = "?";
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // The brackets keep the address's own colons apart from the one before the port.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

}  // namespace raziviz::quic
