// raziviz-cli as its users run it: a real process against the scripted
// control server on loopback.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Protol/CmdProtol.h"
#include "platform/TcpListener.h"
#include "support/ContainsStdRegex.h"
#include "support/ProgramUnderTest.h"
#include "support/ScriptedControlServer.h"
#include "ui/ChildProcess.h"
#ifdef RAZIVIZ_HAVE_SERVERS
#include "net/plix/TunnelWorld.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#endif

namespace raziviz {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScriptedControlServer;

constexpr auto kDeadline = 20s;

std::unique_ptr<ChildProcess> startCli(const std::vector<std::string>& args, int port) {
  std::vector<std::string> argv{testing::ProgramUnderTest("RAZIVIZ_TEST_CLI", RAZIVIZ_CLI_PATH)};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::Start(argv,
                             {{"RAZIVIZ_CONTROL_HOST", "127.0.0.1"}, {"RAZIVIZ_CONTROL_PORT", std::to_string(port)}});
}

// A port nothing listens on: a listener's, closed again.
int closedPort() {
  auto listener = platform::TcpListener::Listen("127.0.0.1", "0");
  return listener.ok() ? listener.value()->Port() : 1;
}

TEST(CliTest, PrintsEveryLogLineAndEndsWithZeroOnSignal) {
  struct Case {
    const char* name;
    int signal;
    // underWine is false where Wine cannot deliver the signal as a console
    // event: it ends the program on SIGTERM at once, with status 143.
    bool underWine;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (testing::UnderWine() && !c.underWine) {
      std::printf("[ NOT RUN  ] case %s: Wine ends a program on SIGTERM without a console event\n", c.name);
      RecordProperty(std::string("not_run_under_wine_") + c.name, "Wine has no console event for SIGTERM");
      continue;
    }
    ScriptedControlServer server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    auto cli = startCli({"--device-id", " dev cli "}, server.Port());
    ASSERT_NE(cli, nullptr);

    ASSERT_TRUE(server.WaitForMessages(1, kDeadline)) << cli->Stderr();
    auto first = server.Messages()[0].message;
    EXPECT_EQ(first.type(), rzv::CmdMessage::CONNECT);
    EXPECT_EQ(first.key(), " dev cli ");

    ASSERT_TRUE(server.Send(ScriptedControlServer::Message(rzv::CmdMessage::TIPS, "你好 hello")));
    ASSERT_TRUE(server.Send(ScriptedControlServer::Message(rzv::CmdMessage::TIPS, "表头\n第一行\n第二行")));
    // Each TIPS is answered; the lines are printed before the answers.
    ASSERT_TRUE(server.WaitForMessages(3, kDeadline));
    ASSERT_TRUE(cli->WaitForStdout("第二行\n", kDeadline)) << cli->Stdout();
    EXPECT_EQ(cli->Stdout(), "你好 hello\n表头\n第一行\n第二行\n");
    // The diagnostic log has the same lines, dated, on standard error.
    // (Written after the line reaches standard output: waited for.)
    EXPECT_TRUE(cli->WaitForStderr(" 你好 hello\n", kDeadline)) << cli->Stderr();

    cli->Signal(c.signal);
    EXPECT_EQ(cli->WaitExit(kDeadline), 0);
    // In sanitizer builds the program is instrumented too: no reports.
    EXPECT_EQ(cli->Stderr().find("Sanitizer"), std::string::npos) << cli->Stderr();
    EXPECT_EQ(cli->Stderr().find("runtime error"), std::string::npos) << cli->Stderr();
    // Nothing was closed first: no message beyond the CONNECT and answers.
    EXPECT_EQ(server.Messages().size(), 3u);
  }
}

TEST(CliTest, UnreachableServerIsReportedOnStdout) {
  int port = closedPort();
  auto cli = startCli({"--device-id=x"}, port);
  ASSERT_NE(cli, nullptr);
  std::string expected = "不能能连到服务器：127.0.0.1:" + std::to_string(port) + " 原因：";
  ASSERT_TRUE(cli->WaitForStdout(expected, kDeadline)) << cli->Stdout() << cli->Stderr();
  EXPECT_EQ(cli->Stdout().rfind(expected, 0), 0u);
  // SIGINT: the one stop signal Wine turns into a console event as well.
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->WaitExit(kDeadline), 0);
}

TEST(CliTest, ServerShutDownOrderEndsWithMinusOne) {
  ScriptedControlServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  auto cli = startCli({"--device-id", "d"}, server.Port());
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(server.WaitForMessages(1, kDeadline));
  ASSERT_TRUE(server.Send(ScriptedControlServer::Message(rzv::CmdMessage::DISCONNECT, "maintenance")));
  EXPECT_EQ(cli->WaitExit(kDeadline), 255);
  // The output pipe may still hold the line when the exit is seen.
  EXPECT_TRUE(cli->WaitForStdout("服务器要求你关闭：maintenance\n", kDeadline)) << cli->Stdout();
}

