#include "server/ServerSettings.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>

#include "platform/SocketAddress.h"
#include "server/RouteListJson.h"

namespace raziviz::server {

namespace {

using Json = nlohmann::json;

Result<std::pair<std::string, std::uint16_t>> address(const Json& value, const std::string& what) {
  if (!value.is_string()) return Error{what + ": expected \"host:port\""};
  auto split = platform::SplitHostPort(value.get<std::string>());
  if (!split) return Error{what + ": " + split.error().text};
  const std::string& port = split->port;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return Error{what + ": port must be a number from 0 to 65535"};
  }
  std::string host = split->host.empty() ? "127.0.0.1" : split->host;
  return std::make_pair(host, static_cast<std::uint16_t>(std::stoul(port)));
}

// A missing member and an explicit null both give an empty string, which parseTunnel treats as not
// set.
Result<std::string> text(const Json& object, const char* key, const std::string& what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error{what + "." + key + ": expected a string"};
  return it->get<std::string>();
}

// An empty name has to stay empty, since it means not set; joined to baseDir it would become the
// directory itself. With baseDir "/etc/app", "ca.pem" gives "/etc/app/ca.pem".
std::string resolve(const std::string& path, const std::string& baseDir) {
  if (path.empty() || baseDir.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(baseDir) / path).string();
}

bool isWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

Status parseControl(const Json& c, ServerSettings& s) {
  if (!c.is_object()) return Error{"control: expected an object"};
  // operator[] on a const Json requires the member to exist, so contains has to be asked first,
  // here and in the helpers below.
  if (c.contains("listen")) {
    auto a = address(c["listen"], "control.listen");
    if (!a) return a.error();
    std::tie(s.ControlHost, s.ControlPort) = a.value();
  }
  return Status::Ok();
}

// parseSendShape reads "sendShape": {"segmentOffload": bool,
// "maxUdpPayload": n, "paceBytesPerSecond": n, "paceBurstMicros": n,
// "ackThreshold": n, "holdArrivals": bool}, every member optional.
Status parseSendShape(const Json& j, quic::SendShape& shape) {
  if (!j.is_object()) return Error{"tunnel.sendShape: expected an object"};
  for (auto [key, field] :
       {std::pair{"segmentOffload", &shape.SegmentOffload}, std::pair{"holdArrivals", &shape.HoldArrivals}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_boolean()) return Error{std::string("tunnel.sendShape.") + key + ": expected true or false"};
    *field = j[key].get<bool>();
  }
  struct Number {
    const char* key;
    std::uint64_t min;
    std::uint64_t max;
  };
  for (const Number& n : {Number{"maxUdpPayload", 1200, 65527}, Number{"paceBytesPerSecond", 1, UINT64_MAX / 2},
                          Number{"paceBurstMicros", 1, 1000000}, Number{"ackThreshold", 1, 1000}}) {
    if (!j.contains(n.key)) continue;
    const Json& v = j[n.key];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() < n.min || v.get<std::uint64_t>() > n.max) {
      return Error{std::string("tunnel.sendShape.") + n.key + ": expected a whole number from " +
                   std::to_string(n.min) + " to " + std::to_string(n.max)};
    }
    const std::uint64_t value = v.get<std::uint64_t>();
    const std::string key = n.key;
    if (key == "maxUdpPayload") shape.MaxUdpPayload = value;
    if (key == "paceBytesPerSecond") shape.PaceBytesPerSecond = value;
    if (key == "paceBurstMicros") shape.PaceBurstNs = value * 1000;
    if (key == "ackThreshold") shape.AckThreshold = value;
  }
  return Status::Ok();
}

Status parseTunnel(const Json& t, const std::string& baseDir, ServerSettings& s) {
  if (!t.is_object()) return Error{"tunnel: expected an object"};
  if (t.contains("listen")) {
    auto a = address(t["listen"], "tunnel.listen");
    if (!a) return a.error();
    std::tie(s.TunnelHost, s.TunnelPort) = a.value();
  }
  struct Member {
    const char* key;
    std::string* field;
    bool isPath;
  };
  for (const Member& m : {Member{"advertise", &s.Advertise, false}, Member{"cert", &s.CertFile, true},
                          Member{"key", &s.KeyFile, true}, Member{"writeCert", &s.WriteCert, true}}) {
    auto v = text(t, m.key, "tunnel");
    if (!v) return v.error();
    *m.field = m.isPath ? resolve(v.value(), baseDir) : v.value();
  }
  if (s.CertFile.empty() != s.KeyFile.empty()) {
    return Error{"tunnel: cert and key go together (both files, or neither)"};
  }
  if (t.contains("udpIdleSeconds")) {
    const Json& v = t["udpIdleSeconds"];
    if (!v.is_number_integer() || v.get<std::int64_t>() <= 0) {
      return Error{"tunnel.udpIdleSeconds: expected a whole number above 0"};
    }
    s.UdpIdle = std::chrono::seconds(v.get<std::int64_t>());
  }
  if (t.contains("sendShape")) {
    Status st = parseSendShape(t["sendShape"], s.Shape);
    if (!st) return st;
  }
  return Status::Ok();
}

