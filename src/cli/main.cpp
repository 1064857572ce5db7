// raziviz-cli: the console front end. Behaves as the window would after its
// user typed the device ID and pressed the connect button: same control
// client, same watchdog; every message-log line goes to standard output.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ServiceCommand.h"
#include "cli/ServiceManager.h"
#include "cli/StopSignal.h"
#include "platform/CommandLine.h"
#include "platform/StandardStreams.h"
#include "ui/AppIdentity.h"
#include "ui/CmdControlClient.h"
#include "ui/ControlSettings.h"
#include "ui/FrontEnd.h"
#include "ui/ProcessEnd.h"
#include "util/TerminalText.h"

namespace {

constexpr int kUsageStatus = 2;

const char kUsage[] =
    "Usage: raziviz-cli --device-id ID\n"
    "       raziviz-cli service install --device-id ID [--diagnostic-log FILE]\n"
    "       raziviz-cli service uninstall | start | stop | status\n"
    "       raziviz-cli --help | --version\n"
    "\n"
    "Registers the device ID with the control server and keeps the tunnels of\n"
    "its port mappings up, like the window does after its connect button is\n"
    "pressed. Every line of the message log is printed to standard output; the\n"
    "dated diagnostic log goes to standard error. The control connection is\n"
    "re-opened every 10 seconds while it is down. SIGINT or SIGTERM ends the\n"
    "program with status 0; the server's shut-down order ends it with status\n"
    "255, a route list it cannot read with status 1. Wrong arguments: status 2.\n"
    "\n"
    "Options:\n"
    "  --device-id ID   the device ID, sent exactly as given (may be empty)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Service (Windows; as an administrator): install registers a service that\n"
    "starts with Windows (delayed) and runs the client for the device ID with\n"
    "nobody logged on, restarted 10 s after a failure; its message log goes to\n"
    "the Application event log (source Raziviz), the diagnostic log to FILE when\n"
    "given, else nowhere. It keeps RAZIVIZ_CONTROL_HOST, RAZIVIZ_CONTROL_PORT and\n"
    "SSL_CERT_FILE as set at install. The server's shut-down order stops it with\n"
    "exit code -1, a route list it cannot read with 1 (neither is restarted).\n"
    "Each command prints one line; status 0, or 1 and why not.\n"
    "\n"
    "Environment:\n"
    "  RAZIVIZ_CONTROL_HOST      control server host (default: the build's)\n"
    "  RAZIVIZ_CONTROL_PORT      control server port (default: the build's)\n"
    "  SSL_CERT_FILE             extra PEM bundle of CA certificates trusted, with\n"
    "                            the system store, for the tunnel servers\n"
    "  RAZIVIZ_EAST_ASIAN_WIDTH  1: draw status tables for a terminal that shows\n"
    "                            ambiguous-width characters two columns wide; any\n"
    "                            other non-empty value: one column (default: from\n"
    "                            the console code page)\n";

struct Args {
  std::optional<std::string> DeviceId;
  bool Help = false;
  bool Version = false;
  std::string Error;
};

Args parseArgs(const std::vector<std::string>& argv) {
  Args args;
  const std::size_t argc = argv.size();
  for (std::size_t i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    constexpr std::string_view kIdEq = "--device-id=";
    if (a == "--help" || a == "-h") {
      args.Help = true;
    } else if (a == "--version") {
      args.Version = true;
    } else if (a == "--device-id") {
      if (i + 1 >= argc) {
        args.Error = "--device-id needs a value";
        return args;
      }
      args.DeviceId = argv[++i];
    } else if (a.substr(0, kIdEq.size()) == kIdEq) {
      args.DeviceId = std::string(a.substr(kIdEq.size()));
    } else {
      args.Error = "unknown argument: " + std::string(a);
      return args;
    }
  }
  if (!args.Help && !args.Version && !args.DeviceId) args.Error = "--device-id is required";
  return args;
}

void printOut(std::string_view text) {
  raziviz::platform::WriteStandardStream(raziviz::platform::StandardStream::Output, text);
}

void printError(std::string_view text) {
  raziviz::platform::WriteStandardStream(raziviz::platform::StandardStream::Error, text);
}

// printLine writes a log line (a multi-line text as its lines) in one
// unbuffered write, so a pipe reader sees each line as soon as it is
// logged. Texts from the servers are in it, so control characters are
// shown, not obeyed.
void printLine(const std::string& raw) {
  std::string line = raziviz::util::TerminalText(raw);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  printOut(line);
}

// runService runs `raziviz-cli service ARGS...`.
int runService(const std::vector<std::string>& arguments) {
  using raziviz::cli::ServiceCommand;
  using raziviz::cli::ServiceManager;
  const ServiceCommand command = ServiceCommand::Parse(arguments);
  if (!command.Error.empty()) {
    printError("raziviz-cli: " + command.Error + "\n\n" + kUsage);
    return kUsageStatus;
  }
  raziviz::cli::ServiceReply reply;
  switch (command.What) {
    case ServiceCommand::Action::Run:
      return ServiceManager::Run(command);
    case ServiceCommand::Action::Install:
      reply = ServiceManager::Install(command);
      break;
    case ServiceCommand::Action::Uninstall:
      reply = ServiceManager::Uninstall();
      break;
    case ServiceCommand::Action::Start:
      reply = ServiceManager::Start();
      break;
    case ServiceCommand::Action::Stop:
      reply = ServiceManager::Stop();
      break;
    case ServiceCommand::Action::Status:
      reply = ServiceManager::Status();
      break;
  }
  if (!reply.ok()) {
    printError("raziviz-cli: " + reply.Text + "\n");
    return 1;
  }
  printOut(reply.Text + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace raziviz;
  // The same bytes on every system: LF line ends (the status table's CR LF
  // is printed as one already).
  platform::WriteStandardStreamsAsIs();
  // UTF-8 whatever the system's code page: a device ID in Chinese reaches
  // the server as typed.
  const std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
  if (arguments.size() >= 2 && arguments[1] == "service") {
    return runService(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
  }
  Args args = parseArgs(arguments);
  if (!args.Error.empty()) {
    printError("raziviz-cli: " + args.Error + "\n\n" + kUsage);
    return kUsageStatus;
  }
  if (args.Help) {
    printOut(kUsage);
    return 0;
  }
  if (args.Version) {
    printOut(std::string("raziviz-cli ") + ui::kAppVersion + " (build " + std::to_string(ui::kAppBuild) + ")\n");
    return 0;
  }

  // Before the model starts its threads: only the main thread takes them.
  cli::StopSignal::Block();
  {
    ui::FrontEnd model(ui::ControlSettings::FromBuildAndEnvironment(),
                       ui::CmdControlClient::Factory(ui::EndProcessOnStop), ui::FrontEndHooks{{}, printLine});
    model.SetEntryText(*args.DeviceId);
    model.RequestTap();

    cli::StopSignal::Wait();
    // An orderly end: the model joins its threads and drops the control
    // client, which closes the control connection and joins its reader.
    // Nothing is sent to the control server first.
  }
  // The route table stops the tunnels and joins their threads as the process
  // exits, before its maps go: nothing is left running, nothing leaks.
  std::fflush(nullptr);
  return 0;
}
