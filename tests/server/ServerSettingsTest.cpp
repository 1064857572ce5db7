#include <gtest/gtest.h>

#include <string>

#include "server/ServerSettings.h"

namespace raziviz::server {
namespace {

TEST(ServerSettings, EmptyObjectGivesLoopbackDefaults) {
  auto s = ServerSettings::Parse("{}");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->ControlHost, "127.0.0.1");
  EXPECT_EQ(s->ControlPort, 6666);
  EXPECT_EQ(s->TunnelHost, "127.0.0.1");
  EXPECT_EQ(s->TunnelPort, 7443);
  EXPECT_TRUE(s->Devices.empty());
  // A device that is not configured gets an empty JSON array, which is still a readable route
  // list.
  EXPECT_EQ(s->RouteListFor("anyone", 7443), "[]");
}

TEST(ServerSettings, RoutesAreSentInTheRouteListFormatWithTheTunnelFilledIn) {
  // The second argument of Parse is the directory that relative paths are resolved against:
  // "ca.pem" becomes "/etc/raziviz/ca.pem".
  auto s = ServerSettings::Parse(R"({
    "tunnel": {"listen": "0.0.0.0:9000", "writeCert": "ca.pem"},
    "devices": {"demo": {
      "routes": [
        {"localIp": "10.0.0.2", "localPort": 80, "configKey": "web", "connectType": "TCP",
         "md5": "x", "inLimit": 0, "outLimit": 2048},
        {"serverIp": "tunnel.example", "serverPort": 4433, "localIp": "10.0.0.3",
         "localPort": 53, "configKey": "dns", "connectType": "UDP"}],
      "public": {"web": "127.0.0.1:18080"}}}})",
                                 "/etc/raziviz");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->WriteCert, "/etc/raziviz/ca.pem");
  // A wildcard listener is advertised as loopback; given values stay.
  EXPECT_EQ(s->RouteListFor("demo", 9000),
            R"([{"serverIp":"127.0.0.1","serverPort":9000,"localIp":"10.0.0.2","localPort":80,)"
            R"("configKey":"web","connectType":"TCP","md5":"x","inLimit":0,"outLimit":2048},)"
            R"({"serverIp":"tunnel.example","serverPort":4433,"localIp":"10.0.0.3","localPort":53,)"
            R"("configKey":"dns","connectType":"UDP","md5":"","inLimit":0,"outLimit":0}])");
  auto publics = s->PublicRoutes();
  ASSERT_EQ(publics.size(), 2u);
  EXPECT_EQ(publics["web"], (PublicRoute{PublicTransport::Tcp, "127.0.0.1", 18080}));
  // "dns" has no entry under "public" and still gets a public route, on loopback with port 0 and
  // the transport of its connectType.
  EXPECT_EQ(publics["dns"], (PublicRoute{PublicTransport::Udp, "127.0.0.1", 0}));
}

TEST(ServerSettings, SendShapeIsReadAndTakesARestart) {
  auto s = ServerSettings::Parse(R"({"tunnel":{"sendShape":{"segmentOffload":false,"maxUdpPayload":1252,
      "paceBytesPerSecond":100000000,"paceBurstMicros":250,"ackThreshold":2,"holdArrivals":true}}})");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(s->Shape.SegmentOffload);
  EXPECT_EQ(s->Shape.MaxUdpPayload, 1252u);
  EXPECT_EQ(s->Shape.PaceBytesPerSecond, 100000000u);
  EXPECT_EQ(s->Shape.PaceBurstNs, 250000u);
  EXPECT_EQ(s->Shape.AckThreshold, 2u);
  EXPECT_TRUE(s->Shape.HoldArrivals);
  auto plain = ServerSettings::Parse("{}");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Shape.SegmentOffload);
  EXPECT_EQ(plain->Shape.PaceBytesPerSecond, 0u);
  EXPECT_FALSE(plain->Shape.HoldArrivals);
  // The listener's sockets and connections are made with the shape, so a
  // reload cannot change it.
  EXPECT_FALSE(plain->SameListeners(*s));
}

TEST(ServerSettings, MistakesAreRefusedWithTheMemberNamed) {
  struct Case {
    const char* name;
    const char* text;
    const char* errorHas;
  };
  const Case cases[] = {
      {"not JSON", "{", "not JSON"},
      {"not an object", "[]", "JSON object"},
      {"listen without port", R"({"control":{"listen":"127.0.0.1"}})", "control.listen"},
      {"port out of range", R"({"tunnel":{"listen":"127.0.0.1:70000"}})", "tunnel.listen"},
      {"cert without key", R"({"tunnel":{"cert":"c.pem"}})", "cert and key"},
      {"route key twice", R"({"devices":{"a":{"routes":[{"configKey":"k"}]},"b":{"routes":[{"configKey":"k"}]}}})",
       "'k' is used twice"},
      {"route without key", R"({"devices":{"a":{"routes":[{"localPort":1}]}}})", "without configKey"},
      {"route the client cannot read", R"({"devices":{"a":{"routes":[{"serverPort":"443"}]}}})", "devices.a.routes"},
      {"public for another key", R"({"devices":{"a":{"routes":[{"configKey":"k"}],"public":{"z":"127.0.0.1:1"}}}})",
       "'z' is not a configKey"},
      {"udp idle zero", R"({"tunnel":{"udpIdleSeconds":0}})", "udpIdleSeconds"},
      {"send shape not an object", R"({"tunnel":{"sendShape":1}})", "tunnel.sendShape"},
      {"offload not a flag", R"({"tunnel":{"sendShape":{"segmentOffload":0}}})", "segmentOffload"},
      {"hold not a flag", R"({"tunnel":{"sendShape":{"holdArrivals":"no"}}})", "holdArrivals"},
      {"packet below QUIC's least", R"({"tunnel":{"sendShape":{"maxUdpPayload":1199}}})", "maxUdpPayload"},
      {"negative rate", R"({"tunnel":{"sendShape":{"paceBytesPerSecond":-5}}})", "paceBytesPerSecond"},
      {"fractional threshold", R"({"tunnel":{"sendShape":{"ackThreshold":1.5}}})", "ackThreshold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ServerSettings::Parse(c.text);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text.find(c.errorHas), std::string::npos) << s.error().text;
  }
}

}  // namespace
}  // namespace raziviz::server
