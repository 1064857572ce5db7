#pragma once

#include <string>
#include <string_view>

namespace raziviz::server {

class ServerApp;

// AdminReply is the answer to one console command.
struct AdminReply {
  std::string Text;   // one or more lines for the operator
  bool Quit = false;  // the operator asked the server to stop
};

// RunAdminCommand runs one line typed on the server's console:
//   help                        the command list
//   status                      devices, routes, tunnels
//   tips <device> <text>        send TIPS to the device's connections
//   disconnect <device> <text>  send DISCONNECT (the client shuts down)
//   close <device>              close the device's control connections
//   drop <route>                close the route's tunnel connection
//   reload                      re-read the configuration file
//   quit                        stop the server
// Device IDs are single words here; the text is the rest of the line.
AdminReply RunAdminCommand(ServerApp& app, std::string_view line);

// kAdminHelp is the command list shown by "help" and --help.
extern const char* const kAdminHelp;

}  // namespace raziviz::server
