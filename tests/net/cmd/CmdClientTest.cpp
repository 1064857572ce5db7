#include "net/cmd/CmdClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Protol/CmdProtol.h"
#include "Protol/FrameCodec.h"
#include "bean/LocalInnerWear.h"
#include "net/cmd/CmdClientHandler.h"
#include "net/cmd/TcpConnection.h"
#include "net/plix/RouterTable.h"
#include "platform/TcpListener.h"
#include "support/ScriptedControlServer.h"
#include "support/SinkRecorder.h"
#include "support/WaitFor.h"

namespace raziviz::net::cmd {
namespace {

using raziviz::testing::ScriptedControlServer;
using raziviz::testing::SinkRecorder;
using raziviz::testing::WaitFor;

// These are plain ints because the tests also send numbers that the client has no handling for,
// such as 7 and 99, through the same Message helper.
constexpr int kDisconnect = rzv::CmdMessage::DISCONNECT;
constexpr int kRoutes = rzv::CmdMessage::LOCAL_INNER_WEAR;
constexpr int kTips = rzv::CmdMessage::TIPS;

// expectReport checks a system report: a JSON object of exactly the five
// members, in order, all numbers.
void expectReport(const std::string& data) {
  SCOPED_TRACE(data);
  // None of the expected names contains a space and the values are numbers, so any space would
  // mean that the JSON is not in its compact form.
  ASSERT_EQ(data.find(' '), std::string::npos);
  // ordered_json keeps the members in the order they were written; the ordinary json type sorts
  // them by name and would hide a wrong order. With exceptions turned off, bad text gives a
  // discarded value, which fails the is_object check.
  auto report = nlohmann::ordered_json::parse(data, nullptr, false);
  ASSERT_TRUE(report.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_number()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "useMem", "cpuRate", "plixTotalMem", "plixUseMem"}));
}

// routeList is a route list text. Its tunnel servers cannot be dialled (the
// port is out of range), so their tunnels fail at once and stay down.
std::string routeList(const std::vector<std::string>& keys) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& key : keys) {
    list.push_back({{"serverIp", "127.0.0.1"},
                    {"serverPort", 70000},
                    {"localIp", "127.0.0.1"},
                    {"localPort", 2},
                    {"configKey", key},
                    {"connectType", "TCP"}});
  }
  return list.dump();
}

// seedRoute files a route directly, without starting its tunnel.
void seedRoute(const std::string& key) {
  // Only ConfigKey is filled in, as the route serves as a marker: if it is gone after a Close, the
  // client has cleared the table.
  auto route = std::make_shared<bean::LocalInnerWear>();
  route->ConfigKey = key;
  plix::RouteTable().Store(key, route);
}

// Sorting makes the result independent of the table's iteration order, so tests can compare it
// with a fixed list. Returning true from the callback carries the iteration on to the next entry.
std::vector<std::string> routeKeys() {
  std::vector<std::string> keys;
  plix::RouteTable().Range([&](const std::string& key, const auto&) {
    keys.push_back(key);
    return true;
  });
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Fixture: a scripted control server and a client connected to it (after
// connect()). Members are destroyed client first, so its pump is gone
// before the sink and the server.
class CmdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ok()) << server_.Error();
    // A route left over from an earlier test in this process would upset the exact key lists
    // compared below.
    plix::CloseTunnel();
  }
  void TearDown() override { plix::CloseTunnel(); }

  void connect(const std::string& key = "device-42") {
    // The server's message list grows over all connections, so the wait is for one more than
    // before. On a second connect in the same test that means two messages, and the first CONNECT
    // cannot satisfy it.
    const std::size_t before = server_.Messages().size();
    client_.Connect(server_.Host(), server_.Port(), key);
    ASSERT_TRUE(client_.GetStatus());
    ASSERT_TRUE(server_.WaitForMessages(before + 1));
  }

  // settle makes sure the server has read everything the client wrote so
  // far: the client closes, and the server sees the end after the data.
  void settle(std::size_t connection = 0) {
    // TCP delivers the end of the stream after all data sent before it. Once the server has seen
    // the end, its message count is final and a test can claim that exactly so many were sent.
    client_.Close();
    ASSERT_TRUE(server_.WaitForEnded(connection));
    ASSERT_TRUE(WaitFor([&] { return !client_.GetStatus(); }));
  }

  ScriptedControlServer server_;
  SinkRecorder sink_;
  CmdClient client_{sink_.Sink()};
};