// A route list that does not decode: the mapping check is the last line
// printed (a notice that came with the list is not shown), the decoder's
// error is the last dated line on standard error, and the status is 1.
TEST(CliTest, UndecodableRouteListEndsWithOneAfterADatedLine) {
  ScriptedControlServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  auto cli = startCli({"--device-id", "d"}, server.Port());
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(server.WaitForMessages(1, kDeadline));
  std::vector<std::uint8_t> bytes =
      protol::CmdEncode(ScriptedControlServer::Message(rzv::CmdMessage::LOCAL_INNER_WEAR, "{}"));
  const std::vector<std::uint8_t> notice =
      protol::CmdEncode(ScriptedControlServer::Message(rzv::CmdMessage::TIPS, "after"));
  bytes.insert(bytes.end(), notice.begin(), notice.end());
  ASSERT_TRUE(server.SendRaw(bytes));
  EXPECT_EQ(cli->WaitExit(kDeadline), 1) << cli->Stdout() << cli->Stderr();
  // The pipes may still hold the lines when the exit is seen.
  const std::string error = "route list: expected an array of routes, found an object\n";
  ASSERT_TRUE(cli->WaitForStderr(error, kDeadline)) << cli->Stderr();
  EXPECT_THAT(cli->Stderr(),
              testing::ContainsStdRegex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + error + "$"));
  ASSERT_TRUE(cli->WaitForStdout("检查本地映射配置\n", kDeadline)) << cli->Stdout();
  EXPECT_EQ(cli->Stdout(), "检查本地映射配置\n");
  EXPECT_EQ(server.Messages().size(), 1u) << "only the registration";
}

#ifdef RAZIVIZ_HAVE_SERVERS
// The status table arrives as one log line that starts with CR LF: printed,
// the CR LF is a plain line end (the table's first line is empty), while
// control characters anywhere else are still shown as escapes.
TEST(CliTest, StatusTablePrintsCrLfAsALineEndAndEscapesTheRest) {
  auto tunnel = tunneltest::StartTunnelServer();
  ASSERT_TRUE(tunnel);
  auto control = tunneltest::StartControlServer();
  ASSERT_TRUE(control);
  tunnel->SetRoute("web", server::PublicRoute{});
  control->SetRoutes("table-device", std::vector<bean::LocalInnerWear>{*tunneltest::Route(*tunnel, "web", 8080)});

  auto cli = startCli({"--device-id", "table-device"}, control->Port());
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(cli->WaitForStdout("| true |\n+", kDeadline)) << cli->Stdout() << cli->Stderr();
  ASSERT_TRUE(control->SendTips("table-device", "tip \x1b[2Jcleared?").ok());
  ASSERT_TRUE(cli->WaitForStdout("cleared?\n", kDeadline)) << cli->Stdout();

  const std::string out = cli->Stdout();
  // The line before the table ends, then the table's own first line is
  // empty, then its top border.
  EXPECT_NE(out.find("\n\n+-"), std::string::npos) << out;
  EXPECT_NE(out.find("| 127.0.0.1:" + std::to_string(tunnel->Port()) + " "), std::string::npos) << out;
  EXPECT_EQ(out.find("\\x0d"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("tip \\x1b[2Jcleared?\n"), std::string::npos) << out;

  // SIGINT: the one stop signal Wine turns into a console event as well.
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->WaitExit(kDeadline), 0);
}
#endif

// The device ID reaches the control server as the UTF-8 bytes given,
// whatever the system's code page: a Chinese Windows would otherwise send
// the GBK bytes, a Western one question marks.
TEST(CliTest, DeviceIdReachesTheServerAsTheSameUtf8) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* key;
  };
  const Case cases[] = {
      {"Chinese", {"--device-id", "设备"}, "设备"},
      {"Chinese with spaces, the = form", {"--device-id= 设备 一号 "}, " 设备 一号 "},
      {"not in GBK, beyond 16 bits", {"--device-id", "Ёлка-\xF0\x9F\x98\x80"}, "Ёлка-\xF0\x9F\x98\x80"},
      {"a quote and backslashes", {"--device-id", "a\\\"b\\"}, "a\\\"b\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedControlServer server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    auto cli = startCli(c.args, server.Port());
    ASSERT_NE(cli, nullptr);
    ASSERT_TRUE(server.WaitForMessages(1, kDeadline)) << cli->Stderr();
    EXPECT_EQ(server.Messages()[0].message.key(), c.key);
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->WaitExit(kDeadline), 0);
  }
}

TEST(CliTest, Arguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* inStdout;
    const char* inStderr;
  };
  const Case cases[] = {
      {"help names the environment", {"--help"}, 0, "RAZIVIZ_EAST_ASIAN_WIDTH", ""},
      {"help also lists the control variables", {"-h"}, 0, "RAZIVIZ_CONTROL_PORT", ""},
      {"version", {"--version"}, 0, "1.0.0", ""},
      {"no device ID", {}, 2, "", "--device-id is required"},
      {"device ID without its value", {"--device-id"}, 2, "", "needs a value"},
      {"unknown argument", {"--device-id", "a", "--fast"}, 2, "", "unknown argument: --fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = startCli(c.args, closedPort());
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->WaitExit(kDeadline), c.status);
    ASSERT_TRUE(cli->WaitForStdout(c.inStdout, kDeadline)) << cli->Stdout();
    ASSERT_TRUE(cli->WaitForStderr(c.inStderr, kDeadline)) << cli->Stderr();
  }
}

}  // namespace
}  // namespace raziviz
