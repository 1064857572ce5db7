#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Protol/CmdProtol.h"
#include "Protol/MemorySource.h"
#include "bean/LocalInnerWear.h"
#include "platform/TcpSocket.h"
#include "server/ControlServer.h"
#include "server/ControlServerProbe.h"
#include "server/ControlSession.h"
#include "server/ControlTestClient.h"

namespace raziviz::server {
namespace {

using namespace std::chrono_literals;
using testing::CmdMessage;
using testing::ControlTestClient;

constexpr auto kWait = 20s;

// Only the key and the outgoing limit vary. The incoming limit keeps the bean's default, which the
// exact JSON comparison below expects to be 0.
bean::LocalInnerWear route(const std::string& key, std::int64_t outLimit = 0) {
  bean::LocalInnerWear r;
  r.ServerIp = "127.0.0.1";
  r.ServerPort = 7443;
  r.LocalIp = "127.0.0.1";
  r.LocalPort = 8080;
  r.ConfigKey = key;
  r.ConnectType = "TCP";
  r.Md5 = "m";
  r.OutLimit = outLimit;
  return r;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(ControlServerOptions options) {
    options.Port = 0;
    probe = std::make_shared<ControlServerProbe>();
    auto s = ControlServerProbe::Start(probe, options);
    ASSERT_TRUE(s) << s.error().text;
    server = std::move(s.value());
  }

  // connected dials, registers device and reads the first route list.
  std::unique_ptr<ControlTestClient> connected(const std::string& device, std::string* firstList = nullptr) {
    auto c = ControlTestClient::Dial(server->Port());
    if (!c) return nullptr;
    EXPECT_TRUE(c->Connect(device));
    auto m = c->Next();
    if (!m) {
      ADD_FAILURE() << "no route list: " << c->Error();
      return nullptr;
    }
    EXPECT_EQ(m->type(), rzv::CmdMessage::LOCAL_INNER_WEAR);
    if (firstList) *firstList = m->data();
    return c;
  }

  std::shared_ptr<ControlServerProbe> probe;
  // Clients are locals of the test bodies, so they are destroyed before the server they are
  // connected to.
  std::unique_ptr<ControlServer> server;
};

TEST_F(ControlServerTest, SendsTheRouteListInTheRouteListFormatAndKeepsTheReport) {
  server->SetRoutes("dev1", std::vector<bean::LocalInnerWear>{route("k1", 1024)});
  auto c = ControlTestClient::Dial(server->Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(CmdMessage(rzv::CmdMessage::CONNECT, "dev1", R"({"total":16})")));
  auto m = c->Next();
  ASSERT_TRUE(m) << c->Error();
  EXPECT_EQ(m->type(), rzv::CmdMessage::LOCAL_INNER_WEAR);
  EXPECT_EQ(m->data(), R"([{"serverIp":"127.0.0.1","serverPort":7443,"localIp":"127.0.0.1","localPort":8080,)"
                       R"("configKey":"k1","connectType":"TCP","md5":"m","inLimit":0,"outLimit":1024}])");
  // What the client's parser makes of it is what was set.
  auto parsed = bean::NewLocalInnerWear(m->data());
  ASSERT_TRUE(parsed) << parsed.error().text;
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0]->ConfigKey, "k1");
  EXPECT_EQ((*parsed)[0]->OutLimit, 1024);

  ASSERT_TRUE(probe->WaitConnected("dev1", kWait));
  EXPECT_EQ(probe->Reports("dev1"), std::vector<std::string>{R"({"total":16})"});
  EXPECT_EQ(server->Device("dev1").Version, "plix-pro:5.0");
}

TEST_F(ControlServerTest, DeviceWithoutRoutesGetsAnEmptyList) {
  std::string list;
  auto c = connected("stranger", &list);
  ASSERT_TRUE(c);
  EXPECT_EQ(list, "[]");
}

