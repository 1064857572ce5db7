#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "net/Connection.h"
#include "platform/Result.h"
#include "platform/Socket.h"

namespace raziviz::net {

// SocketConnection is a Connection over one TCP or UDP socket, together with
// the thread that reads it (the read pump). It owns both.
//
// Lifetime: the pump holds a reference to the connection while it runs, so
// the connection outlives its pump's last handler call. The destructor joins
// the pump thread; when the last reference goes away on the pump thread
// itself (the usual case once the owner has let go), the thread is detached
// instead, since it is about to end and cannot join itself.
class SocketConnection final : public Connection, public std::enable_shared_from_this<SocketConnection> {
 public:
  using Pump = std::function<void(const std::shared_ptr<SocketConnection>&)>;

  explicit SocketConnection(std::unique_ptr<platform::Socket> socket);
  ~SocketConnection() override;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Write sends all of buf in one piece: writers on other threads wait, so
  // frames from different threads never interleave. Fails with the socket's
  // error text.
  Status Write(std::span<const std::uint8_t> buf) override;
  // Close ends the pump's blocked read; any thread, any number of times.
  void Close() override;

  // Source is what the pump reads; only the pump may use it.
  platform::ByteSource& Source() { return *socket_; }

  // StartPump runs pump on a thread of its own, at most once per connection.
  // Fails with the thread library's text when no thread can be made; the
  // caller then still owns the connection and should close it.
  Status StartPump(Pump pump);

 private:
  const std::unique_ptr<platform::Socket> socket_;
  // writeMutex_ keeps whole buffers together between writers.
  std::mutex writeMutex_;
  // pump_ is set once by StartPump and read by the destructor; the last
  // reference's release orders the two. Declared last: it must be joined
  // before the socket goes.
  std::thread pump_;
};

}  // namespace raziviz::net
