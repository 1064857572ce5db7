// The whole road of remote users' connections, in one process: the
// reference control and tunnel servers, the control client that receives
// the route list, and local services, all on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/EchoServices.h"
#include "net/cmd/CmdClient.h"
#include "net/handler/LocalServices.h"
#include "net/plix/RouterTable.h"
#include "net/plix/TunnelWorld.h"
#include "platform/UdpSocket.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#include "server/TunnelServerProbe.h"
#include "support/WaitFor.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
using tunneltest::Bytes;
using tunneltest::EndsWithin;
using tunneltest::HasLine;
using tunneltest::ReadExactly;
using tunneltest::RemoteUser;
using tunneltest::TcpEcho;
using tunneltest::TcpService;
using tunneltest::UdpEcho;

constexpr auto kWait = 20s;
constexpr const char* kDevice = "device-1";

// A fixed seed gives the same bytes on every run, so a failing transfer can be repeated exactly.
// Each 32-bit draw is cut to one char, so zero bytes occur and the string has to be handled by
// length, not as a C string.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One limit is set for both directions, and 0 stands for no limit.
bean::LocalInnerWear route(const server::TunnelServer& tunnel, const std::string& key, std::int64_t localPort,
                           const std::string& connectType = "TCP", std::int64_t limit = 0) {
  bean::LocalInnerWear r = *tunneltest::Route(tunnel, key, localPort, connectType);
  r.InLimit = limit;
  r.OutLimit = limit;
  return r;
}

class TunnelRoadTest : public tunneltest::LoopbackServersTest {
 protected:
  // The client is closed first, then everything is expected to have stopped, and only then is the
  // object destroyed. A test that never called start has no client, hence the check.
  void TearDown() override {
    if (client_) client_->Close();
    tunneltest::ExpectAllStopped();
    client_.reset();
  }

  // start gives the device its routes and connects the control client; the
  // tunnels are up when it returns.
  void start(const std::vector<bean::LocalInnerWear>& routes,
             server::PublicTransport transport = server::PublicTransport::Tcp) {
    // Both servers must know the routes before the client connects: the tunnel server gets each
    // key with its public transport, the control server the list for the device. The public port
    // is not known here; a test that needs it asks PublicPort.
    for (const auto& r : routes) tunnel_->SetRoute(r.ConfigKey, server::PublicRoute{transport, "127.0.0.1", 0});
    control_->SetRoutes(kDevice, routes);
    // The stop is recorded under the mutex because the test's thread polls stops() while the
    // client may be reporting one.
    client_ = std::make_unique<net::cmd::CmdClient>(sink_.Sink(), [this](net::cmd::ControlStop why) {
      std::lock_guard lock(stopsMutex_);
      stops_.push_back(why);
    });
    client_->Connect("127.0.0.1", control_->Port(), kDevice);
    // A failed assertion returns from start alone, not from the test that called it.
    for (const auto& r : routes) ASSERT_TRUE(tunnel_->WaitRegistered(r.ConfigKey, kWait)) << r.ConfigKey;
  }

  // echoThrough sends data as one remote user of key and reads it back.
  std::string echoThrough(const std::string& key, const std::string& data) {
    // Without a connection the result is empty, which no caller's data is, so the comparison there
    // fails.
    auto user = RemoteUser(*tunnel_, key);
    if (!user) return {};
    // Writing and reading must overlap. The echo service stops reading while its own write is
    // blocked, so a mebibyte sent before the first read could fill the buffers both ways and leave
    // every side waiting.
    std::thread writer([&] { EXPECT_TRUE(user->Write(Bytes(data)).ok()); });
    std::string back = ReadExactly(*user, data.size(), user.get(), 60s);
    writer.join();
    return back;
  }

  // stops is what the control client reported as its stops.
  std::vector<net::cmd::ControlStop> stops() {
    // A copy is returned, so the caller can compare it after the lock is released even if another
    // stop arrives.
    std::lock_guard lock(stopsMutex_);
    return stops_;
  }

