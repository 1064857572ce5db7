#include "platform/SocketAddress.h"

#include <cctype>
#include <string>

namespace raziviz::platform {

namespace {

Error addressError(std::string_view address, const char* why) {
  return Error{"address " + std::string(address) + ": " + why};
}

}  // namespace

// The rules are those of the usual "host:port" notation: brackets are needed
// around a host with colons in it, and only there.
Result<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addressError(address, "missing port in address");
    if (end + 1 != colon) {
      return addressError(address, address[end + 1] == ':' ? "too many colons in address"
                                                           : "missing port in address");
    }
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return addressError(address, "unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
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

const char* TransportName(Transport transport) {
  return transport == Transport::Tcp ? "tcp" : "udp";
}

}  // namespace raziviz::platform
