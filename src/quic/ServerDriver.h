#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Result.h"
#include "quic/IoLoop.h"
#include "quic/ServerConfig.h"
#include "quic/Session.h"
#include "quic/Stream.h"
#include "quic/Tls.h"
#include "quic/UdpEndpoint.h"

namespace raziviz::quic {

class Connection;
class Inbox;

// ServerDriver is a Listener's I/O thread: it owns the listening socket,
// routes each datagram to its session by destination connection ID, starts
// sessions for new clients and answers unknown versions with Version
// Negotiation.
class ServerDriver : public SessionHost, public UdpEndpoint::DatagramSink, private IoLoop::Owner {
 public:
  static Result<std::unique_ptr<ServerDriver>> Start(const platform::SocketAddress& local, const ServerConfig& config);
  // Stops (closing every connection) and joins.
  ~ServerDriver() override;

  std::uint16_t Port() const { return port_; }
  Result<std::shared_ptr<Connection>> Accept();
  // Stop closes every connection, ends the thread and joins it. Any thread
  // but the I/O thread; idempotent.
  void Stop();

  // SessionHost, I/O thread.
  UdpEndpoint& Endpoint() override { return *endpoint_; }
  std::span<std::uint8_t> TxBuffer() override { return tx_; }
  std::span<std::uint8_t> QuickScratch() override {
    if (quick_.empty()) quick_.resize(Stream::kQuickBytes);
    return quick_;
  }
  void ConnectionIdAdded(const ngtcp2_cid& cid, Session& session) override;
  void ConnectionIdRemoved(const ngtcp2_cid& cid) override;
  void HandshakeCompleted(Session& session) override;
  bool OnIoThread() const override;

  // DatagramSink, I/O thread.
  void OnDatagram(const platform::SocketAddress& from, const platform::SocketAddress& to, std::uint8_t ecn,
                  std::span<const std::uint8_t> data) override;

 private:
  struct CidKey {
    std::uint8_t len = 0;
    std::uint8_t data[NGTCP2_MAX_CIDLEN] = {};
    CidKey(const std::uint8_t* d, std::size_t n) : len(static_cast<std::uint8_t>(n)) { std::memcpy(data, d, n); }
    bool operator==(const CidKey& o) const { return len == o.len && std::memcmp(data, o.data, len) == 0; }
  };
  struct CidHash {
    std::size_t operator()(const CidKey& k) const;
  };

  ServerDriver() = default;
  void run();
  bool speaks(std::uint32_t version) const;
  void sendVersionNegotiation(const platform::SocketAddress& from, const platform::SocketAddress& to,
                              const ngtcp2_version_cid& vc);

  // IoLoop::Owner, I/O thread.
  std::vector<std::shared_ptr<Session>>& Sessions() override { return sessions_; }
  bool Reap() override;

  ServerConfig config_;
  std::vector<std::uint32_t> spoken_;  // config_.Versions the library implements
  Credentials creds_;
  std::unique_ptr<UdpEndpoint> endpoint_;
  std::shared_ptr<Inbox> inbox_;
  std::vector<std::uint8_t> tx_;
  std::vector<std::uint8_t> quick_;  // QuickScratch
  std::uint16_t port_ = 0;

  // I/O thread only.
  std::unordered_map<CidKey, std::shared_ptr<Session>, CidHash> routes_;
  std::vector<std::shared_ptr<Session>> sessions_;
  IoLoop loop_;

  platform::Mutex acceptMu_;
  platform::CondVar acceptCv_;
  std::deque<std::shared_ptr<Connection>> accepted_ GUARDED_BY(acceptMu_);
  bool closed_ GUARDED_BY(acceptMu_) = false;

  std::mutex stopMu_;  // serializes Stop
  // thread_ is last: started after everything it uses, joined before.
  std::thread thread_;
};

}  // namespace raziviz::quic
