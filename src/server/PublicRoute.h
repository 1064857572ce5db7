#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace raziviz::server {

// PublicTransport is what a route's public side listens for. TcpUdp opens a
// TCP and a UDP listener on the same port.
enum class PublicTransport { Tcp, Udp, TcpUdp };

// PublicTransportOf maps a route's connect type text the way clients do:
// "UDP" and "TCP_UDP" as named, anything else TCP.
PublicTransport PublicTransportOf(std::string_view connectType);

// PublicTransportName is "tcp", "udp" or "tcp+udp", for log lines.
const char* PublicTransportName(PublicTransport transport);

// PublicRoute is where remote users reach one route key: the tunnel server
// opens this listener when a tunnel registers the key.
struct PublicRoute {
  PublicTransport Transport = PublicTransport::Tcp;
  std::string Host = "127.0.0.1";
  // Port 0 picks a free port when the listener opens; the listener then
  // keeps that port until the route is removed.
  std::uint16_t Port = 0;

  bool operator==(const PublicRoute&) const = default;
};

}  // namespace raziviz::server
