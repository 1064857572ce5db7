#include "net/plix/RouterTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "net/handler/ChannelTable.h"
#include "net/handler/LocalServices.h"
#include "net/plix/TunnelSupervisor.h"
#include "net/plix/TunnelWorld.h"
#include "platform/UdpSocket.h"
#include "support/WaitFor.h"

namespace raziviz::net::plix {
namespace {

using namespace std::chrono_literals;
using raziviz::testing::WaitFor;
using tunneltest::Bytes;
using tunneltest::Count;
using tunneltest::EndsWithin;
using tunneltest::HasLine;
using tunneltest::ReadExactly;
using tunneltest::RemoteUser;
using tunneltest::Route;
using tunneltest::Tables;
using tunneltest::TcpService;

constexpr auto kWait = 20s;

class RouterTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = tunneltest::StartTunnelServer({}, probe_);
    ASSERT_TRUE(server_);
    for (const char* key : {"a", "b", "c"}) server_->SetRoute(key, server::PublicRoute{});
  }
  void TearDown() override { tunneltest::ExpectAllStopped(); }

  // False means that key did not register within kWait. Tests assert on it before they use the
  // tunnel.
  bool up(const std::string& key) { return server_->WaitRegistered(key, kWait); }

  // relays checks that a remote user of key reaches the local service (as
  // its next connection, number n) and back.
  void relays(const std::string& key, std::size_t n) {
    // The user has to dial first, because its connection is what makes the tunnel client connect
    // to the local service. The service numbers connections from 0 across all keys, so n must
    // count every earlier user in the same test.
    auto user = RemoteUser(*server_, key);
    ASSERT_TRUE(user);
    auto local = service_.Wait(n);
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(user->Write(Bytes("ping")).ok());
    EXPECT_EQ(ReadExactly(*local, 4, local.get()), "ping");
    ASSERT_TRUE(local->Write(Bytes("pong")).ok());
    EXPECT_EQ(ReadExactly(*user, 4, user.get()), "pong");
  }

  std::shared_ptr<server::TunnelServerProbe> probe_ = std::make_shared<server::TunnelServerProbe>();
  std::unique_ptr<server::TunnelServer> server_;
  TcpService service_;
  tunneltest::LastingSink sink_;
};

TEST_F(RouterTableTest, RouteListBringsEveryTunnelUpAndTheTableShowsThem) {
  RefreshRouter({Route(*server_, "a", service_.Port()), Route(*server_, "b", service_.Port())}, sink_.Sink());
  ASSERT_TRUE(up("a"));
  ASSERT_TRUE(up("b"));
  EXPECT_EQ(TunnelClients().Size(), 2u);
  EXPECT_EQ(ActiveRoutes().Size(), 2u);
  EXPECT_EQ(RunningSupervisors(), 2);
  // Each supervisor prints once its tunnel is up; the later table shows both.
  ASSERT_TRUE(WaitFor([&] { return Tables(sink_).size() == 2; })) << ::testing::PrintToString(sink_.Lines());
  // Both routes share one server address, so a complete table holds that address twice and "| true
  // " twice, once for each tunnel.
  EXPECT_EQ(Count(Tables(sink_).back(), "| true "), 2u) << Tables(sink_).back();
  EXPECT_EQ(Count(Tables(sink_).back(), "127.0.0.1:" + std::to_string(server_->Port())), 2u);
  EXPECT_TRUE(HasLine(sink_, "注册成功：a"));
  relays("a", 0);
  relays("b", 1);
}

TEST_F(RouterTableTest, TheSameKeysAgainKeepTheirTunnelsAsStarted) {
  auto first = Route(*server_, "a", service_.Port());
  RefreshRouter({first}, sink_.Sink());
  ASSERT_TRUE(up("a"));
  auto client = TunnelClients().Load("a");
  ASSERT_TRUE(client);

  // A changed local port under the same key changes nothing.
  auto changed = Route(*server_, "a", service_.Port() + 1);
  RefreshRouter({changed}, sink_.Sink());
  EXPECT_EQ(probe_->Record("a").Registered, 1);
  EXPECT_EQ(TunnelClients().Load("a"), client);
  EXPECT_EQ(ActiveRoutes().Load("a"), first);
  EXPECT_EQ(RouteTable().Load("a"), changed);
  relays("a", 0);
}

