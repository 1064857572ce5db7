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

class GatherCursor;

// TcpSocket is one connected TCP socket. One thread may read while others
// write and close (see Socket for how Close and the destructor share the
// work). Writes from several threads are not serialised here: a caller that
// needs whole messages kept together takes its own lock around Write. A
// caller that uses WriteGatherNow must also keep it from ever running at
// the same time as another write on the socket (see there).
class TcpSocket final : public Socket, public ReadySource {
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
  // Ready is this socket where its system reads without waiting per call
  // (Linux: recvmsg with MSG_DONTWAIT); nullptr on Windows, whose sockets
  // wait or not for all their calls alike.
  ReadySource* Ready() override;
  // ReadReady and WaitReady: see ReadySource. After Close, ReadReady
  // reports the end of the stream and WaitReady returns at once.
  IoResult ReadReady(std::span<const std::span<std::uint8_t>> pieces) override;
  void WaitReady() override;
  void WaitGathered(std::uint64_t holdNs) override;
  // Write sends all of buf, continuing after partial writes; a closed socket
  // or a broken connection fails ("write tcp a->b: broken pipe") and never
  // raises a signal. What WriteGatherNow sent of buf already is skipped.
  IoResult Write(std::span<const std::uint8_t> buf) override;
  // WriteGather sends the pieces with as few system calls as they take (up
  // to 64 pieces at once: sendmsg, WSASend); failures as for Write, with
  // n the index of the piece that did not go out whole. What WriteGatherNow
  // sent of the first piece already is skipped.
  IoResult WriteGather(std::span<const std::span<const std::uint8_t>> pieces) override;

  // WrittenNow is what one WriteGatherNow got out: whole, how many pieces
  // went out whole (empty ones count once reached, as in WriteGather);
  // bytes, how many bytes in all.
  struct WrittenNow {
    std::size_t whole = 0;
    std::size_t bytes = 0;
  };
  // WriteGatherNow sends as much of the pieces (up to 64) as the socket
  // takes at once, in one system call and never waiting. Of a piece begun
  // but not finished the rest is owed: the caller passes that same piece
  // again, first, to its next Write or WriteGather, which skips the bytes
  // already out. While something is owed, WriteGatherNow sends nothing, so
  // that no later bytes overtake the rest. It sends nothing either when it
  // would wait, on a failure or on a closed socket (a Write then reports
  // the failure). Windows sockets have no such per-call mode: there it
  // always sends nothing, nothing is ever owed, and callers write as ever.
  //
  // The socket does not serialise writers: a caller that uses
  // WriteGatherNow keeps it and its Write and WriteGather calls from ever
  // running at the same time, with a lock or an order of its threads that
  // puts one after the other (server::Channel: its stream's lock orders the
  // quick writer, on the I/O thread, and the blocking one; net::
  // SocketConnection: its write lock). Writers that never call
  // WriteGatherNow still may write from several threads at once.
  WrittenNow WriteGatherNow(std::span<const std::span<const std::uint8_t>> pieces);
  // SendsNow tells whether WriteGatherNow can send anything on this system
  // (not on Windows), so callers need not prepare what it would never take.
  static bool SendsNow();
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
  // sendNow makes the system call of WriteGatherNow for what cursor has
  // still to go; returns the bytes sent, 0 when none.
  std::size_t sendNow(const GatherCursor& cursor);
  // takeOwed returns what is owed and clears it.
  std::size_t takeOwed();

  const NativeSocket handle_;
  std::string local_;
  std::string remote_;
  // closed_ is true once Close has run; reads then report the end.
  std::atomic<bool> closed_{false};
  // owed_ is how much of the next Write's buffer (WriteGather's first
  // piece) WriteGatherNow sent already. Its callers order it (see there).
  std::size_t owed_ = 0;
};

}  // namespace raziviz::platform
