/*
 * Takes "host:port" text apart and puts it together, and reads, compares and builds binary socket
 * addresses. SplitHostPort looks only at brackets and colons, so a successful split says nothing
 * about the port being usable; IsValidPort and IsIpLiteral judge the parts. The SocketAddress
 * methods pick the IPv4 or IPv6 layout by the family held in the bytes. Ports are numbers in host
 * order for callers and in network order inside the bytes.
 */
#include "platform/SocketAddress.h"

#include "platform/SocketHeaders.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace raziviz::platform {

namespace {

// The message quotes the whole address, as in "address foo: missing port in address".
Error addressError(std::string_view address, const char* why) {
  return Error{"address " + std::string(address) + ": " + why, ErrorKind::Malformed};
}

}  // namespace

// The rules are those of the usual "host:port" notation: brackets are needed
// around a host with colons in it, and only there.
Result<HostPort> SplitHostPort(std::string_view address) {
  // The last colon is taken as the one before the port: in "[::1]:80" it is at index 5, right
  // after the bracket at 4.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return addressError(address, "missing ']' in address");
    // "[::1]" gets this far because its inner colons satisfied the check above. Returning here
    // also keeps the read of address[end + 1] below in range.
    if (end + 1 == address.size()) return addressError(address, "missing port in address");
    if (end + 1 != colon) {
      // "[::1]:80:90" has a colon after the bracket but a later one is the last, so it has too
      // many; "[::1]x:80" has no port directly after the bracket.
      return addressError(address, address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  }
  // The port may be empty: "host:" splits into "host" and "". IsValidPort refuses that.
  std::string_view port = address.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A host with colons gets brackets so that SplitHostPort can find the port again: "::1" and "80"
  // give "[::1]:80". The host must come without brackets of its own.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool IsValidPort(std::string_view port) {
  if (port.empty()) return false;
  // A leading letter makes it a service name, of which only the characters are checked, not
  // whether the system knows it.
  if (std::isalpha(static_cast<unsigned char>(port.front()))) {
    for (char c : port) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
  }
  unsigned long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and a long string of digits cannot
    // overflow it. Leading zeros pass, as in "0080".
    if (value > 65535) return false;
  }
  return true;
}

bool IsIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // only IPv6 has colons
  // Otherwise four decimal parts of at most 255 each, and nothing else.
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part comes from a leading, doubled or trailing dot. Three digits at most keep value
    // within 999 until the range check below.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::string SocketAddress::ToString() const {
  char host[INET6_ADDRSTRLEN] = {};
  sockaddr_storage ss{};
  // The copy gives the casts below properly aligned storage. Bytes beyond size stay zero, so an
  // empty address has neither family and yields an empty string.
  std::memcpy(&ss, bytes.data(), std::min<std::size_t>(size, sizeof ss));
  if (ss.ss_family == AF_INET) {
    // Written out by hand: the system's formatter goes through printf,
    // whose deep stack would stay resident in every channel thread that
    // dials (each thread keeps every page of its stack it once touched).
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    const std::uint32_t ip = ntohl(in->sin_addr.s_addr);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
      text += std::to_string((ip >> shift) & 0xffU);
      text += shift == 0 ? ':' : '.';
    }
    return text + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The brackets keep the port apart from the colons of the address. A scope id is not written.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

std::uint16_t SocketAddress::Port() const {
  sockaddr_storage ss{};
  std::memcpy(&ss, bytes.data(), std::min<std::size_t>(size, sizeof ss));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  // Also the answer for an empty address, so 0 does not tell it from an address whose port is 0.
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

// IPv4 and IPv6 addresses are equal when address and port are; padding, flow label and scope id do
// not count. An IPv4 address never equals its IPv4-mapped IPv6 form, since the families differ.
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
  // Other families are compared byte for byte over size; two empty addresses are equal.
  return size == other.size && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
}

// Each family other than AF_INET6 gets the IPv4 wildcard. The port is taken in host order.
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

// Returns the first IPv4 address, or the first of all when there is none. The list must not be
// empty, and the reference points into it, so the list must outlive its use.
const SocketAddress& PreferIpv4(const std::vector<SocketAddress>& addresses) {
  for (const SocketAddress& a : addresses) {
    if (a.Family() == AF_INET) return a;
  }
  return addresses.front();
}

const char* TransportName(Transport transport) { return transport == Transport::Tcp ? "tcp" : "udp"; }

}  // namespace raziviz::platform
