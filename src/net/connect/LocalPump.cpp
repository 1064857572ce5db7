#include "net/connect/LocalPump.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/SocketConnection.h"
#include "net/connect/ReadGather.h"

namespace raziviz::net::connect {

namespace {

std::uint64_t steadyNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// pump hands the reads on in payloads of at most kMaxPayload bytes, in the
// order they came. Each read goes into the empty buffer; a read longer than
// kMaxPayload (a stream's burst) is cut into several payloads. The buffer
// starts at kMaxPayload bytes, so a quiet connection holds no more, and
// grows to readSize once a read fills it: a busy stream then costs one
// system call per readSize bytes instead of one per payload. With a
// readSize of kMaxPayload every payload is one read: for UDP, one datagram
// each, and a longer datagram fails the read. The payloads of one read go to
// the handler in one ChannelReadAll call. A handler that takes the bytes
// where they go (ChannelReadReady) reads a stream socket itself, in the same
// payloads, until it declines; a read that finds less than it asked for
// waits for the socket outside the handler.
void pump(const std::shared_ptr<SocketConnection>& conn, LocalHandler& handler, std::size_t readSize) {
  platform::ByteSource& source = conn->Source();
  // A stream socket that reads without waiting lets a handler that can
  // take each read straight to where it goes read it itself (ReadReady);
  // a datagram socket's reads stay one payload each.
  platform::ReadySource* ready = readSize > kMaxPayload ? conn->Ready() : nullptr;
  std::size_t readyBytes = kMaxPayload;
  ReadGather gather;  // whether a flow's next writes gather first
  while (ready != nullptr) {
    std::optional<platform::IoResult> r = handler.ChannelReadReady(conn, *ready, kMaxPayload, readyBytes);
    if (!r) break;  // the handler takes copies: read as ever below
    if (!r->ok()) {
      handler.ChannelInactive(conn);
      return;
    }
    if (r->n < readyBytes) {
      // Less than asked for: the socket's queue is empty, or nearly. The
      // wait returns at once for bytes that came meanwhile, and saves the
      // read that would only find none (one per local write at moderate
      // rates). A steady flow's next writes gather first (ReadGather).
      if (const std::uint64_t gatherNs = gather.AfterShortRead(r->n, steadyNs()); gatherNs != 0) {
        ready->WaitGathered(gatherNs);
      } else {
        ready->WaitReady();
      }
    } else if (readyBytes < kReadyReadSize) {
      readyBytes = kReadyReadSize;
    }
  }
  std::vector<std::uint8_t> buf(kMaxPayload);
  std::vector<LocalPayload> payloads;
  payloads.reserve((readSize + kMaxPayload - 1) / kMaxPayload);
  for (;;) {
    platform::IoResult r = source.Read(buf);
    // A read fails only with nothing read: the end, an error or Close.
    if (!r.ok()) break;
    payloads.clear();
    for (std::size_t offset = 0; offset < r.n; offset += kMaxPayload) {
      payloads.emplace_back(buf.data() + offset, std::min(kMaxPayload, r.n - offset));
    }
    if (payloads.size() == 1) {
      handler.ChannelRead(conn, payloads.front());
    } else {
      handler.ChannelReadAll(conn, payloads);
    }
    if (r.n == buf.size() && buf.size() < readSize) buf.resize(readSize);
  }
  handler.ChannelInactive(conn);
}

}  // namespace

std::shared_ptr<Connection> ServeLocal(std::unique_ptr<platform::Socket> socket, std::shared_ptr<LocalHandler> handler,
                                       const CallMsg& sink, platform::ThreadSet& threads, std::size_t readSize) {
  auto conn = std::make_shared<SocketConnection>(std::move(socket));
  handler->ChannelActive(conn);
  Status started = conn->StartPump(
      threads,
      [handler, readSize](const std::shared_ptr<SocketConnection>& self) {
        pump(self, *handler, std::max(readSize, kMaxPayload));
      },
      kChannelStack);
  if (!started) {
    sink("无法启动本地连接的读取线程：" + started.error().text);
    conn->Close();
    handler->ChannelInactive(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace raziviz::net::connect
