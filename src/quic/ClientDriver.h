#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/Result.h"
#include "quic/IoLoop.h"
#include "quic/Session.h"
#include "quic/Stream.h"
#include "quic/UdpEndpoint.h"

namespace raziviz::quic {

class Inbox;

// ClientDriver is the I/O thread of one dialled connection: it owns the
// connection's UDP socket and drives its session until the session ends or
// Stop is called.
class ClientDriver : public SessionHost, public UdpEndpoint::DatagramSink, private IoLoop::Owner {
 public:
  // Start opens a socket on an ephemeral port, makes the session for
  // params and starts the thread.
  static Result<std::unique_ptr<ClientDriver>> Start(ClientSessionParams params);
  // Stops the thread (closing an open connection) and joins it.
  ~ClientDriver() override;

  const std::shared_ptr<Session>& session() const { return session_; }

  // Stop asks the thread to close the connection and end. Any thread.
  void Stop();

  // SessionHost, I/O thread.
  UdpEndpoint& Endpoint() override { return *endpoint_; }
  std::span<std::uint8_t> TxBuffer() override { return tx_; }
  std::span<std::uint8_t> QuickScratch() override {
    if (quick_.empty()) quick_.resize(Stream::kQuickBytes);
    return quick_;
  }
  void ConnectionIdAdded(const ngtcp2_cid&, Session&) override {}
  void ConnectionIdRemoved(const ngtcp2_cid&) override {}
  void HandshakeCompleted(Session&) override {}
  std::size_t TakeLentArrivals() override { return loop_.TakeLentArrivals(); }
  bool OnIoThread() const override;

  // DatagramSink, I/O thread.
  void OnDatagram(const platform::SocketAddress& from, const platform::SocketAddress& to, std::uint8_t ecn,
                  std::span<const std::uint8_t> data) override;

 private:
  ClientDriver() = default;
  void run();

  // IoLoop::Owner, I/O thread.
  std::vector<std::shared_ptr<Session>>& Sessions() override { return live_; }
  bool Reap() override { return session_->Dead(); }

  std::unique_ptr<UdpEndpoint> endpoint_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Session> session_;
  std::vector<std::shared_ptr<Session>> live_;  // I/O thread: session_ until it is finished
  std::vector<std::uint8_t> tx_;
  std::vector<std::uint8_t> quick_;  // QuickScratch
  IoLoop loop_;
  // thread_ is last: it starts after everything it uses exists and is
  // joined before any of it is destroyed.
  std::thread thread_;
};

}  // namespace raziviz::quic