  tunneltest::LastingSink sink_;
  std::mutex stopsMutex_;
  std::vector<net::cmd::ControlStop> stops_;
  // Declared last so that it is destroyed first: its callback uses the mutex and the stops, and it
  // writes to the sink.
  std::unique_ptr<net::cmd::CmdClient> client_;
};

TEST_F(TunnelRoadTest, RouteListBringsTheTunnelUpAndAMebibyteTravelsIntact) {
  struct Case {
    const char* name;
    std::int64_t limit;
  };
  const Case cases[] = {{"no limit", 0}, {"256 KiB/s each way", 256 * 1024}};
  TcpEcho echo;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has a key of its own, web0 then web1, so waiting for the second registration
    // cannot be satisfied by the first.
    const std::string key = "web" + std::to_string(n++);
    start({route(*tunnel_, key, echo.Port(), "TCP", c.limit)});
    EXPECT_TRUE(HasLine(sink_, "检查本地映射配置"));
    // The table may be printed after the tunnel has registered, and back() on an empty list would
    // be undefined.
    ASSERT_TRUE(WaitFor([&] { return !tunneltest::Tables(sink_).empty(); }));
    EXPECT_EQ(tunneltest::Count(tunneltest::Tables(sink_).back(), "| true "), 1u);

    const std::string data = randomBytes(1 << 20, 7);
    const auto began = std::chrono::steady_clock::now();
    // Compared inside EXPECT_TRUE so that a failure doesn't print two mebibytes of random bytes.
    EXPECT_TRUE(echoThrough(key, data) == data);
    // At 256 KiB/s, 1500 ms is worth 384 KiB, so the bound holds as long as no more than 640 KiB
    // of the 1024 KiB pass at once.
    if (c.limit > 0) {
      // A fresh bucket lets its capacity through at once, then the rate:
      // 3 MiB-worth of seconds at the least, here checked only loosely.
      EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
    }
    // Ends this round before the next start replaces the client. TearDown closes the last client
    // again, so Close has to bear a second call.
    client_->Close();
    tunneltest::ExpectAllStopped();
  }
}

TEST_F(TunnelRoadTest, FiftyChannelsAtOnceEachGetTheirOwnBytesBack) {
  constexpr int kUsers = 50;
  TcpEcho echo;
  start({route(*tunnel_, "web", echo.Port())});
  std::vector<std::thread> users;
  // Ints rather than bools: vector<bool> packs its elements into shared words, and the threads'
  // writes to neighbouring elements would race.
  std::vector<int> ok(kUsers, 0);
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&, i] {
      // Seeds 100 to 149 give each user different data, so bytes delivered to the wrong user show
      // up as a mismatch.
      const std::string data = randomBytes(64 * 1024, 100 + i);
      ok[i] = echoThrough("web", data) == data ? 1 : 0;
    });
  }
  for (auto& t : users) t.join();
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(ok[i], 1) << "user " << i;
  // The echo service keeps ended connections in its count, so this shows exactly one local
  // connection per user.
  EXPECT_EQ(echo.Accepted(), static_cast<std::size_t>(kUsers));
}

TEST_F(TunnelRoadTest, UdpDatagramsTravelWhole) {
  UdpEcho echo;
  start({route(*tunnel_, "dns", echo.Port(), "UDP")}, server::PublicTransport::Udp);
  auto user = platform::UdpSocket::Dial("127.0.0.1", std::to_string(tunnel_->PublicPort("dns")));
  ASSERT_TRUE(user) << user.error().text;
  for (std::size_t size : {1u, 1500u, 4096u}) {
    SCOPED_TRACE(size);
    const std::string data = randomBytes(size, static_cast<unsigned>(size));
    ASSERT_TRUE(user.value()->Write(Bytes(data)).ok());
    std::vector<std::uint8_t> buf(8192);
    auto r = std::async(std::launch::async, [&] { return user.value()->Read(buf); });
    // Closing the socket makes a read that is still blocked return, so get() can't hang when a
    // datagram is lost; the assertion below then reports it.
    if (r.wait_for(kWait) != std::future_status::ready) user.value()->Close();
    auto got = r.get();
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got.n), data);
  }
}

