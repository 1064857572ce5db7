#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Result.h"
#include "platform/Socket.h"
#include "platform/TcpSocket.h"

namespace raziviz::platform {

// TcpListener accepts TCP connections; used by servers and tests.
class TcpListener final {
 public:
  // Listen binds host and port (port "0" picks a free one) and listens.
  // The default host is the IPv4 loopback. Fails with "listen tcp <addr>: ...".
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view host = "127.0.0.1", std::string_view port = "0");

  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Accept blocks until a connection arrives or Close is called; after Close
  // it fails with "accept tcp <addr>: use of closed network connection".
  Result<std::unique_ptr<TcpSocket>> Accept();

  // Close ends a blocked Accept; safe from any thread, any number of times.
  void Close();

  // Port is the port the listener is bound to; Address is "ip:port".
  std::uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

 private:
  TcpListener(NativeSocket handle, std::string address, std::uint16_t port);

  const NativeSocket handle_;
  const std::string address_;
  const std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace raziviz::platform
