/*
 * Dials the control server and turns its byte stream into handler calls. Connect announces the
 * connection on the caller's thread, then leaves reading to a pump thread, which decodes frames
 * until the stream ends or one is unusable. After ChannelActive, ChannelInactive follows from the
 * pump or, if none started, from Connect.
 */
#include "net/cmd/TcpConnection.h"

#include <utility>

#include "Protol/CmdProtol.h"
#include "net/SocketConnection.h"
#include "platform/BufferedReader.h"
#include "platform/TcpSocket.h"

namespace raziviz::net::cmd {

namespace {

void pump(const std::shared_ptr<SocketConnection>& conn, CmdHandler& handler, const CallMsg& sink) {
  platform::BufferedReader reader(conn->Source(), platform::BufferedReader::kDefaultSize);
  for (;;) {
    // The end of the connection before the first byte of a frame is the
    // normal way for it to end, and is not reported.
    if (!reader.Fill().ok()) break;
    protol::Decoded<rzv::CmdMessage> decoded = protol::CmdDecode(reader);
    if (decoded.error) {
      sink(decoded.error->text);
      break;
    }
    if (!decoded.message) {
      sink(kOtherMagicText);
      break;
    }
    handler.ChannelRead(conn, std::move(*decoded.message));
  }
  handler.ChannelInactive(conn);
}

}  // namespace

std::shared_ptr<Connection> TcpConnection::Connect(const std::string& host, std::int64_t port,
                                                   std::shared_ptr<CmdHandler> handler, const CallMsg& sink,
                                                   platform::ThreadSet& threads) {
  const std::string portText = std::to_string(port);
  auto socket = platform::TcpSocket::Dial(host, portText);
  if (!socket) {
    sink("不能能连到服务器：" + host + ":" + portText + " 原因：" + socket.error().text);
    return nullptr;
  }
  auto conn = std::make_shared<SocketConnection>(std::move(*socket));
  // Must precede StartPump, so the handler has recorded the connection and tried to register
  // before the first ChannelRead.
  handler->ChannelActive(conn);
  Status started = conn->StartPump(
      threads, [handler, sink](const std::shared_ptr<SocketConnection>& self) { pump(self, *handler, sink); });
  if (!started) {
    sink("无法启动控制连接的读取线程：" + started.error().text);
    conn->Close();
    // No pump exists to make this call, so it is made here.
    handler->ChannelInactive(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace raziviz::net::cmd
