#pragma once

#include <string>
#include <vector>

#include "bean/LocalInnerWear.h"

namespace raziviz::server {

// RouteListJson writes routes as a route-list document: a JSON array of
// objects with the members serverIp, serverPort, localIp, localPort,
// configKey, connectType, md5, inLimit, outLimit in this order, without
// spaces. Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string RouteListJson(const std::vector<bean::LocalInnerWear>& routes);

}  // namespace raziviz::server
