// raziviz-cli as its users run it, for the whole road: the route list from
// the control server, the tunnel, remote users reaching local services over
// TCP and UDP, a dropped tunnel dialled again, and the server's orders that
// end the program. The Windows build runs these with raziviz-cli.exe under
// Wine (RAZIVIZ_TEST_CLI names its launcher).

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "e2e/EchoServices.h"
#include "net/handler/LocalServices.h"
#include "net/plix/TunnelWorld.h"
#include "platform/UdpSocket.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#include "server/TunnelServerProbe.h"
#include "support/ProgramUnderTest.h"
#include "ui/ChildProcess.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

// Each case of CliRoadTest starts raziviz-cli against the reference
// servers.
class CliRoadTest : public tunneltest::LoopbackServersTest {
 protected:
  // startCli runs the program for device against the control server. The
  // child trusts the test certificate through SSL_CERT_FILE, which the
  // tunnel server's start has set in this process's environment.
  std::unique_ptr<testing::ChildProcess> startCli(const std::string& device) {
    return testing::ChildProcess::Start(
        {testing::ProgramUnderTest("RAZIVIZ_TEST_CLI", RAZIVIZ_CLI_PATH), "--device-id", device},
        {{"RAZIVIZ_CONTROL_HOST", "127.0.0.1"}, {"RAZIVIZ_CONTROL_PORT", std::to_string(control_->Port())}});
  }

  // startRoad gives device the one route key, published as publicRoute and
  // leading to the local service on localPort, and starts the program;
  // nullptr (with a failure) when the tunnel server never sees the route
  // registered.
  std::unique_ptr<testing::ChildProcess> startRoad(const std::string& device, const std::string& key,
                                                   const server::PublicRoute& publicRoute, std::int64_t localPort,
                                                   const std::string& connectType = "TCP") {
    tunnel_->SetRoute(key, publicRoute);
    control_->SetRoutes(device,
                        std::vector<bean::LocalInnerWear>{*tunneltest::Route(*tunnel_, key, localPort, connectType)});
    auto cli = startCli(device);
    if (!cli) {
      ADD_FAILURE() << "raziviz-cli did not start";
      return nullptr;
    }
    if (!tunnel_->WaitRegistered(key, kWait)) {
      ADD_FAILURE() << "route " << key << " never registered\n" << cli->Stdout() << cli->Stderr();
      return nullptr;
    }
    return cli;
  }
};

TEST_F(CliRoadTest, RemoteUserReachesTheLocalServiceUntilTheServerOrdersTheEnd) {
  tunneltest::TcpEcho echo;
  auto cli = startRoad("cli-device", "web", server::PublicRoute{}, echo.Port());
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(cli->WaitForStdout("| true ", kWait)) << cli->Stdout();
  EXPECT_TRUE(cli->WaitForStdout("注册成功：web", kWait)) << cli->Stdout();

  auto user = tunneltest::RemoteUser(*tunnel_, "web");
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(tunneltest::Bytes("through the tunnel")).ok());
  EXPECT_EQ(tunneltest::ReadExactly(*user, 18, user.get()), "through the tunnel");

  ASSERT_TRUE(control_->SendDisconnect("cli-device", "设备已停用").ok());
  EXPECT_EQ(cli->WaitExit(kWait), 255);
  // The output pipe may still hold the line when the exit is seen.
  EXPECT_TRUE(cli->WaitForStdout("服务器要求你关闭：设备已停用", kWait)) << cli->Stdout();
  // Everything was closed before the end: the tunnel at once (well within
  // the server's idle timeout), and with it the remote user's channel.
  EXPECT_TRUE(tunnel_->WaitTunnelDown("web", 15s));
  EXPECT_TRUE(tunneltest::EndsWithin(*user));
}

// The control server knows the device by its ID in UTF-8: a Chinese ID
// typed on the command line gets the routes the server holds for it.
TEST_F(CliRoadTest, ChineseDeviceIdRegistersAndGetsItsRoutes) {
  tunneltest::TcpEcho echo;
  auto cli = startRoad("设备一号", "web", server::PublicRoute{}, echo.Port());
  ASSERT_NE(cli, nullptr);
  auto user = tunneltest::RemoteUser(*tunnel_, "web");
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(tunneltest::Bytes("你好")).ok());
  EXPECT_EQ(tunneltest::ReadExactly(*user, 6, user.get()), "你好");
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->WaitExit(kWait), 0);
}

TEST_F(CliRoadTest, UdpRouteCarriesEachDatagramWhole) {
  tunneltest::UdpEcho echo;
  auto cli = startRoad("cli-udp", "dns", server::PublicRoute{server::PublicTransport::Udp, "127.0.0.1", 0}, echo.Port(),
                       "UDP");
  ASSERT_NE(cli, nullptr);

  auto user = platform::UdpSocket::Dial("127.0.0.1", std::to_string(tunnel_->PublicPort("dns")));
  ASSERT_TRUE(user) << user.error().text;
  // Every byte value, in a small and a near-MTU datagram.
  for (std::size_t size : {3u, 1400u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + size) & 0xff);
    ASSERT_TRUE(user.value()->Write(tunneltest::Bytes(data)).ok());
    std::vector<std::uint8_t> buf(4096);
    auto r = std::async(std::launch::async, [&] { return user.value()->Read(buf); });
    if (r.wait_for(kWait) != std::future_status::ready) user.value()->Close();
    auto got = r.get();
    ASSERT_TRUE(got.ok()) << got.error << cli->Stderr();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got.n), data);
  }
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->WaitExit(kWait), 0);
}

TEST_F(CliRoadTest, DroppedTunnelIsDialledAgainAndRelaysAgain) {
  tunneltest::TcpEcho echo;
  auto cli = startRoad("cli-again", "web", server::PublicRoute{}, echo.Port());
  ASSERT_NE(cli, nullptr);

  ASSERT_TRUE(tunnel_->CloseTunnel("web", "服务器维护").ok());
  EXPECT_TRUE(cli->WaitForStdout("正在重新连接", kWait)) << cli->Stdout();
  ASSERT_TRUE(probe_->WaitRecord(
      "web", [](const server::TunnelRecord& r) { return r.Registered >= 2; }, kWait))
      << cli->Stdout();
  ASSERT_TRUE(tunnel_->WaitRegistered("web", kWait));
  auto user = tunneltest::RemoteUser(*tunnel_, "web");
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(tunneltest::Bytes("after the redial")).ok());
  EXPECT_EQ(tunneltest::ReadExactly(*user, 16, user.get()), "after the redial");
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->WaitExit(kWait), 0);
}

TEST_F(CliRoadTest, UndecodableRouteListEndsWithStatusOne) {
  control_->SetRoutes("cli-bad", "[{\"configKey\": ");
  auto cli = startCli("cli-bad");
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->WaitExit(kWait), 1) << cli->Stdout() << cli->Stderr();
  EXPECT_TRUE(cli->WaitForStdout("检查本地映射配置", kWait)) << cli->Stdout();
}

}  // namespace
}  // namespace raziviz