TEST_F(CmdClientTest, RegistersWithOneConnectFrame) {
  EXPECT_FALSE(client_.GetStatus());
  connect("device-42");
  settle();
  // Read after settle, so a single message here means that no second one was still on its way.
  auto got = server_.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.type(), rzv::CmdMessage::CONNECT);
  EXPECT_EQ(got[0].message.key(), "device-42");
  EXPECT_EQ(got[0].message.version(), "plix-pro:5.0");
  expectReport(got[0].message.data());
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(CmdClientTest, NoticeIsShownAndAnsweredOnce) {
  connect("device-7");
  ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(kTips, "hello")));
  // The two messages are the CONNECT from connecting and the answer to the notice. Waiting for the
  // answer keeps settle from closing the client before it has read the notice.
  ASSERT_TRUE(server_.WaitForMessages(2));
  settle();
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{"hello"});
  auto got = server_.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].message.type(), rzv::CmdMessage::TIPS);
  EXPECT_EQ(got[1].message.key(), "device-7");
  EXPECT_EQ(got[1].message.version(), "plix-pro:5.0");
  expectReport(got[1].message.data());
}

TEST_F(CmdClientTest, UnknownTypesAreShownAndTheConnectionStays) {
  connect();
  struct Case {
    const char* name;
    int type;
    const char* data;
  };
  const Case cases[] = {{"type 7", 7, "abc"}, {"CONNECT", rzv::CmdMessage::CONNECT, "from server"}, {"empty", 99, ""}};
  for (const Case& c : cases) {
    ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(c.type, c.data)));
  }
  ASSERT_TRUE(sink_.WaitLines(3));
  EXPECT_EQ(sink_.Lines(),
            (std::vector<std::string>{"未知类型数据：abc", "未知类型数据：from server", "未知类型数据："}));
  // Still up: a notice is answered.
  ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(kTips, "still there")));
  ASSERT_TRUE(server_.WaitForMessages(2));
  EXPECT_TRUE(client_.GetStatus());
}

TEST_F(CmdClientTest, RouteListsReachTheRouteTable) {
  connect();
  // The repeated "a" must end up as one entry, so three routes give two keys.
  ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(kRoutes, routeList({"a", "b", "a"}))));
  ASSERT_TRUE(WaitFor([] { return routeKeys() == std::vector<std::string>{"a", "b"}; }));
  // The mapping check is shown before anything the tunnels report.
  ASSERT_FALSE(sink_.Lines().empty());
  EXPECT_EQ(sink_.Lines().front(), "检查本地映射配置");
  ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(kRoutes, routeList({"c"}))));
  // The new list replaces the old one and is not merged with it: "a" and "b" have to go as "c"
  // arrives.
  ASSERT_TRUE(WaitFor([] { return routeKeys() == std::vector<std::string>{"c"}; }));
  auto lines = sink_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "检查本地映射配置"), 2);
  // The text "null" counts as an empty list: it clears the table and leaves the client connected.
  ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(kRoutes, "null")));
  ASSERT_TRUE(WaitFor([] { return routeKeys().empty(); }));
  EXPECT_TRUE(client_.GetStatus());
}

TEST_F(CmdClientTest, CleanCloseBetweenFramesIsSilent) {
  connect();
  ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(kTips, "before the end")));
  // The answer proves that the notice was read in full, so the close that follows falls between
  // two frames and not inside one.
  ASSERT_TRUE(server_.WaitForMessages(2));
  server_.CloseLatest();
  ASSERT_TRUE(WaitFor([&] { return !client_.GetStatus(); }));
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{"before the end"});
}

TEST_F(CmdClientTest, TheEndOfTheConnectionLeavesTheTunnels) {
  connect();
  ASSERT_TRUE(server_.Send(ScriptedControlServer::Message(kRoutes, routeList({"kept"}))));
  ASSERT_TRUE(WaitFor([] { return routeKeys().size() == 1; }));
  server_.CloseLatest();
  ASSERT_TRUE(WaitFor([&] { return !client_.GetStatus(); }));
  // The server ending the connection leaves the routes in place, unlike the client's own Close,
  // which clears them.
  EXPECT_EQ(routeKeys(), std::vector<std::string>{"kept"});
}

