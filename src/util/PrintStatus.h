#pragma once

#include <string>

#include "bean/LocalInnerWear.h"
#include "platform/DisplayWidth.h"

namespace raziviz::util {

// PrintStatus draws the status table of the routes, one row per route in
// list order, as one text for the message log: "\r\n" and then the table,
// every line ended by a line feed. An empty list gives the notice that there
// is no configuration yet. Ambiguous-width characters are measured in the
// process's East Asian mode. Reads the records only; never fails.
std::string PrintStatus(const bean::RouteList& routes);

// PrintStatus with the ambiguous width given, for rendering in either mode.
std::string PrintStatus(const bean::RouteList& routes, platform::AmbiguousWidth mode);

}  // namespace raziviz::util
