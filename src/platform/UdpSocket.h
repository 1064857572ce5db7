#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/Result.h"
#include "platform/Socket.h"
#include "platform/SocketAddress.h"

namespace raziviz::platform {

// UdpSocket is either connected to one peer (Dial: Read/Write exchange
// datagrams with that peer only) or bound to a local address (Listen:
// RecvFrom/SendTo with any peer, for servers and tests).
class UdpSocket final : public Socket {
 public:
  // Dial makes a socket connected to host and port (the first address the
  // host resolves to). Nothing is sent, so an absent peer is noticed only
  // by a later read. Fails with "dial udp: lookup ..." and the like.
  static Result<std::unique_ptr<UdpSocket>> Dial(std::string_view host, std::string_view port);
  // Listen binds host and port (port "0" picks a free one).
  static Result<std::unique_ptr<UdpSocket>> Listen(std::string_view host = "127.0.0.1", std::string_view port = "0");

  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Read receives one datagram into buf. A datagram longer than buf is a
  // failure ("read udp a->b: message too long"), not a silent cut. An empty
  // datagram is Ok with n == 0. After Close it reports the end of the stream.
  IoResult Read(std::span<std::uint8_t> buf) override;
  // Write sends buf as one datagram.
  IoResult Write(std::span<const std::uint8_t> buf) override;

  // RecvFrom is Read for a bound socket, also telling who sent the datagram.
  IoResult RecvFrom(std::span<std::uint8_t> buf, SocketAddress& from);
  // SendTo sends buf as one datagram to the given peer.
  IoResult SendTo(std::span<const std::uint8_t> buf, const SocketAddress& to);

  // Close ends a blocked Read or RecvFrom and makes writes fail; the handle
  // is released by the destructor. Safe from any thread, any number of times.
  void Close() override;

  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }
  std::uint16_t LocalPort() const { return localPort_; }
  NativeSocket Handle() const { return handle_; }

 private:
  explicit UdpSocket(NativeSocket handle);
  std::string failText(const char* op, int code) const;
  IoResult receive(std::span<std::uint8_t> buf, SocketAddress* from);

  const NativeSocket handle_;
  std::string local_;
  std::string remote_;
  std::uint16_t localPort_ = 0;
  // closed_ tells an empty read caused by Close from an empty datagram.
  std::atomic<bool> closed_{false};
};

}  // namespace raziviz::platform
