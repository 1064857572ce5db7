#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bean/LocalInnerWear.h"
#include "platform/Result.h"
#include "quic/SendShape.h"
#include "server/PublicRoute.h"

namespace raziviz::server {

// DeviceSettings is one device of the configuration: its routes, as the
// control server sends them, and where each route's remote users connect.
struct DeviceSettings {
  // Routes as configured; an empty serverIp or a serverPort of 0 is filled
  // in when the list is sent (see ServerSettings::RouteListFor).
  std::vector<bean::LocalInnerWear> Routes;
  // Public holds every route's public listener by configKey; a route with
  // no "public" entry gets 127.0.0.1 and a free port.
  std::map<std::string, PublicRoute> Public;
};

// ServerSettings is the reference server's configuration file:
//
//   {
//     "control": {"listen": "127.0.0.1:6666"},
//     "tunnel": {"listen": "127.0.0.1:7443", "advertise": "127.0.0.1",
//                "cert": "", "key": "", "writeCert": "ca.pem", "udpIdleSeconds": 60,
//                "sendShape": {"segmentOffload": true, "maxUdpPayload": 1252,
//                              "paceBytesPerSecond": 100000000, "paceBurstMicros": 100,
//                              "ackThreshold": 2, "holdArrivals": false}},
//     "devices": {
//       "demo": {
//         "routes": [{"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1",
//                     "localPort": 8080, "configKey": "demo-http", "connectType": "TCP",
//                     "md5": "", "inLimit": 0, "outLimit": 0}],
//         "public": {"demo-http": "127.0.0.1:18080"}
//       }
//     }
//   }
//
// Every member is optional. Route objects are read exactly as clients read
// a route list. Relative file names are taken from the configuration
// file's directory.
struct ServerSettings {
  std::string ControlHost = "127.0.0.1";
  std::uint16_t ControlPort = 6666;
  std::string TunnelHost = "127.0.0.1";
  std::uint16_t TunnelPort = 7443;
  // Advertise is the tunnel host written into routes without a serverIp;
  // empty means the listen host (127.0.0.1 when that is a wildcard).
  std::string Advertise;
  // CertFile and KeyFile are PEM files; both empty: a self-signed pair is
  // made at start. WriteCert, when set, receives the served certificate.
  std::string CertFile;
  std::string KeyFile;
  std::string WriteCert;
  std::chrono::milliseconds UdpIdle{60000};
  // Shape is how the tunnel connections send (see quic::SendShape); the
  // benchmarks make the server send as a plainer QUIC stack does.
  quic::SendShape Shape;
  std::map<std::string, DeviceSettings> Devices;

  // Parse reads a configuration text; baseDir resolves relative file names.
  // Fails with a one-line reason naming the member at fault.
  static Result<ServerSettings> Parse(std::string_view text, const std::string& baseDir = "");
  // Load reads and parses a file.
  static Result<ServerSettings> Load(const std::string& path);

  // RouteListFor is the device's route-list text, with an empty serverIp
  // replaced by the advertised host and a serverPort of 0 by tunnelPort.
  // An unknown device gives "[]".
  std::string RouteListFor(const std::string& device, std::uint16_t tunnelPort) const;
  // PublicRoutes is every route's public listener, by configKey.
  std::map<std::string, PublicRoute> PublicRoutes() const;
  // SameListeners is true when other differs at most in devices, that is in
  // what a reload can change without a restart.
  bool SameListeners(const ServerSettings& other) const;
};

}  // namespace raziviz::server
