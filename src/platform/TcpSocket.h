#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/Result.h"
#include "platform/Socket.h"

namespace raziviz::platform {

// TcpSocket is one connected TCP socket. One thread may read while others
// write and close (see Socket for how Close and the destructor share the
// work). Writes from several threads are not serialised here: a caller that
// needs whole messages kept together takes its own lock around Write.
class TcpSocket final : public Socket {
 public:
  // Dial connects to host and port, trying each address the host resolves to
  // in turn, with the system's connect time-out (none of our own). The socket
  // has Nagle's algorithm off and keep-alive on: 15 s idle before the first
  // probe, 15 s between probes. A host in brackets ("[::1]") is accepted.
  // Fails with a text like "dial tcp 127.0.0.1:1: connect: connection
  // refused" or "dial tcp: lookup nosuch.invalid: no such host".
  static Result<std::unique_ptr<TcpSocket>> Dial(std::string_view host, std::string_view port);
  // Dial with one "host:port" text ("[::1]:80" for IPv6).
  static Result<std::unique_ptr<TcpSocket>> Dial(std::string_view address);

  // Adopt takes over a connected socket handle (from an accept) and gives it
  // the same options as a dialled one.
  static std::unique_ptr<TcpSocket> Adopt(NativeSocket handle);

  ~TcpSocket() override;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Read blocks until some bytes, the peer's end of the stream, a failure,
  // or Close. After Close it reports the end of the stream.
  IoResult Read(std::span<std::uint8_t> buf) override;
  // Write sends all of buf, continuing after partial writes; a closed socket
  // or a broken connection fails ("write tcp a->b: broken pipe") and never
  // raises a signal.
  IoResult Write(std::span<const std::uint8_t> buf) override;
  // WriteGather sends the pieces with as few system calls as they take (up
  // to 64 pieces at once: sendmsg, WSASend); failures as for Write, with
  // n the index of the piece that did not go out whole.
  IoResult WriteGather(std::span<const std::span<const std::uint8_t>> pieces) override;
  // TryWriteGather sends as much of the pieces (up to 64) as the socket
  // takes at once, in one system call and never waiting; returns the bytes
  // sent: 0 when it would wait, on a failure or a closed socket (a Write
  // then reports the failure). Windows sockets have no such per-call mode:
  // there it sends nothing, and callers write as ever.
  std::size_t TryWriteGather(std::span<const std::span<const std::uint8_t>> pieces);
  // Close shuts both directions down: the peer sees the end of the stream
  // and a blocked Read returns. The handle itself is released by the
  // destructor. Safe from any thread, any number of times.
  void Close() override;

  // LocalAddress and RemoteAddress are "ip:port" texts (IPv6 in brackets).
  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }
  // Handle is for inspection (socket options in tests); never close it.
  NativeSocket Handle() const { return handle_; }

 private:
  explicit TcpSocket(NativeSocket handle);
  std::string failText(const char* op, int code) const;

  const NativeSocket handle_;
  std::string local_;
  std::string remote_;
  // closed_ is true once Close has run; reads then report the end.
  std::atomic<bool> closed_{false};
};

}  // namespace raziviz::platform
