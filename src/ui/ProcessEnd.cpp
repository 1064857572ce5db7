#include "ui/ProcessEnd.h"

#include "platform/ExitNow.h"

namespace raziviz::ui {

int ExitStatusOf(net::cmd::ControlStop why) {
  switch (why) {
    case net::cmd::ControlStop::ServerOrdered:
      return -1;
    case net::cmd::ControlStop::RoutesUndecodable:
      return 1;
  }
  return 1;
}

void EndProcessOnStop(net::cmd::ControlStop why) { platform::ExitNow(ExitStatusOf(why)); }

}  // namespace raziviz::ui
