#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SocketAddress.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

// Local services that send back what they receive, on loopback.
namespace raziviz::tunneltest {

// TcpEcho echoes every connection on a thread of its own until the peer
// ends it. The destructor closes everything and joins every thread.
class TcpEcho {
 public:
  TcpEcho() {
    auto listener = platform::TcpListener::Listen();
    if (!listener) {
      ADD_FAILURE() << listener.error().text;
      return;
    }
    listener_ = std::move(listener.value());
    acceptor_ = std::thread([this] {
      for (;;) {
        auto s = listener_->Accept();
        if (!s) return;
        std::shared_ptr<platform::TcpSocket> socket(std::move(s.value()));
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        echoes_.emplace_back([socket] {
          std::vector<std::uint8_t> buf(16 * 1024);
          for (;;) {
            auto r = socket->Read(buf);
            if (!r.ok() || !socket->Write({buf.data(), r.n}).ok()) break;
          }
          // The service ends its side as soon as the peer has ended theirs.
          socket->Close();
        });
      }
    });
  }
  ~TcpEcho() {
    if (!listener_) return;
    listener_->Close();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) s->Close();
    for (auto& t : echoes_) t.join();
  }

  std::int64_t Port() const { return listener_ ? listener_->Port() : 0; }
  std::size_t Accepted() const {
    std::lock_guard lock(mutex_);
    return sockets_.size();
  }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<platform::TcpSocket>> sockets_;  // guarded by mutex_
  std::list<std::thread> echoes_;                              // guarded by mutex_
  std::thread acceptor_;
};

// UdpEcho sends every datagram back to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    auto s = platform::UdpSocket::Listen();
    if (!s) {
      ADD_FAILURE() << s.error().text;
      return;
    }
    socket_ = std::move(s.value());
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        platform::SocketAddress from;
        auto r = socket_->RecvFrom(buf, from);
        if (!r.ok()) return;
        (void)socket_->SendTo({buf.data(), r.n}, from);
      }
    });
  }
  ~UdpEcho() {
    if (!socket_) return;
    socket_->Close();
    thread_.join();
  }
  std::int64_t Port() const { return socket_ ? socket_->LocalPort() : 0; }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  std::thread thread_;
};

}  // namespace raziviz::tunneltest
