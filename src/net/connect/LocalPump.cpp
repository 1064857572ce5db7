#include "net/connect/LocalPump.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "net/SocketConnection.h"
#include "platform/BufferedReader.h"

namespace raziviz::net::connect {

namespace {

// pump hands the reads on in payloads of at most kMaxPayload bytes, in the
// order they came. One read goes into the empty buffer of readSize bytes; a
// read longer than kMaxPayload (a stream's burst) is cut into several
// payloads, so a busy stream costs one system call per readSize bytes
// instead of one per payload. With a readSize of kMaxPayload every payload
// is one read: for UDP, one datagram each, and a longer datagram fails the
// read.
void pump(const std::shared_ptr<SocketConnection>& conn, LocalHandler& handler, std::size_t readSize) {
  platform::BufferedReader reader(conn->Source(), readSize);
  for (;;) {
    platform::IoResult r = reader.Fill();
    if (reader.Buffered() == 0) {
      // Fill only fails with nothing buffered: the end, an error or Close.
      if (!r.ok()) break;
      continue;
    }
    while (reader.Buffered() > kMaxPayload) {
      std::span<const std::uint8_t> head;
      (void)reader.Peek(kMaxPayload, head);  // buffered already: no read
      handler.ChannelRead(conn, Bytes(head.begin(), head.end()));
      reader.Discard(kMaxPayload);
    }
    handler.ChannelRead(conn, reader.Take());
  }
  handler.ChannelInactive(conn);
}

}  // namespace

std::shared_ptr<Connection> ServeLocal(std::unique_ptr<platform::Socket> socket,
                                       std::shared_ptr<LocalHandler> handler, const CallMsg& sink,
                                       platform::ThreadSet& threads, std::size_t readSize) {
  auto conn = std::make_shared<SocketConnection>(std::move(socket));
  handler->ChannelActive(conn);
  Status started = conn->StartPump(threads, [handler, readSize](const std::shared_ptr<SocketConnection>& self) {
    pump(self, *handler, std::max(readSize, kMaxPayload));
  });
  if (!started) {
    sink("无法启动本地连接的读取线程：" + started.error().text);
    conn->Close();
    handler->ChannelInactive(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace raziviz::net::connect
