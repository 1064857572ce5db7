/*
 * Builds one JSON object per route, in input order, and returns the array as text; no routes give
 * [].
 */
#include "server/RouteListJson.h"

#include <nlohmann/json.hpp>

namespace raziviz::server {

std::string RouteListJson(const std::vector<bean::LocalInnerWear>& routes) {
  // ordered_json keeps insertion order, where plain json would sort the members by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const bean::LocalInnerWear& r : routes) {
    nlohmann::ordered_json o;
    o["serverIp"] = r.ServerIp;
    o["serverPort"] = r.ServerPort;
    o["localIp"] = r.LocalIp;
    o["localPort"] = r.LocalPort;
    o["configKey"] = r.ConfigKey;
    o["connectType"] = r.ConnectType;
    o["md5"] = r.Md5;
    o["inLimit"] = r.InLimit;
    o["outLimit"] = r.OutLimit;
    list.push_back(std::move(o));
  }
  // Indent -1 gives the compact form, false leaves non-ASCII text unescaped, and replace avoids
  // the exception that invalid UTF-8 would otherwise raise.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace raziviz::server
