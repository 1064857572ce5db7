#pragma once

#include <functional>

namespace raziviz::net::cmd {

// ControlStop is why the control client stopped for good: after it the
// client reads nothing more from the server. What follows is the front
// end's to decide (the programs end the process).
enum class ControlStop {
  // ServerOrdered: the server sent DISCONNECT; every tunnel and the control
  // connection were closed before this is reported.
  ServerOrdered,
  // RoutesUndecodable: a route list did not decode; its error is on
  // standard error, and the running tunnels were left as they were.
  RoutesUndecodable,
};

// StopHandler is told of the stop on the control connection's read pump,
// before the pump reads on; it may end the process there and then.
using StopHandler = std::function<void(ControlStop)>;

}  // namespace raziviz::net::cmd
