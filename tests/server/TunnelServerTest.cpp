#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Protol/MemorySource.h"
#include "Protol/Protol.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"
#include "quic/ClientConfig.h"
#include "quic/Connection.h"
#include "server/PlixTestClient.h"
#include "server/Tunnel.h"
#include "server/TunnelLink.h"
#include "server/TunnelServer.h"
#include "server/TunnelServerProbe.h"
#include "server/Watchdog.h"

namespace raziviz::server {
namespace {

using namespace std::chrono_literals;
using testing::Data;
using testing::Disconnected;
using testing::PeerStream;
using testing::PlixTestClient;
using testing::Watchdog;

constexpr auto kWait = 20s;

// startServer starts a server with "c1", "c2", ... as channel ids; with a
// probe, one that tells the probe what it sees.
std::unique_ptr<TunnelServer> startServer(TunnelServerOptions options = {},
                                          const std::shared_ptr<TunnelServerProbe>& probe = nullptr) {
  if (!options.ChannelIds) options.ChannelIds = SequenceChannelIds();
  auto s = probe ? TunnelServerProbe::Start(probe, std::move(options)) : TunnelServer::Start(std::move(options));
  if (!s) {
    ADD_FAILURE() << "start: " << s.error().text;
    return nullptr;
  }
  return std::move(s.value());
}

// readAll reads from a remote user's socket until n bytes or the end.
std::string readSome(platform::Socket& s, std::size_t n) {
  Watchdog dog([&] { s.Close(); }, kWait);
  std::string out;
  std::uint8_t buf[4096];
  while (out.size() < n) {
    auto r = s.Read(buf);
    if (!r.ok()) break;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  return out;
}

// readEnd is true when the remote user's socket reaches its end.
bool readsEnd(platform::Socket& s) {
  Watchdog dog([&] { s.Close(); }, kWait);
  std::uint8_t buf[4096];
  for (;;) {
    auto r = s.Read(buf);
    if (r.eof()) return true;
    if (r.failed()) return true;  // reset counts as the end too
  }
}

// dataUntil reads DATA frames of channel id from s until n bytes arrived.
std::string dataUntil(PeerStream& s, const std::string& id, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    auto m = s.Next();
    if (!m) break;
    EXPECT_EQ(m->type(), rzv::PlixMessage::DATA);
    EXPECT_EQ(m->metadata().channelid(), id);
    out += m->data();
  }
  return out;
}

TEST(TunnelServer, RefusesUnknownKeyAndClosesTheConnection) {
  struct Case {
    const char* name;
    bool clientEndsStream;  // a real client ends its side when it sees ours end
  };
  const Case cases[] = {{"client reads the answer", true}, {"client never ends the stream", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServerOptions o;
    o.RefusalDrain = c.clientEndsStream ? 20s : 200ms;
    auto probe = std::make_shared<TunnelServerProbe>();
    auto server = startServer(o, probe);
    ASSERT_TRUE(server);
    server->SetRoute("known", PublicRoute{});
    auto client = PlixTestClient::Dial(server->Port(), server->CertificatePem());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Register("nope"));

    std::unique_ptr<PeerStream> answer;
    auto m = client->AcceptMessage(&answer);
    ASSERT_TRUE(m) << client->EndText();
    EXPECT_EQ(m->type(), rzv::PlixMessage::REGISTER_RESULT);
    EXPECT_FALSE(m->metadata().success());
    EXPECT_NE(m->metadata().reason().find("nope"), std::string::npos) << m->metadata().reason();
    if (c.clientEndsStream) {
      EXPECT_FALSE(answer->Next());
      EXPECT_EQ(answer->Error(), "EOF");
      answer->CloseWrite();
    }
    EXPECT_FALSE(client->Accept());
    EXPECT_EQ(client->Conn().CloseInfo().Why, quic::ConnectionEnd::Cause::Application);
    EXPECT_EQ(client->Conn().CloseInfo().Code, kCloseUnknownKey);
    EXPECT_EQ(client->EndText(), "Application error 0x1 (remote): 未知的映射：nope");
    EXPECT_EQ(probe->Record("nope").Refused, 1);
    EXPECT_EQ(server->PublicPort("nope"), 0);
    EXPECT_EQ(server->PublicPort("known"), 0) << "no listener before a registration";
  }
}

// A route whose public port is taken: the registration is refused with a
// code of its own and counted; the route stays, without a listener.
TEST(TunnelServer, RefusesARegistrationWhosePublicPortIsTaken) {
  auto taken = platform::TcpListener::Listen();
  ASSERT_TRUE(taken) << taken.error().text;
  auto probe = std::make_shared<TunnelServerProbe>();
  auto server = startServer({}, probe);
  ASSERT_TRUE(server);
  server->SetRoute("web", PublicRoute{PublicTransport::Tcp, "127.0.0.1", taken.value()->Port()});
  auto client = PlixTestClient::Dial(server->Port(), server->CertificatePem());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Register("web"));