Status parseDevice(const std::string& id, const Json& d, std::set<std::string>& keys, DeviceSettings& out) {
  const std::string what = "devices." + id;
  if (!d.is_object()) return Error{what + ": expected an object"};
  if (d.contains("routes")) {
    // Read exactly as a client reads the list, so the server and its
    // clients agree on every route.
    auto routes = bean::NewLocalInnerWear(d["routes"].dump());
    if (!routes) return Error{what + ".routes: " + routes.error().text};
    for (const auto& r : routes.value()) {
      if (r->ConfigKey.empty()) return Error{what + ".routes: a route without configKey"};
      if (!keys.insert(r->ConfigKey).second) {
        return Error{what + ".routes: configKey '" + r->ConfigKey + "' is used twice"};
      }
      out.Routes.push_back(*r);
      out.Public[r->ConfigKey] = PublicRoute{PublicTransportOf(r->ConnectType), "127.0.0.1", 0};
    }
  }
  if (d.contains("public")) {
    const Json& p = d["public"];
    if (!p.is_object()) return Error{what + ".public: expected an object"};
    for (const auto& [key, value] : p.items()) {
      auto it = out.Public.find(key);
      if (it == out.Public.end()) {
        return Error{what + ".public: '" + key + "' is not a configKey of this device"};
      }
      auto a = address(value, what + ".public." + key);
      if (!a) return a.error();
      std::tie(it->second.Host, it->second.Port) = a.value();
    }
  }
  return Status::Ok();
}

}  // namespace

Result<ServerSettings> ServerSettings::Parse(std::string_view textIn, const std::string& baseDir) {
  Json root;
  try {
    root = Json::parse(textIn);
  } catch (const Json::exception& e) {
    return Error{std::string("not JSON: ") + e.what()};
  }
  if (!root.is_object()) return Error{"the configuration must be a JSON object"};
  ServerSettings s;
  // Exceptions the JSON library throws while members are read become an Error as well, like those
  // of the parse above.
  try {
    if (root.contains("control")) {
      Status st = parseControl(root["control"], s);
      if (!st) return st.error();
    }
    if (root.contains("tunnel")) {
      Status st = parseTunnel(root["tunnel"], baseDir, s);
      if (!st) return st.error();
    }
    if (root.contains("devices")) {
      const Json& devices = root["devices"];
      if (!devices.is_object()) return Error{"devices: expected an object"};
      std::set<std::string> keys;
      for (const auto& [id, d] : devices.items()) {
        // s.Devices[id] creates the entry before it is parsed, so a device without routes is still
        // listed.
        Status st = parseDevice(id, d, keys, s.Devices[id]);
        if (!st) return st.error();
      }
    }
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
  return s;
}

Result<ServerSettings> ServerSettings::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path};
  std::ostringstream content;
  content << in.rdbuf();
  // A bare file name has an empty parent path, and resolve then leaves relative names as they are,
  // to be taken from the working directory.
  auto parsed = Parse(content.str(), std::filesystem::path(path).parent_path().string());
  if (!parsed) return Error{path + ": " + parsed.error().text};
  return parsed;
}

std::string ServerSettings::RouteListFor(const std::string& device, std::uint16_t tunnelPort) const {
  auto it = Devices.find(device);
  if (it == Devices.end()) return "[]";
  std::string host = Advertise;
  if (host.empty()) host = isWildcard(TunnelHost) ? "127.0.0.1" : TunnelHost;
  std::vector<bean::LocalInnerWear> routes = it->second.Routes;
  for (auto& r : routes) {
    if (r.ServerIp.empty()) r.ServerIp = host;
    if (r.ServerPort == 0) r.ServerPort = tunnelPort;
  }
  return RouteListJson(routes);
}

std::map<std::string, PublicRoute> ServerSettings::PublicRoutes() const {
  std::map<std::string, PublicRoute> out;
  // insert keeps the first entry of a key; parseDevice refuses repeated keys, so parsed settings
  // lose nothing here.
  for (const auto& [id, d] : Devices) out.insert(d.Public.begin(), d.Public.end());
  return out;
}

bool ServerSettings::SameListeners(const ServerSettings& o) const {
  return ControlHost == o.ControlHost && ControlPort == o.ControlPort && TunnelHost == o.TunnelHost &&
         TunnelPort == o.TunnelPort && CertFile == o.CertFile && KeyFile == o.KeyFile && WriteCert == o.WriteCert &&
         UdpIdle == o.UdpIdle && Shape.SegmentOffload == o.Shape.SegmentOffload &&
         Shape.MaxUdpPayload == o.Shape.MaxUdpPayload && Shape.PaceBytesPerSecond == o.Shape.PaceBytesPerSecond &&
         Shape.PaceBurstNs == o.Shape.PaceBurstNs && Shape.AckThreshold == o.Shape.AckThreshold &&
         Shape.HoldArrivals == o.Shape.HoldArrivals;
}

}  // namespace raziviz::server
