#include "server/AdminCommands.h"

#include <string>

#include "server/ServerApp.h"

namespace raziviz::server {

const char* const kAdminHelp =
    "  help                        this list\n"
    "  status                      devices, routes and tunnels\n"
    "  tips <device> <text>        send a notice (TIPS) to the device\n"
    "  disconnect <device> <text>  order the device's client to shut down\n"
    "  close <device>              close the device's control connections\n"
    "  drop <route>                close the route's tunnel connection\n"
    "  forget <route>              drop the route's tunnel connection silently: no\n"
    "                              close, its client's packets unanswered\n"
    "  forget-all                  forget every tunnel connection so, as a crash\n"
    "                              and restart of the server would\n"
    "  reload                      re-read the configuration file\n"
    "  quit                        stop the server\n";

namespace {

// The carriage return is included so that a line ending in CRLF, once split at the newline, still
// matches its command.
constexpr std::string_view kSpace = " \t\r";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// word splits the first word off rest.
std::string_view word(std::string_view& rest) {
  rest = trim(rest);
  auto end = rest.find_first_of(kSpace);
  // With no space left, end is npos and substr takes everything. From "tips dev1 hi all" this
  // returns "tips" and leaves "dev1 hi all"; both are views into the caller's line.
  std::string_view w = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : trim(rest.substr(end));
  return w;
}

AdminReply done(const Status& s, const std::string& ok) {
  return AdminReply{s ? ok : "error: " + s.error().text + "\n"};
}

}  // namespace

AdminReply RunAdminCommand(ServerApp& app, std::string_view line) {
  std::string_view rest = line;
  std::string_view command = word(rest);
  if (command.empty()) return {};
  if (command == "help") return {kAdminHelp};
  if (command == "status") return {app.StatusText()};
  if (command == "reload") return done(app.Reload(), "reloaded\n");
  if (command == "quit" || command == "exit") return {"stopping\n", true};
  if (command == "drop") {
    std::string key(word(rest));
    if (key.empty()) return {"usage: drop <route>\n"};
    return done(app.Tunnel().CloseTunnel(key, "dropped by the operator"), "dropped\n");
  }
  if (command == "forget") {
    std::string key(word(rest));
    if (key.empty()) return {"usage: forget <route>\n"};
    return done(app.Tunnel().Forget(key), "forgotten\n");
  }
  if (command == "forget-all") {
    return {"forgot " + std::to_string(app.Tunnel().ForgetAll()) + " connections\n"};
  }
  if (command == "tips" || command == "disconnect" || command == "close") {
    std::string device(word(rest));
    if (device.empty())
      return {"usage: " + std::string(command) + " <device>" + (command == "close" ? "" : " <text>") + "\n"};
    if (command == "close") {
      app.Control().CloseDevice(device);
      return {"closed\n"};
    }
    std::string text(rest);
    if (command == "tips") return done(app.Control().SendTips(device, text), "sent\n");
    return done(app.Control().SendDisconnect(device, text), "sent\n");
  }
  return {"unknown command '" + std::string(command) + "'; try help\n"};
}

}  // namespace raziviz::server