  std::unique_ptr<PeerStream> answer;
  auto m = client->AcceptMessage(&answer);
  ASSERT_TRUE(m) << client->EndText();
  EXPECT_EQ(m->type(), rzv::PlixMessage::REGISTER_RESULT);
  EXPECT_FALSE(m->metadata().success());
  EXPECT_EQ(m->metadata().reason().rfind("注册失败：无法打开公网端口 ", 0), 0u) << m->metadata().reason();
  EXPECT_FALSE(answer->Next());
  answer->CloseWrite();
  EXPECT_FALSE(client->Accept());
  EXPECT_EQ(client->Conn().CloseInfo().Code, kCloseListenFailed);
  EXPECT_EQ(client->EndText(), "Application error 0x4 (remote): 无法打开公网端口");
  EXPECT_EQ(probe->Record("web").Refused, 1);
  EXPECT_EQ(probe->Record("web").Registered, 0);
  EXPECT_EQ(server->PublicPort("web"), 0);
  EXPECT_EQ(server->Routes().count("web"), 1u);
}

// A registered tunnel with one route "web", as a fixture: the server, the
// client and the REGISTER_RESULT stream.
class RegisteredTunnel : public ::testing::Test {
 protected:
  void SetUp() override { start(PublicRoute{}); }

  void start(const PublicRoute& route, TunnelServerOptions options = {}) {
    server = startServer(std::move(options), probe);
    ASSERT_TRUE(server);
    server->SetRoute("web", route);
    client = PlixTestClient::Dial(server->Port(), server->CertificatePem());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Register(
        "web", route.Transport == PublicTransport::Udp ? rzv::PlixMessage::UDP : rzv::PlixMessage::TCP));
    auto m = client->AcceptMessage(&result);
    ASSERT_TRUE(m) << client->EndText();
    ASSERT_EQ(m->type(), rzv::PlixMessage::REGISTER_RESULT);
    EXPECT_TRUE(m->metadata().success());
    EXPECT_EQ(m->metadata().reason(), "注册成功：web");
    ASSERT_TRUE(server->WaitRegistered("web", kWait));
    ASSERT_NE(server->PublicPort("web"), 0);
  }

  std::unique_ptr<platform::TcpSocket> remoteUser() {
    auto s = platform::TcpSocket::Dial("127.0.0.1", std::to_string(server->PublicPort("web")));
    if (!s) {
      ADD_FAILURE() << s.error().text;
      return nullptr;
    }
    return std::move(s.value());
  }

  // acceptChannel accepts the stream of the next channel and checks its
  // CONNECTED.
  std::unique_ptr<PeerStream> acceptChannel(const std::string& id, rzv::PlixMessage::MessageType type) {
    std::unique_ptr<PeerStream> s;
    auto m = client->AcceptMessage(&s);
    if (!m) {
      ADD_FAILURE() << "no channel: " << client->EndText();
      return nullptr;
    }
    EXPECT_EQ(m->type(), rzv::PlixMessage::CONNECTED);
    EXPECT_EQ(m->metadata().channelid(), id);
    EXPECT_EQ(m->metadata().type(), type);
    return s;
  }

  std::shared_ptr<TunnelServerProbe> probe = std::make_shared<TunnelServerProbe>();
  std::unique_ptr<TunnelServer> server;
  std::unique_ptr<PlixTestClient> client;
  std::unique_ptr<PeerStream> result;
};

