// raziviz-server: the control server and the tunnel server in one process,
// configured from one JSON file, steered from its standard input.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "server/AdminCommands.h"
#include "server/AdminConsole.h"
#include "server/ServerApp.h"
#include "server/ServerSignals.h"

namespace {

constexpr int kUsageStatus = 2;

// The text ends with the heading for the console commands, so server::kAdminHelp has to be printed
// directly after it, as both places in main do.
const char kUsage[] =
    "Usage: raziviz-server [--config FILE] [--write-cert FILE] [--state-file FILE]\n"
    "       raziviz-server --help\n"
    "\n"
    "Runs the control server (TCP, default 127.0.0.1:6666) and the tunnel server\n"
    "(QUIC, ALPN PLIX_PRO, default 127.0.0.1:7443) of the port-mapping service.\n"
    "Devices register with the control server and get their route lists; their\n"
    "tunnels register route keys with the tunnel server, which then listens on\n"
    "each route's public address and relays every remote user through the tunnel.\n"
    "\n"
    "Options:\n"
    "  --config FILE      the JSON configuration (below); without it the servers\n"
    "                     run with no devices\n"
    "  --write-cert FILE  write the served certificate (PEM) there, for clients to\n"
    "                     trust through SSL_CERT_FILE (overrides tunnel.writeCert)\n"
    "  --state-file FILE  keep the listening addresses there, one per line:\n"
    "                     \"control ADDR\", \"tunnel ADDR\", \"public KEY TRANSPORT ADDR\"\n"
    "  --free-ports       listen on 127.0.0.1 with free ports whatever the file\n"
    "                     says (see --state-file for the ports)\n"
    "  --help             show this text\n"
    "\n"
    "Configuration (every member optional; relative paths are taken from the\n"
    "file's directory):\n"
    "  {\n"
    "    \"control\": {\"listen\": \"127.0.0.1:6666\"},\n"
    "    \"tunnel\": {\"listen\": \"127.0.0.1:7443\",\n"
    "               \"advertise\": \"127.0.0.1\",  host put into routes without serverIp\n"
    "               \"cert\": \"\", \"key\": \"\",     PEM files; none: a self-signed pair\n"
    "               \"writeCert\": \"ca.pem\",     where to write the certificate\n"
    "               \"udpIdleSeconds\": 60},     silence that ends a UDP channel\n"
    "    \"devices\": {\n"
    "      \"demo\": {\n"
    "        \"routes\": [{\"serverIp\": \"\", \"serverPort\": 0, \"localIp\": \"127.0.0.1\",\n"
    "                    \"localPort\": 8080, \"configKey\": \"demo-http\",\n"
    "                    \"connectType\": \"TCP\", \"md5\": \"\", \"inLimit\": 0,\n"
    "                    \"outLimit\": 0}],\n"
    "        \"public\": {\"demo-http\": \"127.0.0.1:18080\"}\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "Routes are sent to the device exactly in this format; an empty serverIp\n"
    "becomes the advertised host and a serverPort of 0 the tunnel's port. A\n"
    "route's public listener (TCP, UDP or both, after connectType) opens when\n"
    "its tunnel registers; without a \"public\" entry it takes a free port on\n"
    "127.0.0.1. configKeys are unique across all devices.\n"
    "\n"
    "The file is re-read when it changes (checked every second), on SIGHUP and\n"
    "on the reload command: connected devices get their new route lists, routes\n"
    "that went have their tunnels and public listeners closed. Listen addresses\n"
    "and certificates change only on a restart.\n"
    "\n"
    "Commands on standard input, one per line:\n";

// An empty Error means that the command line was accepted; App is meant to be used only then.
struct Args {
  raziviz::server::ServerAppOptions App;
  bool Help = false;
  std::string Error;
};

// Parsing stops at the first error but not at --help, so "--help --bogus" is reported as an error,
// which main tests before Help.
Args parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i on to the value, so the loop does not read it as an option. The next argument is
    // taken whatever it looks like: "--config --help" makes "--help" the path. With no argument
    // left, out keeps its old content and Error is set.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        args.Error = std::string(a) + " needs a value";
        return;
      }
      out = argv[++i];
    };
    if (a == "--help" || a == "-h") {
      args.Help = true;
    } else if (a == "--config") {
      value(args.App.ConfigPath);
    } else if (a == "--write-cert") {
      value(args.App.WriteCert);
    } else if (a == "--state-file") {
      value(args.App.StateFile);
    } else if (a == "--free-ports") {
      args.App.FreePorts = true;
    } else {
      args.Error = "unknown argument: " + std::string(a);
    }
    // Leaving at once keeps a later argument from replacing the first error.
    if (!args.Error.empty()) break;
  }
  return args;
}

// Held for a whole reply, so the text and flush of one cannot mix with those of another.
std::mutex stdoutMutex;

void reply(const std::string& text) {
  std::lock_guard lock(stdoutMutex);
  // Writes by length, so the text goes out exactly as it is, with no line end added. The flush
  // matters when stdout is a pipe, where a program waiting for the reply would otherwise see
  // nothing until the buffer filled.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace raziviz;
  Args args = parseArgs(argc, argv);
  if (!args.Error.empty()) {
    std::fprintf(stderr, "raziviz-server: %s\n\n%s%s", args.Error.c_str(), kUsage, server::kAdminHelp);
    return kUsageStatus;
  }
  if (args.Help) {
    std::fputs(kUsage, stdout);
    std::fputs(server::kAdminHelp, stdout);
    return 0;
  }

  // Before any thread starts: only the main thread takes these signals.
  server::ServerSignals::Block();
  auto app = server::ServerApp::Start(args.App);
  if (!app) {
    platform::LogLine("server: cannot start: " + app.error().text);
    return 1;
  }
  auto console = server::AdminConsole::Start([&app](const std::string& line) {
    server::AdminReply r = server::RunAdminCommand(*app.value(), line);
    reply(r.Text);
    if (r.Quit) server::ServerSignals::RaiseStop();
  });
  if (!console) platform::LogLine("server: no console: " + console.error().text);

  for (;;) {
    int sig = server::ServerSignals::Wait();
    if (!server::ServerSignals::IsReload(sig)) break;
    platform::LogLine("server: reload requested");
    (void)app.value()->Reload();
  }
  platform::LogLine("server: stopping");
  if (console) console.value().reset();
  app.value().reset();
  platform::LogLine("server: stopped");
  return 0;
}