TEST_F(CmdClientTest, EndsInsideAFrameAreReportedWithTheDecoderText) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string line;
  };
  const Case cases[] = {
      {"3 header bytes", {0x00, 0x00, 0x1A}, "EOF"},
      {"payload cut short", {0x00, 0x00, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x05, 0x08}, "unexpected EOF"},
      {"payload that does not decode",
       {0x00, 0x00, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x08, 0x80},
       protol::kUnparsablePayload},
      {"another magic", {0x00, 0x00, 0x27, 0x0F, 0x00, 0x00, 0x00, 0x00}, kOtherMagicText},
  };
  std::size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink_.Lines().size();
    client_.Connect(server_.Host(), server_.Port(), "k");
    ASSERT_TRUE(server_.WaitForConnections(connection + 1));
    ASSERT_TRUE(server_.SendRaw(c.bytes));
    server_.CloseLatest();
    ASSERT_TRUE(WaitFor([&] { return !client_.GetStatus(); }));
    auto lines = sink_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
    ++connection;
  }
}

// The cases above close the server's side themselves and so cannot tell which side gave up. Here
// nothing closes it.
TEST_F(CmdClientTest, AnotherMagicEndsTheConnectionFromOurSide) {
  connect();
  const std::vector<std::uint8_t> tunnelFrame = {0x00, 0x00, 0x27, 0x0F, 0x00, 0x00, 0x00, 0x02, 0x08, 0x05};
  ASSERT_TRUE(server_.SendRaw(tunnelFrame));
  // The server keeps its side open: the client must give up by itself.
  ASSERT_TRUE(server_.WaitForEnded(0));
  ASSERT_TRUE(WaitFor([&] { return !client_.GetStatus(); }));
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{kOtherMagicText});
}

TEST_F(CmdClientTest, RefusedDialReportsOneLineAndSendsNothing) {
  std::uint16_t port = 0;
  {
    auto probe = platform::TcpListener::Listen();
    ASSERT_TRUE(probe.ok());
    port = (*probe)->Port();
  }
  seedRoute("x");
  client_.Connect("127.0.0.1", port, "k");
  EXPECT_FALSE(client_.GetStatus());
  const std::string p = std::to_string(port);
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{"不能能连到服务器：127.0.0.1:" + p + " 原因：dial tcp 127.0.0.1:" +
                                                    p + ": connect: connection refused"});
  // Close after a failed dial still closes the tunnels, and nothing else.
  client_.Close();
  EXPECT_TRUE(routeKeys().empty());
  EXPECT_EQ(sink_.Lines().size(), 1u);
}

