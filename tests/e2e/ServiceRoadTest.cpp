// raziviz-cli's service commands as an administrator uses them. Under Wine
// (the Windows build runs this with raziviz-cli.exe, in a prefix of its own
// whose service manager lives as long as the test), the whole life of the
// service: installed, started, registered with the control server and
// relaying a remote user through a TCP route, stopped, uninstalled without
// a trace. On Linux, the commands say they are not available.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/EchoServices.h"
#include "net/handler/LocalServices.h"
#include "net/plix/TunnelWorld.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#include "support/ProgramUnderTest.h"
#include "ui/ChildProcess.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
// Each command starts a Wine process: generous.
constexpr auto kWait = 60s;
// How long a stopped service may take to close its tunnels.
constexpr auto kStopDeadline = 5s;

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ServiceRoadTest : public tunneltest::LoopbackServersTest {
 protected:
  // cli runs raziviz-cli with args against the test's control server and
  // waits for its end.
  Outcome cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testing::ProgramUnderTest("RAZIVIZ_TEST_CLI", RAZIVIZ_CLI_PATH)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // wine runs one of Wine's own programs (sc, reg) in the test's prefix.
  Outcome wine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testing::ProgramUnderTest("RAZIVIZ_TEST_WINE_RUN", "")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

 private:
  Outcome run(const std::vector<std::string>& argv) {
    auto child = testing::ChildProcess::Start(
        argv, {{"RAZIVIZ_CONTROL_HOST", "127.0.0.1"}, {"RAZIVIZ_CONTROL_PORT", std::to_string(control_->Port())}});
    if (!child) {
      ADD_FAILURE() << argv[0] << " did not start";
      return {};
    }
    Outcome o;
    o.status = child->WaitExit(kWait).value_or(-1);
    EXPECT_TRUE(child->WaitStreamsClosed(kWait)) << argv[0] << ": output not closed";
    o.out = child->Stdout();
    o.err = child->Stderr();
    return o;
  }
};

