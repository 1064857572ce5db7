#include "net/plix/PlixClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/handler/LocalServices.h"
#include "net/handler/TunnelPeer.h"
#include "support/WaitFor.h"

namespace raziviz::net::plix {
namespace {

using namespace std::chrono_literals;
using raziviz::testing::WaitFor;
using tunneltest::LastingSink;
using tunneltest::TunnelPeer;

std::shared_ptr<bean::LocalInnerWear> routeTo(const TunnelPeer& peer) {
  auto r = std::make_shared<bean::LocalInnerWear>();
  r->ServerIp = "127.0.0.1";
  r->ServerPort = peer.Port();
  r->LocalIp = "192.0.2.7";
  r->LocalPort = 8080;
  r->ConfigKey = "k";
  r->ConnectType = "UDP";
  r->InLimit = 2000;
  r->OutLimit = 0;
  return r;
}

// closedBy waits until conn has ended and returns how the peer closed it.
std::string closedBy(const quic::Connection& conn) {
  EXPECT_TRUE(WaitFor([&] { return conn.CloseInfo().Ended(); }));
  return conn.CloseInfo().Text;
}

class PlixClientTest : public ::testing::Test {
 protected:
  void SetUp() override { tunneltest::TrustTestCertificate(); }
  LastingSink sink_;
};

TEST_F(PlixClientTest, EachConnectionAttemptGetsAFreshHandlerAndTheOldConnectionGoes) {
  TunnelPeer peer;
  auto route = routeTo(peer);
  auto client = NewPlixClient(sink_.Sink());
  EXPECT_FALSE(client->GetStatus());
  EXPECT_EQ(client->GetProxyServer(), "");

  client->Connect(route);
  ASSERT_TRUE(peer.Accept());
  auto first = peer.conn();
  auto firstHandler = client->Handler();
  ASSERT_TRUE(firstHandler);
  EXPECT_TRUE(client->GetStatus());
  EXPECT_EQ(client->GetServer(), "127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_EQ(client->GetProxyServer(), "192.0.2.7:8080");
  EXPECT_EQ(firstHandler->Key, "k");
  EXPECT_EQ(firstHandler->MessageType, rzv::PlixMessage::UDP);
  ASSERT_TRUE(firstHandler->InLimit);
  EXPECT_EQ(firstHandler->InLimit->Rate(), 2000.0);
  EXPECT_EQ(firstHandler->InLimit->Capacity(), 2000);
  EXPECT_FALSE(firstHandler->OutLimit);

  client->Connect(route);
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(closedBy(*first), "Application error 0x0 (remote): 重连关闭");
  auto second = client->Handler();
  EXPECT_NE(second, firstHandler);
  EXPECT_NE(second->InLimit, firstHandler->InLimit) << "a reconnection starts with a full bucket";
  EXPECT_TRUE(WaitFor([&] { return !firstHandler->Active.load(); }));
  EXPECT_TRUE(client->GetStatus());

  client->Close();
  EXPECT_EQ(closedBy(*peer.conn()), "Application error 0x0 (remote): 正常关闭");
  EXPECT_TRUE(WaitFor([&] { return !client->GetStatus(); }));
  // Closed for good: no further dial.
  client->Connect(route);
  EXPECT_EQ(client->Handler(), second);
}

TEST_F(PlixClientTest, CloseDuringTheDialClosesTheConnectionTheDialMakes) {
  // The peer allows no stream, so the handler reports while the dial is
  // still under way on this thread; the sink uses that moment to stop the
  // tunnel.
  quic::ServerConfig config;
  config.MaxIncomingBidiStreams = 0;
  TunnelPeer peer(config);
  auto self = std::make_shared<std::weak_ptr<PlixClient>>();
  auto client = NewPlixClient([self, sink = sink_.Sink()](const std::string& line) {
    sink(line);
    if (auto c = self->lock(); c && line == "获取流错误") c->Close();
  });
  *self = client;
  client->Connect(routeTo(peer));
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(closedBy(*peer.conn()), "Application error 0x0 (remote): 正常关闭");
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(WaitFor([&] { return !client->GetStatus(); }));
}

// Close returns only when every thread of the tunnel has ended: the accept
// thread, a stream reader in the middle of a rate-limited write into the
// local service, and the local pump in the middle of a rate-limited write
// into the tunnel (both limits one byte a second). Nothing of the tunnel
// can call the sink after that.
TEST_F(PlixClientTest, CloseEndsAndJoinsEveryThreadOfTheTunnel) {
  TunnelPeer peer;
  tunneltest::TcpService service;
  auto route = routeTo(peer);
  route->LocalIp = "127.0.0.1";
  route->LocalPort = service.Port();
  route->ConnectType = "TCP";
  route->InLimit = 1;
  route->OutLimit = 1;
  auto client = NewPlixClient(sink_.Sink());
  client->Connect(route);
  ASSERT_TRUE(peer.Accept());
  auto s = peer.OpenChannel("c1");
  ASSERT_TRUE(s);
  auto local = service.Wait(0);
  ASSERT_NE(local, nullptr);

  ASSERT_TRUE(s->Send(tunneltest::Message(rzv::PlixMessage::DATA, "c1", std::string(1000, 'x'))));
  EXPECT_EQ(tunneltest::ReadExactly(*local, 1, local.get()), "x");  // the rest comes a byte a second
  ASSERT_TRUE(local->Write(tunneltest::Bytes(std::string(1000, 'y'))).ok());
  EXPECT_GE(client->RunningThreads(), 3u);

  client->Close();
  EXPECT_EQ(client->RunningThreads(), 0u);
  EXPECT_TRUE(tunneltest::EndsWithin(*local));
}

TEST_F(PlixClientTest, CloseWithoutAConnectionDoesNothing) {
  auto client = NewPlixClient(sink_.Sink());
  client->Close();
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(sink_.Lines().empty());
}

}  // namespace
}  // namespace raziviz::net::plix
