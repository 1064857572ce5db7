// The front end with the real control client: the watchdog against a
// control server that is first unreachable, then up, then drops the line.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "support/ScriptedControlServer.h"
#include "support/WaitFor.h"
#include "ui/CmdControlClient.h"
#include "ui/FrontEnd.h"

namespace raziviz::ui {
namespace {

using namespace std::chrono_literals;
using raziviz::testing::ScriptedControlServer;
using raziviz::testing::WaitFor;

constexpr auto kPeriod = std::chrono::milliseconds(30);
constexpr auto kDeadline = 20s;

// PortRelay is a loopback port that refuses connections until Up(), then
// forwards each one to the target port: a server that is down, then up.
class PortRelay {
 public:
  explicit PortRelay(std::uint16_t target) : target_(target) {
    // A free port, released at once: connections to it are refused.
    if (auto probe = platform::TcpListener::Listen("127.0.0.1", "0"); probe.ok()) {
      port_ = probe.value()->Port();
    }
  }
  ~PortRelay() {
    if (listener_) listener_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) s->Close();
    }
    for (auto& t : pumps_) t.join();
  }

  std::uint16_t Port() const { return port_; }

  bool Up() {
    auto listener = platform::TcpListener::Listen("127.0.0.1", std::to_string(port_));
    if (!listener.ok()) return false;
    listener_ = std::move(listener.value());
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto in = listener_->Accept();
      if (!in.ok()) return;
      auto out = platform::TcpSocket::Dial("127.0.0.1", std::to_string(target_));
      if (!out.ok()) continue;
      std::shared_ptr<platform::TcpSocket> a = std::move(in.value());
      std::shared_ptr<platform::TcpSocket> b = std::move(out.value());
      std::lock_guard lock(mutex_);
      sockets_.push_back(a);
      sockets_.push_back(b);
      pumps_.emplace_back([a, b] { pump(*a, *b); });
      pumps_.emplace_back([a, b] { pump(*b, *a); });
    }
  }
  static void pump(platform::TcpSocket& from, platform::TcpSocket& to) {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto r = from.Read(buf);
      if (!r.ok() || !to.Write(std::span(buf.data(), r.n)).ok()) break;
    }
    // One side ended: end both, as a plain TCP relay would.
    from.Close();
    to.Close();
  }

  const std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::TcpListener> listener_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::TcpSocket>> sockets_;  // guarded by mutex_
  std::vector<std::thread> pumps_;                             // guarded by mutex_
  std::thread acceptor_;
};

TEST(WatchdogTest, RedialsUntilTheServerIsUpAndAfterItDropsTheLine) {
  ScriptedControlServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  PortRelay relay(server.Port());
  ASSERT_NE(relay.Port(), 0);

  FrontEnd fe(ControlSettings{"127.0.0.1", relay.Port()}, CmdControlClient::Factory({}), {}, kPeriod);
  ASSERT_TRUE(fe.SetEntryText("dev-wd"));
  fe.Tap();
  // The failed dial is logged, and the button switches all the same.
  const std::string refused = "不能能连到服务器：127.0.0.1:" + std::to_string(relay.Port()) + " 原因：";
  ASSERT_GE(fe.Log().Size(), 1u);
  EXPECT_EQ(fe.Log().RowAt(0).Text.rfind(refused, 0), 0u) << fe.Log().RowAt(0).Text;
  EXPECT_EQ(fe.Snapshot().ButtonLabel, "断开连接");
  // The watchdog repeats the attempt, one line per failed dial.
  ASSERT_TRUE(WaitFor([&] { return fe.Log().Size() >= 3; }, kDeadline));
  EXPECT_EQ(fe.Log().RowAt(2).Text.rfind(refused, 0), 0u);

  ASSERT_TRUE(relay.Up());
  ASSERT_TRUE(server.WaitForMessages(1, kDeadline));
  EXPECT_EQ(server.Messages()[0].message.type(), rzv::CmdMessage::CONNECT);
  EXPECT_EQ(server.Messages()[0].message.key(), "dev-wd");
  ASSERT_TRUE(WaitFor([&] { return fe.CurrentClient()->GetStatus(); }, kDeadline));

  // The server drops the line: the watchdog registers again.
  server.CloseLatest();
  ASSERT_TRUE(server.WaitForConnections(2, kDeadline));
  ASSERT_TRUE(server.WaitForMessages(2, kDeadline));
  EXPECT_EQ(server.MessagesOn(1).at(0).key(), "dev-wd");

  // The user disconnects: the line closes and stays closed.
  fe.Tap();
  ASSERT_TRUE(server.WaitForEnded(1, kDeadline));
  auto checks = fe.WatchdogChecks();
  ASSERT_TRUE(WaitFor([&] { return fe.WatchdogChecks() >= checks + 5; }, kDeadline));
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_EQ(fe.Snapshot().ButtonLabel, "连接云端");
}

}  // namespace
}  // namespace raziviz::ui