TEST_F(CmdClientTest, SecondConnectReplacesTheFirstConnection) {
  connect("first");
  connect("second");
  ASSERT_TRUE(server_.WaitForEnded(0));
  // The old handler has gone inactive; the new one must not have noticed.
  EXPECT_TRUE(client_.GetStatus());
  // Connections are numbered from 0 in the order they were made, so 1 is the replacement. It must
  // carry its own CONNECT and still be open.
  ASSERT_EQ(server_.MessagesOn(1).size(), 1u);
  EXPECT_EQ(server_.MessagesOn(1)[0].key(), "second");
  EXPECT_FALSE(server_.Ended(1));
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(CmdClientTest, OverlappingConnectsAndClosesLeaveNoConnectionOpen) {
  // A tap and the watchdog may both be connecting while the user closes.
  constexpr int kRounds = 30;
  std::atomic<int> connecting{2};
  auto connector = [&] {
    for (int i = 0; i < kRounds; ++i) client_.Connect(server_.Host(), server_.Port(), "k");
    --connecting;
  };
  std::thread tap(connector);
  std::thread watchdog(connector);
  // The loop ends when both connectors have finished, or after 20 * 30 = 600 closes, so it cannot
  // run on if one of them hangs.
  for (int closes = 0; connecting.load() > 0 && closes < 20 * kRounds; ++closes) {
    client_.Close();
    (void)client_.GetStatus();
    std::this_thread::yield();
  }
  tap.join();
  watchdog.join();
  // The last Connect may have come after the loop's last Close, so one more is needed now that no
  // thread is connecting.
  client_.Close();
  const std::size_t made = server_.Connections();
  // Two threads with 30 rounds each allow at most 60 connections. It is an upper bound because a
  // Close can overtake a Connect before it has dialled.
  EXPECT_LE(made, static_cast<std::size_t>(2 * kRounds));
  const auto allEnded = [&] {
    for (std::size_t i = 0; i < made; ++i) {
      if (!server_.Ended(i)) return false;
    }
    return true;
  };
  // This waits for all of them together; the loop below then names each connection that is still
  // open.
  EXPECT_TRUE(WaitFor(allEnded));
  for (std::size_t i = 0; i < made; ++i) {
    EXPECT_TRUE(server_.Ended(i)) << "connection " << i << " left open";
  }
  EXPECT_TRUE(WaitFor([&] { return !client_.GetStatus(); }));
}

TEST_F(CmdClientTest, DestroyingTheClientClosesItsConnection) {
  // A separate client is used because the fixture's own lives until after the test body. client_
  // never connects here, so connection 0 belongs to this one.
  auto client = std::make_unique<CmdClient>(sink_.Sink());
  client->Connect(server_.Host(), server_.Port(), "short-lived");
  ASSERT_TRUE(client->GetStatus());
  client.reset();
  EXPECT_TRUE(server_.WaitForEnded(0));
}

// The two stops: the server's order (everything closed first) and a route
// list that does not decode (the running tunnels left alone). The front end
// hears of each once, on the pump; a notice that arrived with the stop, in
// the same read, is neither shown nor answered.
TEST_F(CmdClientTest, StopsAreReportedOnceAndNothingAfterThemIsActedOn) {
  struct Case {
    const char* name;
    int type;
    const char* data;
    const char* line;
    ControlStop why;
    std::vector<std::string> routesAtTheStop;
  };
  const Case cases[] = {
      {"DISCONNECT", kDisconnect, "maintenance", "服务器要求你关闭：maintenance", ControlStop::ServerOrdered, {}},
      {"undecodable route list", kRoutes, "{}", "检查本地映射配置", ControlStop::RoutesUndecodable, {"r"}},
      {"route list with a quoted port",
       kRoutes,
       R"([{"serverPort":"443"}])",
       "检查本地映射配置",
       ControlStop::RoutesUndecodable,
       {"r"}},
  };
  std::size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkRecorder sink;
    std::mutex mutex;
    std::vector<ControlStop> stops;
    std::vector<std::string> routesAtTheStop;
    std::vector<std::string> linesAtTheStop;
    CmdClient client(sink.Sink(), [&](ControlStop why) {
      std::lock_guard lock(mutex);
      stops.push_back(why);
      routesAtTheStop = routeKeys();
      linesAtTheStop = sink.Lines();
    });
    seedRoute("r");
    client.Connect(server_.Host(), server_.Port(), "k");
    ASSERT_TRUE(server_.WaitForConnections(connection + 1));
    std::vector<std::uint8_t> bytes = protol::CmdEncode(ScriptedControlServer::Message(c.type, c.data));
    const std::vector<std::uint8_t> notice = protol::CmdEncode(ScriptedControlServer::Message(kTips, "after"));
    bytes.insert(bytes.end(), notice.begin(), notice.end());
    ASSERT_TRUE(server_.SendRaw(bytes));
    // The client ends the connection itself after a stop.
    ASSERT_TRUE(server_.WaitForEnded(connection));
    ASSERT_TRUE(WaitFor([&] { return !client.GetStatus(); }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(stops, std::vector<ControlStop>{c.why});
      EXPECT_EQ(routesAtTheStop, c.routesAtTheStop);
      EXPECT_EQ(linesAtTheStop, std::vector<std::string>{c.line});
    }
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(server_.MessagesOn(connection).size(), 1u) << "only the registration";
    plix::CloseTunnel();
    ++connection;
  }
}

}  // namespace
}  // namespace raziviz::net::cmd
