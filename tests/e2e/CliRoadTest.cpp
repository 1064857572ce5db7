// raziviz-cli as its users run it, for the whole road once: the route list
// from the control server, the tunnel, a remote user reaching a local
// service, and the server's shut-down order.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/EchoServices.h"
#include "net/handler/LocalServices.h"
#include "net/plix/TunnelWorld.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#include "ui/ChildProcess.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

TEST(CliRoadTest, RemoteUserReachesTheLocalServiceUntilTheServerOrdersTheEnd) {
  auto tunnel = tunneltest::StartTunnelServer();
  ASSERT_TRUE(tunnel);
  server::ControlServerOptions options;
  options.Port = 0;
  auto control = server::ControlServer::Start(options);
  ASSERT_TRUE(control) << control.error().text;
  tunneltest::TcpEcho echo;
  tunnel->SetRoute("web", server::PublicRoute{});
  control.value()->SetRoutes("cli-device", std::vector<bean::LocalInnerWear>{*tunneltest::Route(*tunnel, "web", echo.Port())});

  // The child trusts the test certificate through SSL_CERT_FILE, which the
  // tunnel server's start has set in this process's environment.
  auto cli = testing::ChildProcess::Start(
      {RAZIVIZ_CLI_PATH, "--device-id", "cli-device"},
      {{"RAZIVIZ_CONTROL_HOST", "127.0.0.1"}, {"RAZIVIZ_CONTROL_PORT", std::to_string(control.value()->Port())}});
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(tunnel->WaitRegistered("web", kWait)) << cli->Stdout() << cli->Stderr();
  ASSERT_TRUE(cli->WaitForStdout("| true ", kWait)) << cli->Stdout();
  EXPECT_TRUE(cli->WaitForStdout("注册成功：web", kWait)) << cli->Stdout();

  auto user = tunneltest::RemoteUser(*tunnel, "web");
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(tunneltest::Bytes("through the tunnel")).ok());
  EXPECT_EQ(tunneltest::ReadExactly(*user, 18, user.get()), "through the tunnel");

  ASSERT_TRUE(control.value()->SendDisconnect("cli-device", "设备已停用").ok());
  EXPECT_EQ(cli->WaitExit(kWait), 255);
  EXPECT_NE(cli->Stdout().find("服务器要求你关闭：设备已停用"), std::string::npos) << cli->Stdout();
  // Everything was closed before the end: the tunnel at once (well within
  // the server's idle timeout), and with it the remote user's channel.
  EXPECT_TRUE(tunnel->WaitTunnelDown("web", 15s));
  EXPECT_TRUE(tunneltest::EndsWithin(*user));
}

}  // namespace
}  // namespace raziviz
