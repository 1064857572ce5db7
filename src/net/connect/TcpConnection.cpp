#include "net/connect/TcpConnection.h"

#include <utility>

#include "net/connect/LocalPump.h"
#include "platform/TcpSocket.h"

namespace raziviz::net::connect {

std::shared_ptr<Connection> TcpConnection::ConnectLocal(const std::string& host, std::int64_t port,
                                                        std::shared_ptr<LocalHandler> handler, const CallMsg& sink,
                                                        platform::ThreadSet& threads) {
  const std::string portText = std::to_string(port);
  // Host and port go to the dialler apart, so an IPv6 literal host works too.
  auto socket = platform::TcpSocket::Dial(host, portText);
  if (!socket) {
    sink("不能能连到内网服务器：" + host + ":" + portText + " 原因：" + socket.error().text +
         " 提示：请检查本地服务是否正常打开");
    return nullptr;
  }
  return ServeLocal(std::move(*socket), std::move(handler), sink, threads, kStreamReadSize);
}

}  // namespace raziviz::net::connect