TEST_F(RegisteredTunnel, RelaysATcpUserBothWaysUntilTheUserLeaves) {
  auto user = remoteUser();
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(testing::Bytes("hello")).ok());
  auto ch = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch);
  EXPECT_EQ(dataUntil(*ch, "c1", 5), "hello");

  ASSERT_TRUE(ch->Send(Data("c1", "world")));
  EXPECT_EQ(readSome(*user, 5), "world");

  user->Close();
  auto end = ch->Next();
  ASSERT_TRUE(end) << ch->Error();
  EXPECT_EQ(end->type(), rzv::PlixMessage::DISCONNECTED);
  EXPECT_EQ(end->metadata().channelid(), "c1");
  EXPECT_FALSE(end->metadata().reason().empty());
  EXPECT_FALSE(ch->Next());
  EXPECT_EQ(ch->Error(), "EOF");
  EXPECT_TRUE(probe->Record("web").Disconnects.empty());
  EXPECT_THAT(probe->Record("web").Channels, ::testing::ElementsAre("c1"));
}

TEST_F(RegisteredTunnel, ClientDisconnectedClosesTheUsersConnection) {
  auto user = remoteUser();
  ASSERT_TRUE(user);
  auto ch = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->Send(Data("c1", "bye")));
  ASSERT_TRUE(ch->Send(Disconnected("c1", "local service closed")));
  ASSERT_TRUE(ch->CloseWrite());
  // What came before DISCONNECTED is delivered, then the end.
  EXPECT_EQ(readSome(*user, 3), "bye");
  EXPECT_TRUE(readsEnd(*user));
  ASSERT_TRUE(probe->WaitRecord(
      "web", [](const TunnelRecord& r) { return !r.Disconnects.empty(); }, kWait));
  EXPECT_EQ(probe->Record("web").Disconnects[0].ChannelId, "c1");
  EXPECT_EQ(probe->Record("web").Disconnects[0].Reason, "local service closed");
  // The server ends its side without a DISCONNECTED of its own.
  EXPECT_FALSE(ch->Next());
  EXPECT_EQ(ch->Error(), "EOF");
  EXPECT_TRUE(server->OpenChannels("web").empty());
}

// The server gathers DATA frames that arrive together into one write to the
// remote user: every byte arrives once and in order, and a DISCONNECTED
// right behind the burst still ends the user's connection only after it.
TEST_F(RegisteredTunnel, ABurstOfDataFramesReachesTheUserWholeAndInOrderBeforeTheEnd) {
  auto user = remoteUser();
  ASSERT_TRUE(user);
  auto ch = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch);
  std::string expected;
  std::vector<rzv::PlixMessage> frames;
  for (int i = 0; i < 300; ++i) {
    // Sizes vary so that frames straddle the reader's buffer in many ways.
    std::string piece(1 + (i * 997) % 4096, static_cast<char>('a' + i % 26));
    expected += piece;
    frames.push_back(Data("c1", piece));
  }
  // Sent from a thread of its own: the burst is larger than what the
  // sockets and windows hold while nobody reads the user's end.
  std::thread sender([&] {
    for (const auto& f : frames) {
      if (!ch->Send(f)) return;
    }
    (void)ch->Send(Disconnected("c1", "local service closed"));
    (void)ch->CloseWrite();
  });
  std::string got = readSome(*user, expected.size());
  bool ended = readsEnd(*user);
  sender.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(ended);
}

// Frames for another channel, or for none, in the middle of a burst on a
// channel's stream: every user still gets its own bytes whole and in order,
// the unknown channel's are dropped, and the stream reads on.
TEST_F(RegisteredTunnel, ABurstWithOtherChannelsFramesGivesEachUserItsOwnBytes) {
  auto user1 = remoteUser();
  ASSERT_TRUE(user1);
  auto ch1 = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch1);
  auto user2 = remoteUser();
  ASSERT_TRUE(user2);
  auto ch2 = acceptChannel("c2", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch2);
  std::string expected1, expected2;
  std::vector<rzv::PlixMessage> frames;
  for (int i = 0; i < 200; ++i) {
    std::string piece(1 + (i * 613) % 3000, static_cast<char>('a' + i % 26));
    switch (i % 7) {
      case 3:
        expected2 += piece;
        frames.push_back(Data("c2", piece));
        break;
      case 5:
        frames.push_back(Data("nobody", piece));
        break;
      default:
        expected1 += piece;
        frames.push_back(Data("c1", piece));
    }
  }
  std::thread sender([&] {
    for (const auto& f : frames) {
      if (!ch1->Send(f)) return;
    }
  });
  std::string got1 = readSome(*user1, expected1.size());
  std::string got2 = readSome(*user2, expected2.size());
  sender.join();
  EXPECT_EQ(got1.size(), expected1.size());
  EXPECT_TRUE(got1 == expected1);
  EXPECT_EQ(got2.size(), expected2.size());
  EXPECT_TRUE(got2 == expected2);
  // Still read: a later frame on the same stream arrives.
  ASSERT_TRUE(ch1->Send(Data("c1", "after")));
  EXPECT_EQ(readSome(*user1, 5), "after");
}

