// raziviz-cli as its users run it: a real process against the scripted
// control server on loopback.

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/TcpListener.h"
#include "support/ScriptedControlServer.h"
#include "ui/ChildProcess.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScriptedControlServer;

constexpr auto kDeadline = 20s;

std::unique_ptr<ChildProcess> startCli(const std::vector<std::string>& args, int port) {
  std::vector<std::string> argv{RAZIVIZ_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::Start(argv, {{"RAZIVIZ_CONTROL_HOST", "127.0.0.1"},
                                    {"RAZIVIZ_CONTROL_PORT", std::to_string(port)}});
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
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedControlServer server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    auto cli = startCli({"--device-id", " dev cli "}, server.Port());
    ASSERT_NE(cli, nullptr);

    ASSERT_TRUE(server.WaitForMessages(1, kDeadline)) << cli->Stderr();
    auto first = server.Messages()[0].message;
    EXPECT_EQ(first.type(), rzv::CmdMessage::CONNECT);
    EXPECT_EQ(first.key(), " dev cli ");

    ASSERT_TRUE(server.Send(ScriptedControlServer::Message(rzv::CmdMessage::TIPS, "你好 hello")));
    ASSERT_TRUE(server.Send(
        ScriptedControlServer::Message(rzv::CmdMessage::TIPS, "表头\n第一行\n第二行")));
    // Each TIPS is answered; the lines are printed before the answers.
    ASSERT_TRUE(server.WaitForMessages(3, kDeadline));
    ASSERT_TRUE(cli->WaitForStdout("第二行\n", kDeadline)) << cli->Stdout();
    EXPECT_EQ(cli->Stdout(), "你好 hello\n表头\n第一行\n第二行\n");
    // The diagnostic log has the same lines, dated, on standard error.
    EXPECT_NE(cli->Stderr().find(" 你好 hello\n"), std::string::npos) << cli->Stderr();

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
  cli->Signal(SIGTERM);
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
  EXPECT_NE(cli->Stdout().find("服务器要求你关闭：maintenance\n"), std::string::npos) << cli->Stdout();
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
