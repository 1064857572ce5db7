/*
 * Takes dial addresses apart by their brackets and last colon, and tells IP literals from names by
 * their characters alone, with no lookup. Both functions check text with allDigits and a length
 * limit before converting it, so std::stoul and std::stoi never meet input they would throw on. A
 * bad address comes back as an Error that quotes it.
 */
#include "quic/HostPort.h"

#include <cctype>

namespace raziviz::quic {

namespace {

Error addressError(const std::string& address, const char* what) {
  return Error{"address " + address + ": " + what};
}

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Result<HostPort> SplitHostPort(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return addressError(address, "missing port in address");
  std::string host;
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    // The last colon must directly follow the bracket: "[::1]:443" has close 4 and colon 5, while
    // "[::1]:1:2" has its last colon further on and is refused.
    if (close + 1 != colon) {
      return addressError(address, address[close + 1] == ':' ? "too many colons in address"
                                                             : "missing port in address");
    }
    host = address.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string::npos) {
      return addressError(address, "unexpected bracket in address");
    }
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return addressError(address, "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string::npos) {
      return addressError(address, "unexpected bracket in address");
    }
  }
  std::string port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string::npos) {
    return addressError(address, "unexpected bracket in address");
  }
  // Digits and length are tested first, so the conversion cannot fail or overflow. "0" and "65535"
  // pass; "", "+80" and "65536" do not.
  if (!allDigits(port) || port.size() > 5 || std::stoul(port) > 65535) {
    return addressError(address, "invalid port");
  }
  return HostPort{host, static_cast<std::uint16_t>(std::stoul(port))};
}

bool IsIpLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // only IPv6 has colons
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string part = host.substr(i, dot - i);
    if (!allDigits(part) || part.size() > 3 || std::stoi(part) > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace raziviz::quic