// A remote user's burst reaches the client whole and in order, in DATA
// frames of at most 16 KiB, before the DISCONNECTED of the user's leaving.
TEST_F(RegisteredTunnel, ARemoteBurstReachesTheClientInFramesOfAtMost16KiB) {
  auto user = remoteUser();
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(testing::Bytes("x")).ok());
  auto ch = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch);
  std::string expected = "x";
  for (std::size_t i = 0; expected.size() < 300000; ++i) expected.push_back(static_cast<char>('a' + (i * 31) % 26));
  std::thread writer([&] {
    (void)user->Write(testing::Bytes(expected.substr(1)));
    user->Close();
  });
  std::string got;
  std::size_t largest = 0;
  bool ended = false;
  while (auto m = ch->Next()) {
    if (m->type() == rzv::PlixMessage::DISCONNECTED) {
      ended = true;
      break;
    }
    EXPECT_EQ(m->type(), rzv::PlixMessage::DATA);
    largest = std::max(largest, m->data().size());
    got += m->data();
  }
  writer.join();
  EXPECT_TRUE(ended) << ch->Error();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_LE(largest, 16u * 1024);
}

TEST_F(RegisteredTunnel, KeepaliveReplyIsCounted) {
  ASSERT_TRUE(probe->SendKeepalive("web").ok());
  std::unique_ptr<PeerStream> s;
  auto m = client->AcceptMessage(&s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), rzv::PlixMessage::KEEPALIVE);
  EXPECT_FALSE(m->has_metadata());
  rzv::PlixMessage reply;
  reply.set_type(rzv::PlixMessage::KEEPALIVE);
  ASSERT_TRUE(s->Send(reply));
  EXPECT_TRUE(probe->WaitRecord(
      "web", [](const TunnelRecord& r) { return r.KeepaliveReplies == 1; }, kWait));
}

TEST_F(RegisteredTunnel, SendDisconnectedEndsTheChannelAndTheUser) {
  auto user = remoteUser();
  ASSERT_TRUE(user);
  auto ch = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(probe->SendDisconnected("web", "c1", "kicked").ok());
  auto m = ch->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), rzv::PlixMessage::DISCONNECTED);
  EXPECT_EQ(m->metadata().reason(), "kicked");
  EXPECT_TRUE(readsEnd(*user));
}

TEST_F(RegisteredTunnel, RemoveRouteClosesTunnelAndPublicListener) {
  std::uint16_t port = server->PublicPort("web");
  auto user = remoteUser();
  ASSERT_TRUE(user);
  auto ch = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch);
  server->RemoveRoute("web", "映射已删除");
  EXPECT_FALSE(client->Accept());
  EXPECT_EQ(client->EndText(), "Application error 0x0 (remote): 映射已删除");
  EXPECT_TRUE(readsEnd(*user));
  EXPECT_EQ(server->PublicPort("web"), 0);
  EXPECT_TRUE(server->WaitTunnelDown("web", kWait));
  auto refused = platform::TcpSocket::Dial("127.0.0.1", std::to_string(port));
  EXPECT_FALSE(refused);
}