TEST_F(RouterTableTest, NullRecordsAreSkippedAndTheLastRecordOfAKeyWins) {
  // Port 1 is not the service's port, so the relay at the end succeeds only if the later record
  // was used.
  auto earlier = Route(*server_, "a", 1);
  auto later = Route(*server_, "a", service_.Port());
  RefreshRouter({nullptr, earlier, nullptr, later}, sink_.Sink());
  ASSERT_TRUE(up("a"));
  EXPECT_EQ(RouteTable().Size(), 1u);
  EXPECT_EQ(ActiveRoutes().Load("a"), later);
  relays("a", 0);
}

TEST_F(RouterTableTest, RemovedRouteClosesItsConnectionAndOnlyItsChannels) {
  RefreshRouter({Route(*server_, "a", service_.Port()), Route(*server_, "b", service_.Port())}, sink_.Sink());
  ASSERT_TRUE(up("a"));
  ASSERT_TRUE(up("b"));
  auto userA = RemoteUser(*server_, "a");
  auto localA = service_.Wait(0);
  auto userB = RemoteUser(*server_, "b");
  auto localB = service_.Wait(1);
  ASSERT_TRUE(userA && localA && userB && localB);
  const std::size_t tables = Tables(sink_).size();

  RefreshRouter({Route(*server_, "b", service_.Port())}, sink_.Sink());
  EXPECT_TRUE(HasLine(sink_, "Application error 0x0 (local): 正常关闭"));
  EXPECT_TRUE(server_->WaitTunnelDown("a", kWait));
  EXPECT_TRUE(EndsWithin(*localA));
  EXPECT_TRUE(WaitFor([] { return RunningSupervisors() == 1; }));
  EXPECT_FALSE(TunnelClients().Contains("a"));
  EXPECT_FALSE(ActiveRoutes().Contains("a"));

  // B and its channel go on, and nothing was printed.
  ASSERT_TRUE(userB->Write(Bytes("b")).ok());
  EXPECT_EQ(ReadExactly(*localB, 1, localB.get()), "b");
  EXPECT_EQ(probe_->Record("b").Registered, 1);
  EXPECT_EQ(Tables(sink_).size(), tables);
}

