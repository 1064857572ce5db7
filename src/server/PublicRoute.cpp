/*
 * Converts connect type texts to transports, and transports to log names; matching is exact, so
 * "udp" in lower case also gives TCP.
 */
#include "server/PublicRoute.h"

namespace raziviz::server {

PublicTransport PublicTransportOf(std::string_view connectType) {
  if (connectType == "UDP") return PublicTransport::Udp;
  if (connectType == "TCP_UDP") return PublicTransport::TcpUdp;
  return PublicTransport::Tcp;
}

const char* PublicTransportName(PublicTransport transport) {
  switch (transport) {
    case PublicTransport::Tcp:
      return "tcp";
    case PublicTransport::Udp:
      return "udp";
    case PublicTransport::TcpUdp:
      return "tcp+udp";
  }
  // Reached only by a value outside the three enumerators.
  return "tcp";
}

}  // namespace raziviz::server