TEST_F(RegisteredTunnel, SecondTunnelForTheKeyTakesNewChannelsWithTheSameIds) {
  auto second = PlixTestClient::Dial(server->Port(), server->CertificatePem());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Register("web"));
  std::unique_ptr<PeerStream> secondResult;
  auto ok = second->AcceptMessage(&secondResult);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->metadata().success());
  ASSERT_TRUE(probe->WaitRecord(
      "web", [](const TunnelRecord& r) { return r.Registered == 2; }, kWait));

  auto user = remoteUser();
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(testing::Bytes("x")).ok());
  std::unique_ptr<PeerStream> ch;
  auto m = second->AcceptMessage(&ch);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), rzv::PlixMessage::CONNECTED);
  EXPECT_EQ(m->metadata().channelid(), "c1") << "ids count per tunnel";
  EXPECT_EQ(dataUntil(*ch, "c1", 1), "x");
  // The first tunnel stays open but gets nothing.
  EXPECT_FALSE(client->Conn().CloseInfo().Ended());
}

TEST_F(RegisteredTunnel, BadClientIsDroppedWithoutAffectingAnother) {
  struct Case {
    const char* name;
    std::string bytes;  // sent on a stream of the bad client's own, then its end
  };
  const Case cases[] = {
      {"not our protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"control magic", std::string("\x00\x00\x1a\x0a\x00\x00\x00\x00", 8)},
      {"payload that does not parse", std::string("\x00\x00\x27\x0f\x00\x00\x00\x02\x08\x80", 10)},
      {"length beyond the limit", std::string("\x00\x00\x27\x0f\x7f\xff\xff\xff", 8)},
      {"frame cut short", std::string("\x00\x00\x27\x0f\x00\x00\x00\x0a\x08\x05", 10)},
      {"half a header", std::string("\x00\x00\x27", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = PlixTestClient::Dial(server->Port(), server->CertificatePem());
    ASSERT_TRUE(bad);
    auto s = bad->Open();
    ASSERT_TRUE(s);
    // The server may close on the first bytes, before these calls return.
    (void)s->SendRaw(c.bytes);
    (void)s->CloseWrite();
    EXPECT_FALSE(bad->Accept());
    EXPECT_EQ(bad->Conn().CloseInfo().Code, kCloseProtocolError) << bad->EndText();

    // The registered tunnel still relays.
    auto user = remoteUser();
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->Write(testing::Bytes("ok")).ok());
    std::unique_ptr<PeerStream> ch;
    auto m = client->AcceptMessage(&ch);
    ASSERT_TRUE(m) << client->EndText();
    EXPECT_EQ(m->type(), rzv::PlixMessage::CONNECTED);
    EXPECT_EQ(dataUntil(*ch, m->metadata().channelid(), 2), "ok");
  }
}

TEST_F(RegisteredTunnel, AClientThatAbandonsAStreamIsNoProtocolError) {
  // A stream reset midway through a frame ends that stream only: its reader
  // sees the reset's kind, not bad input.
  auto s = client->Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SendRaw(std::string("\x00\x00\x27\x0f\x00\x00\x00\x0a\x08", 9)));
  s->Stream().Reset(0);
  // The tunnel still relays, on the same connection.
  auto user = remoteUser();
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Write(testing::Bytes("ok")).ok());
  auto ch = acceptChannel("c1", rzv::PlixMessage::TCP);
  ASSERT_TRUE(ch) << client->EndText();
  EXPECT_EQ(dataUntil(*ch, "c1", 2), "ok");
  EXPECT_FALSE(client->Conn().CloseInfo().Ended()) << client->EndText();
}

TEST(TunnelServerLimits, ClientOpeningTooManyStreamsIsClosed) {
  TunnelServerOptions o;
  o.MaxClientStreams = 3;
  auto server = startServer(o);
  ASSERT_TRUE(server);
  auto client = PlixTestClient::Dial(server->Port(), server->CertificatePem());
  ASSERT_TRUE(client);
  rzv::PlixMessage keepalive;
  keepalive.set_type(rzv::PlixMessage::KEEPALIVE);
  std::vector<std::unique_ptr<PeerStream>> streams;
  for (std::size_t i = 0; i <= o.MaxClientStreams; ++i) {
    auto s = client->Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Send(keepalive));
    streams.push_back(std::move(s));
  }
  EXPECT_FALSE(client->Accept());
  EXPECT_EQ(client->Conn().CloseInfo().Code, kCloseTooManyStreams) << client->EndText();
}