// windowsPath is path as a Windows program under Wine names it (the Z:
// drive is the Unix root).
std::string windowsPath(const std::filesystem::path& path) {
  std::string p = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string show(const Outcome& o) { return "status " + std::to_string(o.status) + "\n" + o.out + o.err; }

TEST_F(ServiceRoadTest, CommandsSayServicesAreNotAvailableOffWindows) {
  if (testing::UnderWine()) GTEST_SKIP() << "the Windows program has services";
  for (const char* command : {"install", "uninstall", "start", "stop", "status"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{"service", command};
    if (std::string(command) == "install") args.insert(args.end(), {"--device-id", "d"});
    const Outcome o = cli(args);
    EXPECT_EQ(o.status, 1) << show(o);
    EXPECT_NE(o.err.find("not available on this system"), std::string::npos) << show(o);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ServiceRoadTest, InstalledServiceRelaysUntilStoppedAndUninstallLeavesNothing) {
  if (!testing::UnderWine()) GTEST_SKIP() << "needs the Windows program under Wine";
  // Chinese, quotes, a backslash and spaces: the service's command line
  // carries the ID exactly, in both locales the tests run in.
  const std::string device = "服务 \"dev\" \\ 1";
  tunneltest::TcpEcho echo;
  tunnel_->SetRoute("svc-web", server::PublicRoute{});
  control_->SetRoutes(device, std::vector<bean::LocalInnerWear>{*tunneltest::Route(*tunnel_, "svc-web", echo.Port())});
  const std::filesystem::path diagnosticLog =
      std::filesystem::temp_directory_path() / ("raziviz-service-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(diagnosticLog);

  Outcome o = cli({"service", "run", "--device-id", device});
  EXPECT_EQ(o.status, 1) << show(o);
  EXPECT_NE(o.err.find("service run is for the service manager"), std::string::npos) << show(o);

  o = cli({"service", "install", "--device-id", device, "--diagnostic-log", windowsPath(diagnosticLog)});
  ASSERT_EQ(o.status, 0) << show(o);
  EXPECT_NE(o.out.find("service Raziviz installed"), std::string::npos) << show(o);
  o = cli({"service", "install", "--device-id", device});
  EXPECT_EQ(o.status, 1) << show(o);
  EXPECT_NE(o.err.find("already installed"), std::string::npos) << show(o);

  o = cli({"service", "start"});
  ASSERT_EQ(o.status, 0) << show(o);
  ASSERT_TRUE(tunnel_->WaitRegistered("svc-web", kWait));
  auto user = tunneltest::RemoteUser(*tunnel_, "svc-web");
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(tunneltest::Bytes("through the service")).ok());
  EXPECT_EQ(tunneltest::ReadExactly(*user, 19, user.get()), "through the service");
  o = cli({"service", "status"});
  EXPECT_EQ(o.status, 0) << show(o);
  EXPECT_NE(o.out.find(": running"), std::string::npos) << show(o);

  o = cli({"service", "stop"});
  EXPECT_EQ(o.status, 0) << show(o);
  // The tunnel closed as the service stopped, not at the server's timeout.
  EXPECT_TRUE(tunnel_->WaitTunnelDown("svc-web", kStopDeadline)) << "did not stop within 5 s";
  EXPECT_TRUE(tunneltest::EndsWithin(*user));
  o = cli({"service", "status"});
  EXPECT_EQ(o.status, 0) << show(o);
  EXPECT_NE(o.out.find("stopped (exit code 0)"), std::string::npos) << show(o);
  // The diagnostic log went to the file given at install, dated.
  const std::string diagnostics = readFile(diagnosticLog);
  EXPECT_NE(diagnostics.find(" 注册成功：svc-web\n"), std::string::npos) << diagnostics;
  o = cli({"service", "stop"});
  EXPECT_EQ(o.status, 1) << show(o);
  EXPECT_NE(o.err.find("is not running"), std::string::npos) << show(o);

  o = cli({"service", "uninstall"});
  ASSERT_EQ(o.status, 0) << show(o);
  EXPECT_NE(o.out.find("uninstalled"), std::string::npos) << show(o);
  EXPECT_NE(wine({"sc", "query", "Raziviz"}).status, 0) << "the service is still known";
  o = wine({"reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Raziviz"});
  EXPECT_NE(o.status, 0) << "the event source is still registered\n" << show(o);
  o = cli({"service", "uninstall"});
  EXPECT_EQ(o.status, 1) << show(o);
  EXPECT_NE(o.err.find("not installed"), std::string::npos) << show(o);
  std::filesystem::remove(diagnosticLog);
}

TEST_F(ServiceRoadTest, UninstallRemovesWhatAFailedInstallLeft) {
  if (!testing::UnderWine()) GTEST_SKIP() << "needs the Windows program under Wine";
  // What an install that stopped after registering the event source leaves.
  const std::string sourceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Raziviz";
  Outcome o = wine({"reg", "add", sourceKey, "/v", "TypesSupported", "/t", "REG_DWORD", "/d", "7", "/f"});
  ASSERT_EQ(o.status, 0) << show(o);
  o = cli({"service", "uninstall"});
  EXPECT_EQ(o.status, 0) << show(o);
  EXPECT_NE(o.out.find("its event source was removed"), std::string::npos) << show(o);
  EXPECT_NE(wine({"reg", "query", sourceKey}).status, 0) << "the event source is still registered";
}

TEST_F(ServiceRoadTest, ServerOrdersAndUnreadableRouteListsStopTheServiceWithTheirCodes) {
  if (!testing::UnderWine()) GTEST_SKIP() << "needs the Windows program under Wine";
  struct Case {
    const char* name;
    bool undecodable;  // the route list cannot be read; else the server orders the stop
    const char* exitCode;
  };
  const Case cases[] = {{"server's order", false, "(exit code -1)"}, {"undecodable route list", true, "(exit code 1)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = std::string("svc-") + (c.undecodable ? "bad" : "ordered");
    tunneltest::TcpEcho echo;
    tunnel_->SetRoute(device, server::PublicRoute{});
    if (c.undecodable) {
      control_->SetRoutes(device, "[{\"configKey\": ");
    } else {
      control_->SetRoutes(device, std::vector<bean::LocalInnerWear>{*tunneltest::Route(*tunnel_, device, echo.Port())});
    }
    Outcome o = cli({"service", "install", "--device-id", device});
    ASSERT_EQ(o.status, 0) << show(o);
    o = cli({"service", "start"});
    // The route list may come, and stop the service, before start has seen
    // it run: then start says so.
    if (!c.undecodable || o.status != 1 || o.err.find(c.exitCode) == std::string::npos) {
      EXPECT_EQ(o.status, 0) << show(o);
    }
    if (!c.undecodable) {
      EXPECT_TRUE(tunnel_->WaitRegistered(device, kWait));
      EXPECT_TRUE(control_->SendDisconnect(device, "设备已停用").ok());
      EXPECT_TRUE(tunnel_->WaitTunnelDown(device, kWait));
    }
    // The service reports its stop once it has closed everything: each
    // look is a program run, the looks bounded by count.
    std::string status;
    for (int look = 0; look < 100 && status.find("stopped") == std::string::npos; ++look) {
      status = cli({"service", "status"}).out;
    }
    EXPECT_NE(status.find(std::string("stopped ") + c.exitCode), std::string::npos) << status;
    o = cli({"service", "uninstall"});
    EXPECT_EQ(o.status, 0) << show(o);
  }
}

}  // namespace
}  // namespace raziviz
