#pragma once

#include "net/cmd/ControlStop.h"

namespace raziviz::ui {

// ExitStatusOf is the process's exit status after the control client's
// stop: -1 (all bits set) when the server ordered it, 1 when a route list
// did not decode.
int ExitStatusOf(net::cmd::ControlStop why);

// EndProcessOnStop is the programs' StopHandler: it ends the process at
// once with ExitStatusOf(why), on the control client's pump, so nothing
// more is read, logged or sent. Nothing is closed in order first (the
// client has closed what the server's order asks for already).
[[noreturn]] void EndProcessOnStop(net::cmd::ControlStop why);

}  // namespace raziviz::ui