TEST(TunnelServerLimits, ConnectionsBeyondTheCapOrWithoutRegistrationAreClosed) {
  struct Case {
    const char* name;
    std::size_t maxConnections;
    std::chrono::milliseconds registerTimeout;
    std::uint64_t code;  // what the second, silent connection is closed with
  };
  const Case cases[] = {
      {"one connection too many", 1, 20s, kCloseBusy},
      {"never registers", 8, 1s, kCloseProtocolError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelServerOptions o;
    o.MaxConnections = c.maxConnections;
    o.RegisterTimeout = c.registerTimeout;
    auto server = startServer(o);
    ASSERT_TRUE(server);
    server->SetRoute("web", PublicRoute{});
    auto first = PlixTestClient::Dial(server->Port(), server->CertificatePem());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Register("web"));
    ASSERT_TRUE(server->WaitRegistered("web", kWait));

    auto second = PlixTestClient::Dial(server->Port(), server->CertificatePem());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->Accept());
    EXPECT_EQ(second->Conn().CloseInfo().Code, c.code) << second->EndText();
    EXPECT_TRUE(server->TunnelUp("web")) << "the registered connection stays";
  }
}

// TunnelServerUdp is a registered tunnel whose route "web" is UDP, started
// by each case with options of its own.
class TunnelServerUdp : public RegisteredTunnel {
 protected:
  void SetUp() override {}

  void startUdp(TunnelServerOptions options) {
    start(PublicRoute{PublicTransport::Udp, "127.0.0.1", 0}, std::move(options));
  }

  // udpUser is a new remote user of the route: a UDP socket dialled to its
  // public port.
  std::unique_ptr<platform::UdpSocket> udpUser() {
    auto s = platform::UdpSocket::Dial("127.0.0.1", std::to_string(server->PublicPort("web")));
    if (!s) {
      ADD_FAILURE() << s.error().text;
      return nullptr;
    }
    return std::move(s.value());
  }
};

TEST_F(TunnelServerUdp, EachPeerIsAChannelUntilIdle) {
  TunnelServerOptions o;
  o.UdpIdle = 300ms;
  ASSERT_NO_FATAL_FAILURE(startUdp(o));

  auto peer = udpUser();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Write(testing::Bytes("ping")).ok());
  std::unique_ptr<PeerStream> ch;
  auto m = client->AcceptMessage(&ch);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), rzv::PlixMessage::CONNECTED);
  EXPECT_EQ(m->metadata().type(), rzv::PlixMessage::UDP);
  auto d = ch->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type(), rzv::PlixMessage::DATA);
  EXPECT_EQ(d->metadata().type(), rzv::PlixMessage::UDP);
  EXPECT_EQ(d->data(), "ping");

  ASSERT_TRUE(ch->Send(Data("c1", "pong")));
  EXPECT_EQ(readSome(*peer, 4), "pong");

  // Silence: the server ends the channel.
  auto end = ch->Next();
  ASSERT_TRUE(end) << ch->Error();
  EXPECT_EQ(end->type(), rzv::PlixMessage::DISCONNECTED);
  EXPECT_EQ(end->metadata().channelid(), "c1");

  // The same peer speaking again gets a new channel.
  ASSERT_TRUE(peer->Write(testing::Bytes("again")).ok());
  auto again = client->AcceptMessage(&ch);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->metadata().channelid(), "c2");
}

// NoStreamsLink is a connection that allows no streams, so that frames can be
// fed into a tunnel straight from memory.
class NoStreamsLink final : public TunnelLink {
 public:
  Result<std::shared_ptr<quic::Stream>> AcceptStream() override { return Error{"no streams"}; }
  Result<std::shared_ptr<quic::Stream>> OpenStream() override { return Error{"no streams"}; }
  void Close(std::uint64_t /*code*/, const std::string& /*reason*/) override { ended_ = true; }
  bool Ended() const override { return ended_; }

 private:
  bool ended_ = false;
};