TEST_F(TunnelRoadTest, EndsOnEitherSideReachTheOtherSide) {
  TcpService service;
  start({route(*tunnel_, "web", service.Port())});

  // The remote user leaves: the server says so, the local end closes and
  // the client answers with its own DISCONNECTED.
  auto user = RemoteUser(*tunnel_, "web");
  // Connections are fetched by the order they arrive in, so the indexes 0, 1 and 2 match the three
  // users only because each is awaited before the next one connects.
  auto local = service.Wait(0);
  ASSERT_TRUE(user && local);
  user->Close();
  EXPECT_TRUE(EndsWithin(*local));
  EXPECT_TRUE(probe_->WaitRecord(
      "web", [](const server::TunnelRecord& r) { return r.Disconnects.size() == 1; }, kWait));
  EXPECT_EQ(probe_->Record("web").Disconnects.at(0).ChannelId, "c1");

  // The server ends a channel with a reason: logged, local end closed,
  // DISCONNECTED back.
  auto second = RemoteUser(*tunnel_, "web");
  auto secondLocal = service.Wait(1);
  ASSERT_TRUE(second && secondLocal);
  // The ID is written out because this is the tunnel's second channel, after c1 above.
  ASSERT_TRUE(probe_->SendDisconnected("web", "c2", "管理员断开").ok());
  EXPECT_TRUE(HasLine(sink_, "管理员断开"));
  EXPECT_TRUE(EndsWithin(*secondLocal));
  EXPECT_TRUE(probe_->WaitRecord(
      "web", [](const server::TunnelRecord& r) { return r.Disconnects.size() == 2; }, kWait));
  EXPECT_EQ(probe_->Record("web").Disconnects.at(1).ChannelId, "c2");
  EXPECT_TRUE(EndsWithin(*second));

  // The local service leaves: the remote user's connection ends.
  auto third = RemoteUser(*tunnel_, "web");
  auto thirdLocal = service.Wait(2);
  ASSERT_TRUE(third && thirdLocal);
  thirdLocal->Close();
  EXPECT_TRUE(EndsWithin(*third));
  // All three channels must have left the table by now, whichever side ended them.
  EXPECT_TRUE(WaitFor([] { return net::handler::ChannelTable().Size() == 0; }));
}

TEST_F(TunnelRoadTest, KeepalivesAreAnsweredAndUnknownMessagesLoggedAsJson) {
  TcpEcho echo;
  start({route(*tunnel_, "web", echo.Port())});
  ASSERT_TRUE(probe_->SendKeepalive("web").ok());
  EXPECT_TRUE(probe_->WaitRecord(
      "web", [](const server::TunnelRecord& r) { return r.KeepaliveReplies == 1; }, kWait));
  EXPECT_TRUE(HasLine(sink_, "服务器端返回心跳数据"));

  rzv::PlixMessage odd;
  odd.set_type(static_cast<rzv::PlixMessage::PlixMessageType>(9));
  odd.mutable_metadata()->set_reason("?");
  ASSERT_TRUE(probe_->SendMessage("web", odd).ok());
  EXPECT_TRUE(HasLine(sink_, R"(未知类型数据：{"type":9,"metaData":{"reason":"?"}})"));
  // The tunnel carries on.
  EXPECT_EQ(echoThrough("web", "still up"), "still up");
}

