/*
 * Turns a host and port into a SockAddr through getaddrinfo, copying the chosen entry out before
 * the list that owns it is freed, and builds wildcard addresses without a lookup.
 */
#include "quic/Resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace raziviz::quic {

Result<SockAddr> Resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  // An empty host goes in as null, which getaddrinfo answers with the loopback address, as the
  // hints do not set AI_PASSIVE.
  int rv = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rv != 0) {
    std::string why = gai_strerrorA(rv);
    return Error{"lookup " + host + ": " + why};
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    // Only the first IPv6 entry is kept, and the search goes on, as a later IPv4 one still wins.
    if (chosen == nullptr && ai->ai_family == AF_INET6) chosen = ai;
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    return Error{"lookup " + host + ": no address"};
  }
  SockAddr out;
  std::memcpy(&out.storage, chosen->ai_addr, chosen->ai_addrlen);
  out.len = chosen->ai_addrlen;
  freeaddrinfo(list);
  return out;
}

SockAddr AnyAddress(int family) {
  SockAddr out;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    out.len = sizeof(sockaddr_in6);
  } else {
    // Every family other than AF_INET6 gets the IPv4 wildcard.
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

}  // namespace raziviz::quic