// feed runs frames of messages through a new tunnel of server, as if its
// client had sent them on one stream (opened by opener).
void feed(TunnelServer& server, Tunnel::Opener opener, const std::vector<rzv::PlixMessage>& messages) {
  std::vector<std::uint8_t> bytes;
  for (const auto& m : messages) {
    std::vector<std::uint8_t> frame = protol::Encode(m);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  auto tunnel = std::make_shared<Tunnel>(server, std::make_unique<NoStreamsLink>(), "#test");
  raziviz::testing::MemorySource source(std::move(bytes));
  tunnel->ReadFrames(source, opener, "test stream");
}

// EndingLink is a real connection whose tunnel ends (as when the client
// goes away) right after a stream was opened for a channel, before the
// channel is filed: the window in which a remote user arrives as the
// tunnel drops.
class EndingLink final : public TunnelLink {
 public:
  EndingLink(std::unique_ptr<TunnelLink> link, std::function<void()> onOpen)
      : link_(std::move(link)), onOpen_(std::move(onOpen)) {}
  Result<std::shared_ptr<quic::Stream>> AcceptStream() override { return link_->AcceptStream(); }
  Result<std::shared_ptr<quic::Stream>> OpenStream() override {
    auto stream = link_->OpenStream();
    onOpen_();
    return stream;
  }
  void Close(std::uint64_t code, const std::string& reason) override { link_->Close(code, reason); }
  bool Ended() const override { return link_->Ended(); }

 private:
  std::unique_ptr<TunnelLink> link_;
  std::function<void()> onOpen_;
};

TEST(TunnelServerChannels, ARemoteUserArrivingAsTheTunnelEndsIsTurnedAway) {
  auto server = startServer();
  ASSERT_TRUE(server);
  quic::ClientConfig config;
  config.ExtraTrustPem = server->CertificatePem();
  auto conn = quic::Connection::Dial("127.0.0.1", server->Port(), config);
  ASSERT_TRUE(conn) << conn.error().text;
  std::shared_ptr<Tunnel> tunnel;
  auto link = std::make_unique<EndingLink>(LinkOf(conn.value()), [&] { tunnel->EndChannels(); });
  tunnel = std::make_shared<Tunnel>(*server, std::move(link), "#test");

  // Before each open the tunnel may still take the channel; the link ends
  // it in between. Each open must come back refused, not hang.
  auto listener = platform::TcpListener::Listen();
  ASSERT_TRUE(listener) << listener.error().text;
  auto remote = platform::TcpSocket::Dial("127.0.0.1", std::to_string(listener.value()->Port()));
  ASSERT_TRUE(remote) << remote.error().text;
  auto tcp = tunnel->OpenTcpChannel(std::move(remote.value()));
  EXPECT_FALSE(tcp);

  auto peer = platform::UdpSocket::Listen();
  ASSERT_TRUE(peer) << peer.error().text;
  const std::string peerPort = std::to_string(peer.value()->LocalPort());
  auto peerAddress = platform::Resolve(platform::Transport::Udp, "127.0.0.1", peerPort);
  ASSERT_TRUE(peerAddress && !peerAddress.value().empty());
  auto udpSocket = platform::UdpSocket::Dial("127.0.0.1", peerPort);
  ASSERT_TRUE(udpSocket) << udpSocket.error().text;
  auto udp = tunnel->OpenUdpChannel(nullptr, std::move(udpSocket.value()), peerAddress.value().front());
  EXPECT_FALSE(udp);
  EXPECT_TRUE(tunnel->ChannelIds().empty());
  conn.value()->Close(0, "done");
}

// Messages a client has no business sending where it sent them are counted
// as unexpected, under the key its connection registered ("" before any),
// and do nothing else.
TEST(TunnelServerIntake, MessagesOutOfPlaceAreCountedUnderTheConnectionsKey) {
  auto typed = [](rzv::PlixMessage::PlixMessageType type) {
    rzv::PlixMessage m;
    m.set_type(type);
    return m;
  };
  struct Case {
    const char* name;
    Tunnel::Opener opener;
    std::vector<rzv::PlixMessage> messages;
    const char* key;  // whose record counts it
    rzv::PlixMessage::PlixMessageType unexpected;
  };
  const Case cases[] = {
      {"KEEPALIVE on the client's stream",
       Tunnel::Opener::Client,
       {typed(rzv::PlixMessage::KEEPALIVE)},
       "",
       rzv::PlixMessage::KEEPALIVE},
      {"DATA on the client's stream after its REGISTER",
       Tunnel::Opener::Client,
       {testing::Register("web", rzv::PlixMessage::TCP), Data("c1", "x")},
       "web",
       rzv::PlixMessage::DATA},
      {"REGISTER on a server stream",
       Tunnel::Opener::Server,
       {testing::Register("web", rzv::PlixMessage::TCP)},
       "",
       rzv::PlixMessage::REGISTER},
      {"CONNECTED on a server stream",
       Tunnel::Opener::Server,
       {typed(rzv::PlixMessage::CONNECTED)},
       "",
       rzv::PlixMessage::CONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<TunnelServerProbe>();
    auto server = startServer({}, probe);
    ASSERT_TRUE(server);
    server->SetRoute("web", PublicRoute{});
    feed(*server, c.opener, c.messages);
    TunnelRecord r = probe->Record(c.key);
    ASSERT_EQ(r.Unexpected.size(), 1u);
    EXPECT_EQ(r.Unexpected[0].type(), c.unexpected);
    EXPECT_EQ(r.Registered, 0);
    EXPECT_TRUE(r.Channels.empty());
    EXPECT_FALSE(server->TunnelUp("web")) << "a tunnel that could not answer is not current";
  }
}

TEST(TunnelServerProbe, RecordsStayBoundedWhateverClientsSend) {
  TunnelServerOptions o;
  auto probe = std::make_shared<TunnelServerProbe>(3);
  auto server = startServer(o, probe);
  ASSERT_TRUE(server);

  // A client that sends DISCONNECTED for months: the latest are kept, all
  // are counted.
  std::vector<rzv::PlixMessage> ends;
  const int kEnds = 200;
  for (int i = 1; i <= kEnds; ++i) ends.push_back(Disconnected("c" + std::to_string(i), "gone"));
  feed(*server, Tunnel::Opener::Server, ends);
  TunnelRecord r = probe->Record("");
  EXPECT_EQ(r.Disconnects.Total(), static_cast<std::uint64_t>(kEnds));
  EXPECT_EQ(r.Disconnects.size(), r.Disconnects.Capacity());
  EXPECT_EQ(r.Disconnects.back().ChannelId, "c200");

  // Clients registering made-up keys: each refusal is counted, but the
  // records stay within the cap.
  for (int i = 0; i < 10; ++i) {
    feed(*server, Tunnel::Opener::Client, {testing::Register("made-up-" + std::to_string(i), rzv::PlixMessage::TCP)});
  }
  EXPECT_LE(probe->RecordCount(), 3u);
  EXPECT_EQ(probe->Record("made-up-9").Refused, 1);
}

// A UDP route's peers share one receive loop. A client that stops reading
// one peer's channel must cost that peer its datagrams, not hold up the
// others; and ending that channel must not wait on the client either.
TEST_F(TunnelServerUdp, AStalledChannelDropsItsDatagramsAndHoldsUpNoOtherPeer) {
  TunnelServerOptions o;
  o.MaxUdpQueue = 4;
  ASSERT_NO_FATAL_FAILURE(startUdp(o));

  auto stalled = udpUser();
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Write(testing::Bytes("first")).ok());
  std::unique_ptr<PeerStream> stalledChannel;
  auto connected = client->AcceptMessage(&stalledChannel);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->metadata().channelid(), "c1");
  // The client reads nothing more of c1: once the stream's flow-control
  // window (512 KiB) and the server's send buffer (4 MiB) are full, c1's
  // sender is stuck, its queue fills and the rest is dropped. Well past
  // that, bounded in count and time.
  const std::string datagram(1200, 'x');
  const std::size_t kStallBytes = 16 * 1024 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::size_t sent = 0;
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (sent >= kStallBytes && probe->Record("web").DatagramsDropped > 0) break;
    if (stalled->Write(testing::Bytes(datagram)).ok()) sent += datagram.size();
  }
  ASSERT_GT(probe->Record("web").DatagramsDropped, 0u);

  auto other = udpUser();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Write(testing::Bytes("hello")).ok());
  std::unique_ptr<PeerStream> otherChannel;
  auto m = client->AcceptMessage(&otherChannel);
  ASSERT_TRUE(m) << client->EndText();
  EXPECT_EQ(m->metadata().channelid(), "c2");
  EXPECT_EQ(dataUntil(*otherChannel, "c2", 5), "hello");

  EXPECT_FALSE(client->Conn().CloseInfo().Ended()) << client->EndText();
}

}  // namespace
}  // namespace raziviz::server
