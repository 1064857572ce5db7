#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "net/Connection.h"
#include "platform/Result.h"
#include "platform/Socket.h"
#include "platform/ThreadSet.h"

namespace raziviz::net {

// SocketConnection is a Connection over one TCP or UDP socket, read by one
// thread (the read pump).
//
// Lifetime: the pump runs in a thread set that belongs to the connection's
// owner (the control client, the tunnel client), which closes the connection
// and then joins the set. The pump holds a reference to the connection while
// it runs, so the connection outlives its pump's last handler call; the
// socket goes with the last reference, wherever that is.
class SocketConnection final : public Connection, public std::enable_shared_from_this<SocketConnection> {
 public:
  using Pump = std::function<void(const std::shared_ptr<SocketConnection>&)>;

  explicit SocketConnection(std::unique_ptr<platform::Socket> socket);
  ~SocketConnection() override = default;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Write sends all of buf in one piece: writers on other threads wait, so
  // frames from different threads never interleave. Fails with the socket's
  // error text.
  Status Write(std::span<const std::uint8_t> buf) override;
  // WriteEach keeps the buffers together as Write keeps one, sent through
  // the socket's WriteGather (one datagram each for UDP).
  Status WriteEach(std::span<const std::span<const std::uint8_t>> bufs, std::size_t& failed) override;
  // TryWriteEach takes the write lock only if it is free and sends what
  // the TCP socket takes at once (nothing on a UDP socket, or while the
  // rest of a buffer begun is still owed).
  std::size_t TryWriteEach(std::span<const std::span<const std::uint8_t>> bufs) override;
  // Close ends the pump's blocked read; any thread, any number of times.
  void Close() override;

  // Source is what the pump reads; only the pump may use it.
  platform::ByteSource& Source() { return *socket_; }
  // Ready is the socket as a ReadySource where it is one (see
  // platform::Socket::Ready); only the pump may use it.
  platform::ReadySource* Ready() { return socket_->Ready(); }

  // StartPump runs pump on a thread of its own in threads (its stack
  // stackSize bytes, 0: the system's default), at most once per
  // connection. Fails with the thread library's text when no thread can be
  // made; the caller then still owns the connection and should close it.
  Status StartPump(platform::ThreadSet& threads, Pump pump, std::size_t stackSize = 0);

 private:
  const std::unique_ptr<platform::Socket> socket_;
  // writeMutex_ keeps whole buffers together between writers, and keeps
  // TryWriteEach apart from the other writes as the socket requires.
  std::mutex writeMutex_;
};

}  // namespace raziviz::net