TEST_F(TunnelRoadTest, TwoTunnelsWhoseServerPicksTheSameIdsKeepTheirUsersApart) {
  TcpService serviceA;
  TcpService serviceB;
  start({route(*tunnel_, "a", serviceA.Port()), route(*tunnel_, "b", serviceB.Port())});
  auto userA = RemoteUser(*tunnel_, "a");
  auto localA = serviceA.Wait(0);
  auto userB = RemoteUser(*tunnel_, "b");
  auto localB = serviceB.Wait(0);
  ASSERT_TRUE(userA && localA && userB && localB);
  // Both tunnels must really have a c1, or the test would prove nothing: the clash of IDs is what
  // could mix up the users.
  EXPECT_THAT(probe_->Record("a").Channels, ::testing::ElementsAre("c1"));
  EXPECT_THAT(probe_->Record("b").Channels, ::testing::ElementsAre("c1"));

  ASSERT_TRUE(userA->Write(Bytes("to A")).ok());
  ASSERT_TRUE(userB->Write(Bytes("to B")).ok());
  EXPECT_EQ(ReadExactly(*localA, 4, localA.get()), "to A");
  EXPECT_EQ(ReadExactly(*localB, 4, localB.get()), "to B");
  ASSERT_TRUE(localA->Write(Bytes("from A")).ok());
  ASSERT_TRUE(localB->Write(Bytes("from B")).ok());
  EXPECT_EQ(ReadExactly(*userA, 6, userA.get()), "from A");
  EXPECT_EQ(ReadExactly(*userB, 6, userB.get()), "from B");

  // Removing route a closes a's tunnel and channel, not b's.
  control_->SetRoutes(kDevice, std::vector<bean::LocalInnerWear>{route(*tunnel_, "b", serviceB.Port())});
  EXPECT_TRUE(HasLine(sink_, "Application error 0x0 (local): 正常关闭"));
  EXPECT_TRUE(EndsWithin(*localA));
  // Waiting until a is down makes the exchange on b below run after the removal has taken effect.
  EXPECT_TRUE(tunnel_->WaitTunnelDown("a", kWait));
  ASSERT_TRUE(userB->Write(Bytes("b")).ok());
  EXPECT_EQ(ReadExactly(*localB, 1, localB.get()), "b");
}

// The control server's orders that stop the client (the programs then end
// the process): DISCONNECT closes every tunnel first; an unreadable route
// list leaves the running tunnels as they were.
TEST_F(TunnelRoadTest, DisconnectClosesTheTunnelsThenStops) {
  TcpEcho echo;
  start({route(*tunnel_, "web", echo.Port())});
  ASSERT_TRUE(control_->SendDisconnect(kDevice, "设备已停用").ok());
  ASSERT_TRUE(WaitFor([&] { return !stops().empty(); }, kWait));
  // Comparing the whole list also checks that the stop was reported once.
  EXPECT_EQ(stops(), std::vector<net::cmd::ControlStop>{net::cmd::ControlStop::ServerOrdered});
  EXPECT_TRUE(HasLine(sink_, "服务器要求你关闭：设备已停用"));
  EXPECT_TRUE(tunnel_->WaitTunnelDown("web", kWait));
}

TEST_F(TunnelRoadTest, UnreadableRouteListStopsAndLeavesTheTunnelsRunning) {
  TcpEcho echo;
  start({route(*tunnel_, "web", echo.Port())});
  // The array is never closed, so the text is not valid JSON.
  control_->SetRoutes(kDevice, "[{\"serverIp\": 12}");
  ASSERT_TRUE(WaitFor([&] { return !stops().empty(); }, kWait));
  EXPECT_EQ(stops(), std::vector<net::cmd::ControlStop>{net::cmd::ControlStop::RoutesUndecodable});
  // This opens a new connection after the stop was reported, so the tunnel must still accept
  // channels, not merely keep old ones.
  EXPECT_EQ(echoThrough("web", "still relayed"), "still relayed");
}

}  // namespace
}  // namespace raziviz
