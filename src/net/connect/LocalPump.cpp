#include "net/connect/LocalPump.h"

#include <string>
#include <utility>

#include "net/SocketConnection.h"
#include "platform/BufferedReader.h"

namespace raziviz::net::connect {

namespace {

// pump hands each read on as it came: one read into the empty buffer, all of
// it in one payload, so a payload is never merged from two reads (for UDP:
// one datagram each) and never larger than the buffer.
void pump(const std::shared_ptr<SocketConnection>& conn, LocalHandler& handler) {
  platform::BufferedReader reader(conn->Source(), platform::BufferedReader::kDefaultSize);
  for (;;) {
    platform::IoResult r = reader.Fill();
    if (reader.Buffered() == 0) {
      // Fill only fails with nothing buffered: the end, an error or Close.
      if (!r.ok()) break;
      continue;
    }
    handler.ChannelRead(conn, reader.Take());
  }
  handler.ChannelInactive(conn);
}

}  // namespace

std::shared_ptr<Connection> ServeLocal(std::unique_ptr<platform::Socket> socket,
                                       std::shared_ptr<LocalHandler> handler, const CallMsg& sink,
                                       platform::ThreadSet& threads) {
  auto conn = std::make_shared<SocketConnection>(std::move(socket));
  handler->ChannelActive(conn);
  Status started = conn->StartPump(threads, [handler](const std::shared_ptr<SocketConnection>& self) { pump(self, *handler); });
  if (!started) {
    sink("无法启动本地连接的读取线程：" + started.error().text);
    conn->Close();
    handler->ChannelInactive(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace raziviz::net::connect
