// The service commands' arguments, and the command line the service is
// installed with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/ServiceCommand.h"
#include "cli/WindowsCommandLine.h"

namespace raziviz::cli {
namespace {

using Action = ServiceCommand::Action;

TEST(ServiceCommandTest, ParsesEachCommandAndRefusesWhatItCannotTake) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    const char* deviceId;  // null: none given
    const char* log;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {{"install", "--device-id", "d1"}, Action::Install, "d1", "", ""},
      {{"install", "--device-id=a b", "--diagnostic-log", "C:\\x.log"}, Action::Install, "a b", "C:\\x.log", ""},
      {{"install", "--diagnostic-log=f", "--device-id", ""}, Action::Install, "", "f", ""},
      {{"run", "--device-id", "--diagnostic-log"}, Action::Run, "--diagnostic-log", "", ""},
      {{"uninstall"}, Action::Uninstall, nullptr, "", ""},
      {{"start"}, Action::Start, nullptr, "", ""},
      {{"stop"}, Action::Stop, nullptr, "", ""},
      {{"status"}, Action::Status, nullptr, "", ""},
      {{"install"}, Action::Install, nullptr, "", "--device-id is required"},
      {{"install", "--device-id"}, Action::Install, "", "", "--device-id needs a value"},
      {{"install", "--device-id", "d", "--diagnostic-log"}, Action::Install, "d", "", "--diagnostic-log needs a value"},
      {{"install", "--device-id", "d", "--verbose"}, Action::Install, "d", "", "unknown argument: --verbose"},
      {{"status", "--device-id", "d"}, Action::Status, nullptr, "", "service status takes no arguments: --device-id"},
      {{"restart"}, Action::Status, nullptr, "", "unknown service command: restart"},
      {{}, Action::Status, nullptr, "", "service needs a command: install, uninstall, start, stop or status"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const ServiceCommand command = ServiceCommand::Parse(c.args);
    EXPECT_EQ(command.Error, c.error);
    if (*c.error != '\0') continue;
    EXPECT_EQ(command.What, c.action);
    ASSERT_EQ(command.DeviceId.has_value(), c.deviceId != nullptr);
    if (c.deviceId != nullptr) {
      EXPECT_EQ(*command.DeviceId, c.deviceId);
    }
    EXPECT_EQ(command.DiagnosticLog, c.log);
  }
}

TEST(ServiceCommandTest, ServiceRunsWithTheInstalledOptions) {
  const ServiceCommand withLog = ServiceCommand::Parse({"install", "--device-id", "d 1", "--diagnostic-log", "f.log"});
  EXPECT_EQ(withLog.RunArguments(),
            (std::vector<std::string>{"service", "run", "--device-id", "d 1", "--diagnostic-log", "f.log"}));
  // Parsing what the service is started with gives the same options back.
  std::vector<std::string> run = withLog.RunArguments();
  const ServiceCommand back = ServiceCommand::Parse({run.begin() + 1, run.end()});
  EXPECT_EQ(back.What, Action::Run);
  EXPECT_EQ(back.DeviceId, withLog.DeviceId);
  EXPECT_EQ(back.DiagnosticLog, "f.log");
  // No log file: no option, the service writes the diagnostic log nowhere.
  EXPECT_EQ(ServiceCommand::Parse({"install", "--device-id", ""}).RunArguments(),
            (std::vector<std::string>{"service", "run", "--device-id", ""}));
}

// splitLikeWindows splits a command line as the Windows C runtime does for
// argv (the rules of CommandLineToArgvW for every argument after the first).
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLineTest, EveryArgumentComesBackExactly) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},           {"", "\"\""},
      {"two words", "\"two words\""},   {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""}, {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b", "\"a\\\\b\""},         {"\\\\", "\"\\\\\\\\\""},
      {"设备 1", "\"设备 1\""},         {"tab\there", "\"tab\there\""},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(QuoteWindowsArgument(c.argument), c.quoted);
    all.push_back(c.argument);
  }
  EXPECT_EQ(splitLikeWindows(JoinWindowsCommandLine(all)), all);
}

}  // namespace
}  // namespace raziviz::cli
