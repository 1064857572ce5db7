#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketAddress.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

// Local services on loopback for the channels of a tunnel to reach: the test
// holds the service's end of every connection.
namespace raziviz::tunneltest {

// TcpService accepts every connection made to it and keeps them, in order.
class TcpService {
 public:
  TcpService() {
    auto listener = platform::TcpListener::Listen();
    if (!listener) {
      ADD_FAILURE() << listener.error().text;
      return;
    }
    listener_ = std::move(listener.value());
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_->Accept();
        if (!s) return;
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::shared_ptr<platform::TcpSocket>(std::move(s.value())));
        changed_.notify_all();
      }
    });
  }
  ~TcpService() {
    if (!listener_) return;
    listener_->Close();
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& s : accepted_) s->Close();
  }

  std::int64_t Port() const { return listener_ ? listener_->Port() : 0; }

  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }

  // Wait returns connection i (0, 1, ...) once accepted, nullptr after the
  // deadline.
  std::shared_ptr<platform::TcpSocket> Wait(std::size_t i,
                                            std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [&] { return accepted_.size() > i; })) return nullptr;
    return accepted_[i];
  }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<platform::TcpSocket>> accepted_;  // guarded by mutex_
  std::thread thread_;
};

// ReadExactly reads n bytes from s; fewer when s ends first or the deadline
// passes (s is then closed).
inline std::string ReadExactly(platform::ByteSource& s, std::size_t n, platform::Socket* closer,
                               std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto read = std::async(std::launch::async, [&] {
    std::string out;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (out.size() < n) {
      auto r = s.Read(buf);
      if (!r.ok()) break;
      out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
    return out;
  });
  if (read.wait_for(deadline) != std::future_status::ready && closer) closer->Close();
  return read.get();
}

// EndsWithin is true when s reports its end (or a failure) with no more
// bytes, within the deadline; s is closed when it does not.
inline bool EndsWithin(platform::Socket& s, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buf[256];
    auto r = s.Read(buf);
    return !r.ok();
  });
  if (read.wait_for(deadline) != std::future_status::ready) {
    s.Close();
    read.get();
    return false;
  }
  return read.get();
}

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// UdpService is a bound UDP socket; the test reads and answers datagrams.
class UdpService {
 public:
  UdpService() {
    auto s = platform::UdpSocket::Listen();
    if (!s) {
      ADD_FAILURE() << s.error().text;
      return;
    }
    socket_ = std::move(s.value());
  }
  ~UdpService() {
    if (socket_) socket_->Close();
  }
  std::int64_t Port() const { return socket_ ? socket_->LocalPort() : 0; }
  platform::UdpSocket& socket() { return *socket_; }

  // Receive is the next datagram and its sender; nothing after the deadline.
  std::optional<std::string> Receive(platform::SocketAddress& from,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    auto read = std::async(std::launch::async, [&]() -> std::optional<std::string> {
      std::vector<std::uint8_t> buf(65536);
      auto r = socket_->RecvFrom(buf, from);
      if (!r.ok()) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(buf.data()), r.n);
    });
    if (read.wait_for(deadline) != std::future_status::ready) socket_->Close();
    return read.get();
  }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
};

}  // namespace raziviz::tunneltest
