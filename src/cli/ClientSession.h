#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/cmd/ControlStop.h"
#include "ui/FrontEnd.h"

namespace raziviz::cli {

// ClientSession is the console program's work for one device ID without
// the console: the front-end model with the real control client, connected
// at once, the watchdog re-opening the control connection while it is down,
// and the tunnels of the route lists it receives. Every message-log line
// goes to echo (from any thread); onStop is told when the control client
// stops for good (the server ordered it, or a route list did not decode),
// on the control connection's reader, which must not wait for the session's
// end there.
class ClientSession {
 public:
  ClientSession(const std::string& deviceId, std::function<void(const std::string&)> echo,
                net::cmd::StopHandler onStop);
  // The destructor closes the control connection and joins the model's
  // threads, then stops every tunnel and joins their threads.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

 private:
  std::unique_ptr<ui::FrontEnd> model_;
};

}  // namespace raziviz::cli
