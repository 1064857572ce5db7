#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace raziviz::platform {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  return text;
}

}  // namespace

std::string SocketAddress::ToString() const {
  char host[INET6_ADDRSTRLEN] = {};
  sockaddr_storage ss{};
  std::memcpy(&ss, bytes.data(), std::min<std::size_t>(size, sizeof ss));
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

std::uint16_t SocketAddress::Port() const {
  sockaddr_storage ss{};
  std::memcpy(&ss, bytes.data(), std::min<std::size_t>(size, sizeof ss));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

int SocketAddress::Family() const {
  // The bytes of an empty address are zero: AF_UNSPEC.
  return reinterpret_cast<const sockaddr*>(bytes.data())->sa_family;
}

bool SocketAddress::IsWildcard() const {
  if (Family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(bytes.data())->sin6_addr);
  }
  if (Family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(bytes.data())->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return false;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(bytes.data());
    const auto* b = reinterpret_cast<const sockaddr_in*>(other.bytes.data());
    return a->sin_port == b->sin_port && std::memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr) == 0;
  }
  if (Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(bytes.data());
    const auto* b = reinterpret_cast<const sockaddr_in6*>(other.bytes.data());
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return size == other.size && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
}

SocketAddress AnyAddress(int family, std::uint16_t port) {
  SocketAddress out;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out.bytes.data());
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    out.size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(out.bytes.data());
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    out.size = sizeof(sockaddr_in);
  }
  return out;
}

const SocketAddress& PreferIpv4(const std::vector<SocketAddress>& addresses) {
  for (const SocketAddress& a : addresses) {
    if (a.Family() == AF_INET) return a;
  }
  return addresses.front();
}

Result<std::vector<SocketAddress>> Resolve(Transport transport, std::string_view host,
                                           std::string_view port) {
  if (!IsValidPort(port)) return Error{"address " + std::string(port) + ": invalid port"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  const std::string hostText(host);
  const std::string portText(port);
  addrinfo* raw = nullptr;
  // Without a host the resolver gives the loopback addresses.
  const int rc = getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &raw);
  AddrInfoList list(raw);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? SystemErrorText(errno) : lowerFirst(gai_strerror(rc));
    if (rc == EAI_NONAME || rc == EAI_NODATA) why = "no such host";
    return Error{"lookup " + hostText + ": " + why};
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(SocketAddress{}.bytes)) continue;
    SocketAddress a;
    std::memcpy(a.bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.size = static_cast<std::uint32_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  if (out.empty()) return Error{"lookup " + hostText + ": no suitable address"};
  return out;
}

SocketAddress LocalAddressOf(NativeSocket handle) {
  SocketAddress a;
  socklen_t len = sizeof a.bytes;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(a.bytes.data()), &len) == 0) a.size = len;
  return a;
}

SocketAddress PeerAddressOf(NativeSocket handle) {
  SocketAddress a;
  socklen_t len = sizeof a.bytes;
  if (getpeername(handle, reinterpret_cast<sockaddr*>(a.bytes.data()), &len) == 0) a.size = len;
  return a;
}

ErrorKind SystemErrorKind(int code) {
  switch (code) {
    case ECONNREFUSED:
      return ErrorKind::Refused;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return ErrorKind::Reset;
    case EINVAL:
      return ErrorKind::InvalidArgument;
    default:
      return ErrorKind::Other;
  }
}

std::string SystemErrorText(int code) {
  char buf[256];
  // The GNU form returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return lowerFirst(text != nullptr ? text : "unknown error");
}

}  // namespace raziviz::platform
