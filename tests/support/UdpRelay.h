#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketAddress.h"
#include "platform/UdpSocket.h"

namespace raziviz::testing {

// UdpRelay stands between one UDP client and one server on loopback: the
// client sends to Port(), the relay passes every datagram on both ways
// until Cut(), after which it drops everything, as a path that died does
// (no error reaches either side). Pass() mends the path again.
// LastToClient is when the last datagram went to the client: what a
// client's idle timer counts from.
class UdpRelay {
 public:
  using Clock = std::chrono::steady_clock;

  UdpRelay(const std::string& serverHost, std::uint16_t serverPort) {
    auto down = platform::UdpSocket::Listen("127.0.0.1", "0");
    auto up = platform::UdpSocket::Dial(serverHost, std::to_string(serverPort));
    if (!down || !up) return;
    down_ = std::move(down.value());
    up_ = std::move(up.value());
    toServer_ = std::thread([this] { clientToServer(); });
    toClient_ = std::thread([this] { serverToClient(); });
  }
  ~UdpRelay() {
    closing_.store(true);
    if (down_) down_->Close();
    if (up_) up_->Close();
    if (toServer_.joinable()) toServer_.join();
    if (toClient_.joinable()) toClient_.join();
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool ok() const { return down_ != nullptr && up_ != nullptr; }
  std::uint16_t Port() const { return down_ ? down_->LocalPort() : 0; }
  void Cut() { cut_.store(true); }
  void Pass() { cut_.store(false); }
  Clock::time_point LastToClient() const { return Clock::time_point(Clock::duration(lastToClient_.load())); }

 private:
  void clientToServer() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      platform::SocketAddress from;
      platform::IoResult r = down_->RecvFrom(buf, from);
      if (!r.ok()) return;
      {
        std::lock_guard lock(mu_);
        client_ = from;
        known_ = true;
      }
      if (cut_.load()) continue;
      (void)up_->Write(std::span(buf.data(), r.n));
    }
  }
  void serverToClient() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      platform::IoResult r = up_->Read(buf);
      if (r.eof() || (r.failed() && !up_ok())) return;
      if (!r.ok() || cut_.load()) continue;
      platform::SocketAddress to;
      {
        std::lock_guard lock(mu_);
        if (!known_) continue;
        to = client_;
      }
      // Stamped before the send: the client cannot have it any earlier.
      lastToClient_.store(Clock::now().time_since_epoch().count());
      (void)down_->SendTo(std::span(buf.data(), r.n), to);
    }
  }
  // up_ok: a failed read on a connected UDP socket (an ICMP error while
  // the server restarts) is not the relay's end; Close is.
  bool up_ok() const { return !closing_.load(); }

  std::unique_ptr<platform::UdpSocket> down_;  // the client's side
  std::unique_ptr<platform::UdpSocket> up_;    // connected to the server
  std::atomic<bool> cut_{false};
  std::atomic<bool> closing_{false};
  std::atomic<Clock::rep> lastToClient_{0};
  std::mutex mu_;
  platform::SocketAddress client_;  // mu_
  bool known_ = false;              // mu_
  // The threads are declared last: they use everything above.
  std::thread toServer_;
  std::thread toClient_;
};

}  // namespace raziviz::testing
