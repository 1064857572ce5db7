#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/TcpListener.h"
#include "platform/UdpSocket.h"
#include "server/PublicEndpoint.h"
#include "server/TunnelEvents.h"
#include "server/TunnelHost.h"
#include "server/TunnelServerOptions.h"
#include "support/WaitFor.h"

namespace raziviz::server {
namespace {

using namespace std::chrono_literals;

// ThreadStarvedHost runs an endpoint without a server: its failAt-th Spawn
// (1, 2, ...) fails as when the system starts no more threads; it counts
// the threads still running and joins them when it goes.
class ThreadStarvedHost final : public TunnelHost {
 public:
  explicit ThreadStarvedHost(int failAt) : failAt_(failAt) {}
  ~ThreadStarvedHost() override {
    for (auto& t : threads_) t.join();
  }

  const TunnelServerOptions& Options() const override { return options_; }
  Status Spawn(std::function<void()> fn) override {
    if (++spawned_ == failAt_) return Error{"cannot start a thread: Resource temporarily unavailable"};
    ++running_;
    threads_.emplace_back([this, f = std::move(fn)]() mutable {
      f();
      f = nullptr;  // what it holds (the endpoint) goes before it counts as ended
      --running_;
    });
    return Status::Ok();
  }
  std::string NewChannelId(const std::string&, std::uint64_t seq) const override { return "c" + std::to_string(seq); }
  void Register(const std::shared_ptr<Tunnel>&, const rzv::PlixMessage&) override {}
  std::shared_ptr<Tunnel> CurrentTunnel(const std::string&) const override { return nullptr; }
  TunnelEvents& Events() override { return events_; }

  int Running() const { return running_; }

 private:
  const int failAt_;
  TunnelServerOptions options_;
  TunnelEvents events_;
  int spawned_ = 0;
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// An endpoint whose threads cannot all start is no endpoint: Start fails,
// the threads that did start end and the port is free again.
TEST(PublicEndpoint, AStartThatCannotStartEveryThreadClosesTheEndpoint) {
  struct Case {
    const char* name;
    PublicTransport transport;
    int failAt;  // which of the endpoint's threads cannot start
  };
  const Case cases[] = {
      {"tcp, its accept thread", PublicTransport::Tcp, 1},
      {"udp, its idle sweep after its receiver", PublicTransport::Udp, 2},
      {"tcp and udp, the receiver after the accept thread", PublicTransport::TcpUdp, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadStarvedHost host(c.failAt);
    auto opened = PublicEndpoint::Open(host, "web", PublicRoute{c.transport, "127.0.0.1", 0});
    ASSERT_TRUE(opened) << opened.error().text;
    std::shared_ptr<PublicEndpoint> endpoint = std::move(opened.value());
    const std::string port = std::to_string(endpoint->Port());

    Status started = endpoint->Start();
    std::weak_ptr<PublicEndpoint> left = endpoint;
    endpoint.reset();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "cannot start a thread: Resource temporarily unavailable");
    EXPECT_TRUE(testing::WaitFor([&] { return host.Running() == 0; }, 10s))
        << host.Running() << " thread(s) of a failed start still running";
    if (c.transport != PublicTransport::Udp) {
      EXPECT_TRUE(platform::TcpListener::Listen("127.0.0.1", port)) << "the TCP port stays taken";
    }
    if (c.transport != PublicTransport::Tcp) {
      auto again = platform::UdpSocket::Listen("127.0.0.1", port);
      EXPECT_TRUE(again) << "the UDP port stays taken: " << again.error().text;
    }
    // So that the host can join what a faulty start left running.
    if (auto e = left.lock()) e->Close();
  }
}

}  // namespace
}  // namespace raziviz::server