TEST_F(RouterTableTest, CloseTunnelAndTheEmptyListStopEverything) {
  struct Case {
    const char* name;
    void (*stop)(const CallMsg&);
  };
  const Case cases[] = {
      {"CloseTunnel", [](const CallMsg&) { CloseTunnel(); }},
      {"empty list", [](const CallMsg& sink) { RefreshRouter({}, sink); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service outlives both passes and its numbering goes on. The first pass starts at 0 and
    // checks connections 0 to 2; the second starts at 3 and checks 3 to 5.
    const std::size_t before = service_.Count();
    RefreshRouter({Route(*server_, "a", service_.Port()), Route(*server_, "b", service_.Port()),
                   Route(*server_, "c", service_.Port())},
                  sink_.Sink());
    // Holding the users' sockets open means the local connections end because of the stop, not
    // because a user left.
    std::vector<std::shared_ptr<platform::TcpSocket>> users;
    for (const char* key : {"a", "b", "c"}) {
      ASSERT_TRUE(up(key));
      users.push_back(RemoteUser(*server_, key));
    }
    ASSERT_TRUE(service_.Wait(before + 2));

    c.stop(sink_.Sink());
    for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(server_->WaitTunnelDown(key, kWait)) << key;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(EndsWithin(*service_.Wait(before + i)));
    EXPECT_TRUE(WaitFor([] { return RunningSupervisors() == 0; }));
    EXPECT_TRUE(WaitFor([] { return handler::ChannelTable().Size() == 0; }));
    EXPECT_EQ(TunnelClients().Size(), 0u);
    EXPECT_EQ(ActiveRoutes().Size(), 0u);
  }
}

// The user disconnects while a route list is still being worked through
// (each start waits for its dial): the routes not yet reached must not be
// started afterwards, or their tunnels would run on with nothing to stop
// them. The first route's server never answers, so its dial takes the
// handshake's silence limit.
TEST_F(RouterTableTest, CloseTunnelDuringARefreshStartsNothingAfterIt) {
  auto silent = platform::UdpSocket::Listen("127.0.0.1", "0");
  ASSERT_TRUE(silent.ok()) << silent.error().text;

  // The route the table visits first gets the silent server; the others
  // would be started after it.
  std::vector<std::shared_ptr<bean::LocalInnerWear>> routes;
  for (const char* key : {"a", "b", "c"}) routes.push_back(Route(*server_, key, service_.Port()));
  std::string first;
  RouteTable().Clear();
  for (const auto& r : routes) RouteTable().Store(r->ConfigKey, r);
  // Returning false ends the walk after one entry, so first holds the key visited first. The test
  // relies on the refresh visiting these keys in the same order.
  RouteTable().Range([&](const std::string& key, const auto&) {
    first = key;
    return false;
  });
  RouteTable().Clear();
  for (auto& r : routes) {
    if (r->ConfigKey == first) r->ServerPort = (*silent)->LocalPort();
  }

  // The refresh blocks in its dial, so it needs a thread of its own. If an ASSERT returns early,
  // the future's destructor still waits for that thread, and routes, declared earlier, outlives
  // it.
  auto refresh = std::async(std::launch::async, [&] { RefreshRouter(routes, sink_.Sink()); });
  ASSERT_TRUE(WaitFor([&] { return TunnelClients().Contains(first); }));  // dialling the silent server
  CloseTunnel();
  ASSERT_EQ(refresh.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(TunnelClients().Size(), 0u);
  EXPECT_EQ(ActiveRoutes().Size(), 0u);
  EXPECT_TRUE(WaitFor([] { return RunningSupervisors() == 0; }));
  // A passing check waits out its full 200ms, as no registration arrives to end it sooner.
  for (const char* key : {"a", "b", "c"}) EXPECT_FALSE(server_->WaitRegistered(key, 200ms)) << key;
}

TEST_F(RouterTableTest, ADroppedConnectionIsRedialledAtTheNextCheck) {
  SetSupervisorPeriod(300ms);
  RefreshRouter({Route(*server_, "a", service_.Port())}, sink_.Sink());
  ASSERT_TRUE(up("a"));
  ASSERT_TRUE(WaitFor([&] { return Tables(sink_).size() == 1; }));

  ASSERT_TRUE(server_->CloseTunnel("a", "服务器维护").ok());
  EXPECT_TRUE(HasLine(sink_, "Application error 0x0 (remote): 服务器维护"));
  EXPECT_TRUE(HasLine(sink_, "正在重新连接"));
  EXPECT_TRUE(probe_->WaitRecord(
      "a", [](const server::TunnelRecord& r) { return r.Registered == 2; }, kWait));
  // The table made right after the reconnection shows the tunnel up again.
  ASSERT_TRUE(WaitFor([&] { return Tables(sink_).size() >= 2; }));
  EXPECT_EQ(Count(Tables(sink_).at(1), "| true "), 1u) << Tables(sink_).at(1);
  relays("a", 0);
}

TEST_F(RouterTableTest, SupervisorEndsWhenAnotherClientIsFiledUnderItsKey) {
  SetSupervisorPeriod(200ms);
  auto route = Route(*server_, "a", service_.Port());
  RefreshRouter({route}, sink_.Sink());
  ASSERT_TRUE(up("a"));

  auto other = NewPlixClient(sink_.Sink());
  other->SetData(route);
  // This replaces the running client under "a" without closing it. The supervisor has to notice
  // the different client at a later check, close its own connection and end.
  TunnelClients().Store("a", other);
  EXPECT_TRUE(server_->WaitTunnelDown("a", kWait));
  EXPECT_TRUE(WaitFor([] { return RunningSupervisors() == 0; }));
  // The stray supervisor took only its own client away.
  EXPECT_EQ(TunnelClients().Load("a"), other);
}

}  // namespace
}  // namespace raziviz::net::plix
