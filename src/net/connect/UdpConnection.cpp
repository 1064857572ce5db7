/*
 * Dials a UDP service and gives the connected socket to ServeLocal, which runs the handler's
 * calls; a failed dial only reaches the sink.
 */
#include "net/connect/UdpConnection.h"

#include <utility>

#include "net/connect/LocalPump.h"
#include "platform/UdpSocket.h"

namespace raziviz::net::connect {

std::shared_ptr<Connection> UdpConnection::Connect(const std::string& host, std::int64_t port,
                                                   std::shared_ptr<LocalHandler> handler, const CallMsg& sink,
                                                   platform::ThreadSet& threads) {
  const std::string portText = std::to_string(port);
  auto socket = platform::UdpSocket::Dial(host, portText);
  if (!socket) {
    sink("不能能连到服务器：" + host + ":" + portText + " 原因：" + socket.error().text);
    return nullptr;
  }
  // The default read size keeps datagrams apart: one of 1200 bytes arrives as one 1200-byte
  // payload.
  return ServeLocal(std::move(*socket), std::move(handler), sink, threads);
}

}  // namespace raziviz::net::connect