TEST_F(ControlServerTest, ChangedRoutesAreSentOnceAndUnchangedOnesNot) {
  server->SetRoutes("dev1", "[]");
  auto c = connected("dev1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(probe->WaitConnected("dev1", kWait));

  server->SetRoutes("dev1", "[]");  // no change: nothing is sent
  const std::string two = R"([{"configKey":"a"},{"configKey":"b"}])";
  server->SetRoutes("dev1", two);
  auto m = c->Next();
  ASSERT_TRUE(m) << c->Error();
  EXPECT_EQ(m->type(), rzv::CmdMessage::LOCAL_INNER_WEAR);
  EXPECT_EQ(m->data(), two);

  server->RemoveDevice("dev1");
  m = c->Next();
  ASSERT_TRUE(m) << c->Error();
  EXPECT_EQ(m->data(), "[]");
  EXPECT_TRUE(probe->WaitDevice(
      "dev1", [](const DeviceRecord& d) { return d.RouteListsSent.size() == 3; }, kWait));
}

TEST_F(ControlServerTest, TipsReachEveryConnectionOfTheDeviceAndAnswersAreKept) {
  auto a = connected("dev1");
  auto b = connected("dev1");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(probe->WaitDevice(
      "dev1", [](const DeviceRecord& d) { return d.Connections == 2; }, kWait));

  ASSERT_TRUE(server->SendTips("dev1", "hello").ok());
  for (auto* c : {a.get(), b.get()}) {
    auto m = c->Next();
    ASSERT_TRUE(m) << c->Error();
    EXPECT_EQ(m->type(), rzv::CmdMessage::TIPS);
    EXPECT_EQ(m->data(), "hello");
  }
  ASSERT_TRUE(a->Send(CmdMessage(rzv::CmdMessage::TIPS, "dev1", R"({"total":2})")));
  ASSERT_TRUE(probe->WaitDevice(
      "dev1", [](const DeviceRecord& d) { return d.TipsAnswers.size() == 1; }, kWait));
  EXPECT_EQ(probe->TipsAnswers("dev1")[0], R"({"total":2})");

  EXPECT_FALSE(server->SendTips("nobody", "hello").ok());
}

// readAsClient runs a session over the frames of messages, as if a client
// had sent them on a connection of its own.
void readAsClient(ControlServer& server, const std::vector<rzv::CmdMessage>& messages) {
  // All frames are joined into one byte run, which the session reads on the calling thread. When
  // Read returns, the messages have been handled, so callers check the records without waiting.
  std::vector<std::uint8_t> bytes;
  for (const auto& m : messages) {
    std::vector<std::uint8_t> frame = protol::CmdEncode(m);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  // The session needs a socket for its answers; one to the server itself
  // serves (what it writes there is never read).
  auto socket = platform::TcpSocket::Dial("127.0.0.1", std::to_string(server.Port()));
  ASSERT_TRUE(socket) << socket.error().text;
  auto session = server.Adopt(std::move(socket.value()), "#test");
  ASSERT_TRUE(session);
  raziviz::testing::MemorySource source(std::move(bytes));
  session->Read(source);
}

rzv::CmdMessage message(rzv::CmdMessage::CmdMessageType type, const std::string& key, const std::string& data) {
  rzv::CmdMessage m;
  m.set_type(type);
  m.set_key(key);
  m.set_data(data);
  return m;
}

TEST_F(ControlServerTest, RecordsOfALongRunningServerStayBounded) {
  // A client that answers TIPS for months: its record keeps the latest
  // answers and counts them all.
  std::vector<rzv::CmdMessage> chatty{message(rzv::CmdMessage::CONNECT, "dev1", "{}")};
  // Must exceed the capacity of TipsAnswers, or the size check below could not hold.
  const int kAnswers = 200;
  for (int i = 1; i <= kAnswers; ++i) {
    chatty.push_back(message(rzv::CmdMessage::TIPS, "dev1", std::to_string(i)));
  }
  readAsClient(*server, chatty);
  DeviceRecord d = server->Device("dev1");
  EXPECT_EQ(d.TipsAnswers.Total(), static_cast<std::uint64_t>(kAnswers));
  EXPECT_EQ(d.TipsAnswers.size(), d.TipsAnswers.Capacity());
  EXPECT_EQ(d.TipsAnswers.back(), std::to_string(kAnswers));
  EXPECT_EQ(d.Connections, 0);

  // Clients that make up device IDs: the records of devices that have gone
  // make room, those of devices with routes stay.
  server->Stop();
  ControlServerOptions o;
  // Eleven devices register below, "kept" and ten made-up ones, so at least eight records have to
  // go.
  o.MaxDeviceRecords = 3;
  start(o);
  server->SetRoutes("kept", std::vector<bean::LocalInnerWear>{route("a")});
  readAsClient(*server, {message(rzv::CmdMessage::CONNECT, "kept", "{}")});
  for (int i = 0; i < 10; ++i) {
    // Each session has ended before the next begins, so every earlier made-up device is already
    // gone and its record can make room.
    readAsClient(*server, {message(rzv::CmdMessage::CONNECT, "made-up-" + std::to_string(i), "{}")});
  }
  EXPECT_LE(server->Devices().size(), o.MaxDeviceRecords);
  EXPECT_EQ(server->Device("kept").Connects, 1);
  EXPECT_EQ(server->Device("made-up-9").Connects, 1);
}

TEST_F(ControlServerTest, DisconnectOrderCarriesTheReason) {
  auto c = connected("dev1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(probe->WaitConnected("dev1", kWait));
  ASSERT_TRUE(server->SendDisconnect("dev1", "maintenance").ok());
  auto m = c->Next();
  ASSERT_TRUE(m) << c->Error();
  EXPECT_EQ(m->type(), rzv::CmdMessage::DISCONNECT);
  EXPECT_EQ(m->data(), "maintenance");
}

TEST_F(ControlServerTest, BadClientIsDroppedWithoutAffectingAnother) {
  struct Case {
    const char* name;
    std::string bytes;  // what the bad client sends; empty: nothing at all
  };
  auto frame = protol::CmdEncode(CmdMessage(rzv::CmdMessage::TIPS, "x", "y"));
  // A well-formed frame, wrong only in coming before any CONNECT.
  const std::string tips(frame.begin(), frame.end());
  // The binary cases give their length explicitly, because a string built from the bare literal
  // would stop at its first zero byte. After four magic bytes comes a four-byte length: 00 00 00
  // 02 announces two payload bytes, of which the last, 80, promises a further varint byte that
  // never comes; ff ff ff ff is -1 as a signed number.
  const Case cases[] = {
      {"not our protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"tunnel magic", std::string("\x00\x00\x27\x0f\x00\x00\x00\x00", 8)},
      {"payload that does not parse", std::string("\x00\x00\x1a\x0a\x00\x00\x00\x02\x08\x80", 10)},
      {"negative length", std::string("\x00\x00\x1a\x0a\xff\xff\xff\xff", 8)},
      {"first message is not CONNECT", tips},
      {"silent client", ""},
  };
  ControlServerOptions o;
  // The silent client is ended by this timeout alone, so it is kept short.
  o.ConnectTimeout = 300ms;
  server.reset();
  start(o);
  auto good = connected("good");
  ASSERT_TRUE(good);
  int dropped = 0;
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = ControlTestClient::Dial(server->Port());
    ASSERT_TRUE(bad);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(bad->SendRaw(c.bytes));
    }
    EXPECT_FALSE(bad->Next());
    EXPECT_EQ(bad->Error(), "EOF");
    ++dropped;
    // Read without waiting: the drop has to be counted before the client can see its connection
    // close.
    EXPECT_EQ(server->Dropped(), dropped);

    // The number makes each list new, v1 to v6. A repeated list would not be sent, and the good
    // client would have nothing to read.
    const std::string list = R"([{"configKey":"v)" + std::to_string(++version) + R"("}])";
    server->SetRoutes("good", list);
    auto m = good->Next();
    ASSERT_TRUE(m) << good->Error();
    EXPECT_EQ(m->data(), list);
  }
}

}  // namespace
}  // namespace raziviz::server
