#include "net/handler/PlixClientHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connect/QuicConnection.h"
#include "net/handler/ChannelTable.h"
#include "net/handler/LocalServices.h"
#include "net/handler/TunnelPeer.h"
#include "support/SinkRecorder.h"
#include "support/WaitFor.h"

namespace raziviz::net::handler {
namespace {

using namespace std::chrono_literals;
using raziviz::testing::WaitFor;
using tunneltest::Bytes;
using tunneltest::EndsWithin;
using tunneltest::Message;
using tunneltest::PeerStream;
using tunneltest::ReadExactly;
using tunneltest::TcpService;
using tunneltest::TunnelPeer;
using tunneltest::UdpService;
using Plix = rzv::PlixMessage;

// FakeClock lets token-bucket waits pass at once while recording when each
// would have ended, as offsets from the start in seconds.
class FakeClock final : public util::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) return false;
    sleeps_.push_back(std::chrono::duration<double>(deadline - start_).count());
    if (deadline > now_) now_ = deadline;
    return true;
  }
  std::vector<double> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  const TimePoint start_{std::chrono::hours(1)};
  TimePoint now_{start_};
  std::vector<double> sleeps_;
};

// ManualClock holds every bucket wait until the test lets the time pass.
class ManualClock final : public util::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++sleeping_;
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleeping_;
    return reached;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    changed_.notify_all();
  }
  int Sleeping() {
    std::lock_guard lock(mutex_);
    return sleeping_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  TimePoint now_{std::chrono::hours(1)};
  int sleeping_ = 0;
};

std::size_t channelsOf(const PlixClientHandler& handler) {
  const std::string prefix = ChannelPrefix(handler.TunnelId());
  std::size_t n = 0;
  ChannelTable().Range([&](const std::string& key, const auto&) {
    n += key.starts_with(prefix) ? 1 : 0;
    return true;
  });
  return n;
}

struct Limits {
  std::shared_ptr<util::TokenBucket> in;
  std::shared_ptr<util::TokenBucket> out;
};

class PlixClientHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { tunneltest::TrustTestCertificate(); }

  void TearDown() override {
    for (auto& c : conns_) c->Close(0, "test over");
    for (auto& h : handlers_) {
      EXPECT_TRUE(WaitFor([&] { return !h->Active.load(); })) << "connection never ended";
      EXPECT_TRUE(WaitFor([&] { return channelsOf(*h) == 0; })) << "channels left behind";
    }
    // Closed channels end their pumps' bucket waits: every thread of the
    // tunnels ends without the clock moving.
    threads_.JoinAll();
  }

  // connect dials peer with a new handler whose local service is localPort
  // and accepts the connection on the peer's side.
  std::shared_ptr<PlixClientHandler> connect(TunnelPeer& peer, std::int64_t localPort, Limits limits = {},
                                             const std::string& key = "route-1", Plix::MessageType type = Plix::TCP) {
    auto handler = std::make_shared<PlixClientHandler>(key, type, "127.0.0.1", localPort, sink_.Sink(), limits.in,
                                                       limits.out, threads_);
    auto conn = connect::NewQuicConnection()->ConnectPlix("127.0.0.1", peer.Port(), handler, sink_.Sink(), threads_);
    EXPECT_NE(conn, nullptr) << ::testing::PrintToString(sink_.Lines());
    if (!conn) return handler;
    conns_.push_back(conn);
    handlers_.push_back(handler);
    EXPECT_TRUE(peer.Accept());
    return handler;
  }

  // connectRegistered also reads the registration off the peer.
  std::shared_ptr<PlixClientHandler> connectRegistered(TunnelPeer& peer, std::int64_t localPort, Limits limits = {}) {
    auto handler = connect(peer, localPort, std::move(limits));
    EXPECT_TRUE(peer.Registration().has_value());
    return handler;
  }

  bool hasLine(const std::string& line) {
    return WaitFor([&] {
      for (const auto& l : sink_.Lines()) {
        if (l == line) return true;
      }
      return false;
    });
  }

  std::size_t linesStartingWith(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : sink_.Lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // expectData reads the next frame of s: DATA for id carrying payload.
  static void expectData(PeerStream& s, const std::string& id, const std::string& payload,
                         Plix::MessageType type = Plix::TCP) {
    auto m = s.Next();
    ASSERT_TRUE(m.has_value()) << s.LastError();
    EXPECT_EQ(m->type(), Plix::DATA);
    EXPECT_EQ(m->metadata().channelid(), id);
    EXPECT_EQ(m->metadata().type(), type);
    EXPECT_EQ(m->data(), payload);
  }

  // expectDisconnectedThenEnd reads one DISCONNECTED for id, then the clean
  // end of the client's side of the stream: nothing written after it.
  static void expectDisconnectedThenEnd(PeerStream& s, const std::string& id) {
    auto m = s.Next();
    ASSERT_TRUE(m.has_value()) << s.LastError();
    EXPECT_EQ(m->type(), Plix::DISCONNECTED);
    EXPECT_EQ(m->metadata().channelid(), id);
    EXPECT_TRUE(m->data().empty());
    EXPECT_TRUE(s.AtEnd()) << s.LastError();
  }

  // Paced is channel c1 caught mid-frame: its local service has sent
  // payload under an outbound bucket of 1000 bytes per second on the manual
  // clock, the first 1000 bytes are out, and the pump waits on the bucket
  // holding the stream's write lock.
  struct Paced {
    std::shared_ptr<PlixClientHandler> handler;
    std::unique_ptr<PeerStream> stream;
    std::shared_ptr<platform::TcpSocket> local;
  };
  Paced pacedFrame(TunnelPeer& peer, TcpService& service, const std::string& payload) {
    Paced p;
    p.handler = connectRegistered(peer, service.Port(),
                                  {nullptr, std::make_shared<util::TokenBucket>(1000, 1000, manualClock_)});
    p.stream = peer.OpenChannel("c1");
    p.local = service.Wait(0);
    if (!p.stream || !p.local || !p.local->Write(Bytes(payload)).ok() ||
        !WaitFor([&] { return manualClock_.Sleeping() == 1; })) {
      ADD_FAILURE() << "no frame paced by the bucket";
      p.local = nullptr;
    }
    return p;
  }

  // finishPacedFrame lets the time of a paced 2500-byte payload pass: its
  // first 1000 bytes went at once, the rest takes 2 s more, in two waits.
  void finishPacedFrame() {
    manualClock_.Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return manualClock_.Sleeping() == 1; }));
    manualClock_.Advance(2s);
  }

  // The clocks outlive the handlers whose buckets use them.
  FakeClock fakeClock_;
  ManualClock manualClock_;
  tunneltest::LastingSink sink_;
  std::vector<std::shared_ptr<quic::Connection>> conns_;
  std::vector<std::shared_ptr<PlixClientHandler>> handlers_;
  // threads_ runs every thread of the tunnels; TearDown joins it.
  platform::ThreadSet threads_;
};

TEST_F(PlixClientHandlerTest, RegistersKeyAndTransportOnAStreamClosedForSending) {
  struct Case {
    const char* name;
    Plix::MessageType type;
  };
  const Case cases[] = {{"TCP", Plix::TCP}, {"UDP", Plix::UDP}, {"TCP_UDP", Plix::TCP_UDP}};
  std::vector<std::unique_ptr<TunnelPeer>> peers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelPeer& peer = *peers.emplace_back(std::make_unique<TunnelPeer>());
    auto handler = connect(peer, 1, {}, std::string("key-") + c.name, c.type);
    EXPECT_TRUE(handler->Active.load());
    auto registration = peer.Registration();
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->type(), Plix::REGISTER);
    EXPECT_EQ(registration->metadata().key(), std::string("key-") + c.name);
    EXPECT_EQ(registration->metadata().type(), c.type);
    EXPECT_TRUE(registration->data().empty());
  }
  EXPECT_TRUE(sink_.Lines().empty()) << ::testing::PrintToString(sink_.Lines());
}

TEST_F(PlixClientHandlerTest, NoStreamForRegistrationIsReportedAndTheTunnelStaysActive) {
  quic::ServerConfig config;
  config.MaxIncomingBidiStreams = 0;
  TunnelPeer peer(config);
  auto handler = connect(peer, 1);
  EXPECT_TRUE(handler->Active.load());
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{"获取流错误"});
}

TEST_F(PlixClientHandlerTest, ServerMessagesAreLoggedAndKeepalivesAnswered) {
  TunnelPeer peer;
  connectRegistered(peer, 1);

  auto result = Message(Plix::REGISTER_RESULT);
  result.mutable_metadata()->set_reason("注册成功：route-1");
  result.mutable_metadata()->set_success(true);
  auto registerFromServer = Message(Plix::REGISTER);
  registerFromServer.mutable_metadata()->set_key("route-1");
  struct Case {
    const char* name;
    Plix message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"REGISTER_RESULT: the reason as it is", result, "注册成功：route-1"},
      {"REGISTER_RESULT without metaData: an empty line", Message(Plix::REGISTER_RESULT), ""},
      {"DISCONNECTED without metaData: an empty reason, no channel", Message(Plix::DISCONNECTED), ""},
      {"REGISTER from the server: unknown, no type member", registerFromServer,
       R"(未知类型数据：{"metaData":{"key":"route-1"}})"},
      {"type 7", Message(static_cast<Plix::PlixMessageType>(7)), R"(未知类型数据：{"type":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink_.Lines().size();
    auto s = peer.Open();
    ASSERT_TRUE(s->Send(c.message));
    ASSERT_TRUE(sink_.WaitLines(before + 1));
    EXPECT_EQ(sink_.Lines().at(before), c.line);
    // Nothing is written back, and the stream is closed for sending when the
    // server closes its side.
    ASSERT_TRUE(s->stream().CloseWrite().ok());
    EXPECT_TRUE(s->AtEnd()) << s->LastError();
  }

  auto s = peer.Open();
  ASSERT_TRUE(s->Send(Message(Plix::KEEPALIVE)));
  auto reply = s->Next();
  ASSERT_TRUE(reply.has_value()) << s->LastError();
  // Only the type is set.
  EXPECT_EQ(reply->SerializeAsString(), Message(Plix::KEEPALIVE).SerializeAsString());
  EXPECT_EQ(sink_.Lines().back(), "服务器端返回心跳数据");
}

TEST_F(PlixClientHandlerTest, TcpChannelRelaysBothWaysAndTheLocalEndClosingTellsTheServer) {
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());

  auto s = peer.OpenChannel("c1");
  auto local = service.Wait(0);
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(s->Send(Message(Plix::DATA, "c1", "from the remote user")));
  EXPECT_EQ(ReadExactly(*local, 20, local.get()), "from the remote user");
  ASSERT_TRUE(local->Write(Bytes("from the local service")).ok());
  expectData(*s, "c1", "from the local service");

  local->Close();
  expectDisconnectedThenEnd(*s, "c1");
  EXPECT_TRUE(WaitFor([&] { return channelsOf(*handler) == 0; }));
  EXPECT_TRUE(sink_.Lines().empty()) << ::testing::PrintToString(sink_.Lines());
}

TEST_F(PlixClientHandlerTest, ALocalBurstArrivesAsWholeDataFramesInOrderBeforeTheDisconnect) {
  // 300,000 bytes take the pump several reads of many payloads each; every
  // payload is one DATA frame of its own, whole, in order.
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto s = peer.OpenChannel("c1");
  auto local = service.Wait(0);
  ASSERT_NE(local, nullptr);
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(local->Write(Bytes(data)).ok());
  local->Close();

  std::string got;
  while (got.size() < data.size()) {
    auto m = s->Next();
    ASSERT_TRUE(m.has_value()) << s->LastError() << " after " << got.size() << " bytes";
    ASSERT_EQ(m->type(), Plix::DATA);
    EXPECT_EQ(m->metadata().channelid(), "c1");
    EXPECT_EQ(m->metadata().type(), Plix::TCP);
    ASSERT_GE(m->data().size(), 1u);
    ASSERT_LE(m->data().size(), 4096u);
    got += m->data();
  }
  EXPECT_TRUE(got == data) << "the relayed bytes differ";
  expectDisconnectedThenEnd(*s, "c1");
}

// frameBytes is message as the server puts it on a stream.
std::string frameBytes(const rzv::PlixMessage& message) {
  const std::vector<std::uint8_t> frame = protol::Encode(message);
  return std::string(frame.begin(), frame.end());
}

TEST_F(PlixClientHandlerTest, QueuedDataReachesEachLocalEndWholeAndInOrderAroundOtherFrames) {
  // Hundreds of DATA frames of two channels on one stream, with a
  // keep-alive, one channel's DISCONNECTED and DATA after it in between, all
  // in one write: the reader finds many frames waiting at once.
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto s = peer.OpenChannel("c1");
  auto local1 = service.Wait(0);
  ASSERT_NE(local1, nullptr);
  auto connected = Message(Plix::CONNECTED, "c2");
  connected.mutable_metadata()->set_type(Plix::TCP);
  ASSERT_TRUE(s->Send(connected));
  auto local2 = service.Wait(1);
  ASSERT_NE(local2, nullptr);

  std::string burst;
  std::string want1;
  std::string want2;
  for (std::size_t i = 0; i < 400; ++i) {
    // Sizes from empty to a full payload and one byte over.
    std::string payload((i * 1031) % 4098, '\0');
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(i * 13 + k);
    burst += frameBytes(Message(Plix::DATA, "c1", payload));
    want1 += payload;
    if (i % 50 == 10 && i < 200) {
      const std::string two = "c2 part " + std::to_string(i);
      burst += frameBytes(Message(Plix::DATA, "c2", two));
      want2 += two;
    }
    if (i == 150) burst += frameBytes(Message(Plix::KEEPALIVE));
    if (i == 200) {
      auto disconnected = Message(Plix::DISCONNECTED, "c2");
      disconnected.mutable_metadata()->set_reason("c2 over");
      burst += frameBytes(disconnected);
    }
    if (i == 210) burst += frameBytes(Message(Plix::DATA, "c2", "after its end: dropped"));
  }
  ASSERT_TRUE(s->SendRaw(burst));

  const std::string got1 = ReadExactly(*local1, want1.size(), local1.get());
  EXPECT_EQ(got1.size(), want1.size());
  EXPECT_TRUE(got1 == want1) << "channel c1's bytes differ";
  EXPECT_EQ(ReadExactly(*local2, want2.size(), local2.get()), want2);
  EXPECT_TRUE(EndsWithin(*local2));
  EXPECT_EQ(sink_.Lines(), (std::vector<std::string>{"服务器端返回心跳数据", "c2 over"}));
  EXPECT_EQ(channelsOf(*handler), 1u);
}

TEST_F(PlixClientHandlerTest, QueuedDatagramsGoOutOneEach) {
  UdpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto s = peer.OpenChannel("u1", Plix::UDP);
  std::string burst;
  for (std::size_t size : {1u, 1500u, 4096u, 7u, 300u}) {
    auto data = Message(Plix::DATA, "u1", std::string(size, static_cast<char>('a' + size % 26)));
    data.mutable_metadata()->set_type(Plix::UDP);
    burst += frameBytes(data);
  }
  ASSERT_TRUE(s->SendRaw(burst));
  for (std::size_t size : {1u, 1500u, 4096u, 7u, 300u}) {
    platform::SocketAddress from;
    auto got = service.Receive(from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::string(size, static_cast<char>('a' + size % 26)));
  }
  EXPECT_TRUE(sink_.Lines().empty()) << ::testing::PrintToString(sink_.Lines());
}

// FailingLocal is a local end whose writes of the payloads named fail; it
// can close its channel at its first failure, as a local end that went
// away meanwhile would have been.
class FailingLocal final : public Connection {
 public:
  FailingLocal(std::vector<std::string> failing, std::shared_ptr<ClientChannel> closeOnFailure)
      : failing_(std::move(failing)), closeOnFailure_(std::move(closeOnFailure)) {}
  Status Write(std::span<const std::uint8_t> buf) override {
    std::string payload(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (std::find(failing_.begin(), failing_.end(), payload) == failing_.end()) {
      written.push_back(std::move(payload));
      return Status::Ok();
    }
    if (closeOnFailure_) std::exchange(closeOnFailure_, nullptr)->End(ClientChannel::Tell::Nobody);
    return Error{"no room for " + payload};
  }
  void Close() override {}
  std::vector<std::string> written;

 private:
  const std::vector<std::string> failing_;
  std::shared_ptr<ClientChannel> closeOnFailure_;
};

TEST(PlixClientHandlerRun, ARunOfDataWritesAndReportsAsItsFramesOneByOne) {
  // A run relayed at once must leave the local end, and the log, exactly as
  // the same frames relayed one at a time do: the failing frame reported
  // once, every later frame still tried (and reported) on its own.
  struct Case {
    const char* name;
    std::size_t frames;
    std::vector<std::size_t> failing;
    bool closes;
  };
  const Case cases[] = {
      {"no failure", 5, {}, false},
      {"first fails", 5, {0}, false},
      {"middle fails", 5, {2}, false},
      {"last fails", 5, {4}, false},
      {"two fail", 5, {1, 3}, false},
      {"every one fails", 5, {0, 1, 2, 3, 4}, false},
      {"the failure closes the channel", 5, {1, 3}, true},
      {"more frames than one gathered write", 150, {70, 149}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < c.frames; ++i)
      payloads.push_back(i == 1 ? std::string() : "frame " + std::to_string(i));
    std::vector<std::string> failing;
    for (std::size_t i : c.failing) failing.push_back(payloads[i]);

    std::vector<protol::DataView> run;
    for (const std::string& p : payloads) {
      run.push_back({"c1", Plix::TCP, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}});
    }
    // relay gives the run to a fresh tunnel's channel c1, as a run or frame
    // by frame; what its local end took and what was logged come back.
    auto relay = [&](bool asRun) {
      testing::SinkRecorder sink;
      platform::ThreadSet threads;
      auto handler =
          std::make_shared<PlixClientHandler>("k", Plix::TCP, "127.0.0.1", 1, sink.Sink(), nullptr, nullptr, threads);
      const std::string key = ChannelKey(handler->TunnelId(), "c1");
      auto record = std::make_shared<ClientChannel>(key, "c1", nullptr, nullptr, nullptr, sink.Sink());
      auto local = std::make_shared<FailingLocal>(failing, c.closes ? record : nullptr);
      EXPECT_TRUE(record->AttachLocal(local));
      ChannelTable().Swap(key, record);
      if (asRun) {
        handler->ChannelReadDataRun(nullptr, run);
      } else {
        for (const auto& view : run) handler->ChannelReadData(nullptr, view);
      }
      ChannelTable().CompareAndDelete(key, record);
      return std::make_pair(local->written, sink.Lines());
    };
    const auto oneByOne = relay(false);
    const auto asRun = relay(true);
    EXPECT_EQ(asRun.first, oneByOne.first);
    EXPECT_EQ(asRun.second, oneByOne.second);
    EXPECT_EQ(asRun.second.size(), c.closes ? 1u : c.failing.size());
  }
}

TEST_F(PlixClientHandlerTest, ServerDisconnectedLogsClosesTheLocalEndAndAnswersOnce) {
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto s = peer.OpenChannel("c1");
  auto local = service.Wait(0);
  ASSERT_NE(local, nullptr);

  auto disconnected = Message(Plix::DISCONNECTED, "c1");
  disconnected.mutable_metadata()->set_reason("远端用户已断开");
  ASSERT_TRUE(s->Send(disconnected));
  EXPECT_TRUE(hasLine("远端用户已断开"));
  EXPECT_TRUE(EndsWithin(*local));
  // The local end's own close, which follows, finds the channel gone.
  expectDisconnectedThenEnd(*s, "c1");
  EXPECT_EQ(channelsOf(*handler), 0u);
}

TEST_F(PlixClientHandlerTest, TwoClosesAtOnceTellTheServerOnce) {
  // The server's DISCONNECTED and the local service's close race on every
  // channel; whichever wins, the server hears of the end exactly once.
  constexpr int kChannels = 20;
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  std::vector<std::unique_ptr<PeerStream>> streams;
  std::vector<std::shared_ptr<platform::TcpSocket>> locals;
  for (int i = 0; i < kChannels; ++i) {
    streams.push_back(peer.OpenChannel("c" + std::to_string(i)));
    locals.push_back(service.Wait(i));
    ASSERT_NE(locals.back(), nullptr);
  }
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_TRUE(streams[i]->Send(Message(Plix::DISCONNECTED, "c" + std::to_string(i))));
    locals[i]->Close();
  }
  for (int i = 0; i < kChannels; ++i) {
    SCOPED_TRACE(i);
    expectDisconnectedThenEnd(*streams[i], "c" + std::to_string(i));
  }
}

TEST_F(PlixClientHandlerTest, ChannelsWithoutALocalEndDropTheirDataSilently) {
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());

  // TCP_UDP asks for no local end.
  auto s = peer.OpenChannel("both", Plix::TCP_UDP);
  ASSERT_TRUE(s->Send(Message(Plix::DATA, "both", "dropped")));
  // DATA for an id nobody announced.
  ASSERT_TRUE(s->Send(Message(Plix::DATA, "nobody", "dropped")));
  ASSERT_TRUE(s->Send(Message(Plix::KEEPALIVE)));
  ASSERT_TRUE(s->Next().has_value());  // the reply: everything before it is handled
  EXPECT_EQ(service.Count(), 0u);
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{"服务器端返回心跳数据"});

  // The channel is there all the same, and closes like any other.
  EXPECT_EQ(channelsOf(*handler), 1u);
  ASSERT_TRUE(s->Send(Message(Plix::DISCONNECTED, "both")));
  expectDisconnectedThenEnd(*s, "both");
}

TEST_F(PlixClientHandlerTest, RefusedLocalDialIsReportedAndTheChannelWaitsForTheServer) {
  auto closed = platform::TcpListener::Listen();
  ASSERT_TRUE(closed.ok());
  const std::int64_t port = closed.value()->Port();
  closed.value().reset();

  TunnelPeer peer;
  auto handler = connectRegistered(peer, port);
  auto s = peer.OpenChannel("c1");
  ASSERT_TRUE(s->Send(Message(Plix::DATA, "c1", "dropped")));
  ASSERT_TRUE(s->Send(Message(Plix::DISCONNECTED, "c1")));
  expectDisconnectedThenEnd(*s, "c1");
  const auto lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("不能能连到内网服务器：127.0.0.1:" + std::to_string(port) + " 原因："));
  EXPECT_TRUE(lines[0].ends_with(" 提示：请检查本地服务是否正常打开"));
  EXPECT_EQ(lines[1], "");  // the DISCONNECTED's empty reason
}

TEST_F(PlixClientHandlerTest, StreamEndClosesItsChannelsAtOnceWithoutTellingTheServer) {
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto s = peer.OpenChannel("c1");
  auto local = service.Wait(0);
  auto other = peer.OpenChannel("c2");
  auto otherLocal = service.Wait(1);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(otherLocal, nullptr);

  // The server ends the stream while the local service says nothing.
  ASSERT_TRUE(s->stream().CloseWrite().ok());
  EXPECT_TRUE(EndsWithin(*local));
  EXPECT_TRUE(s->AtEnd()) << "no DISCONNECTED, just the end: " << s->LastError();
  EXPECT_TRUE(WaitFor([&] { return channelsOf(*handler) == 1; }));

  // The other channel goes on.
  ASSERT_TRUE(otherLocal->Write(Bytes("still here")).ok());
  expectData(*other, "c2", "still here");
}

TEST_F(PlixClientHandlerTest, ConnectionEndClosesEveryChannelOfTheTunnel) {
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto a = peer.OpenChannel("c1");
  auto b = peer.OpenChannel("c2", Plix::TCP_UDP);
  auto local = service.Wait(0);
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(WaitFor([&] { return channelsOf(*handler) == 2; }));

  peer.conn()->Close(0, "服务器关闭");
  EXPECT_TRUE(EndsWithin(*local));
  EXPECT_TRUE(WaitFor([&] { return !handler->Active.load(); }));
  EXPECT_TRUE(WaitFor([&] { return channelsOf(*handler) == 0; }));
  EXPECT_TRUE(hasLine("Application error 0x0 (remote): 服务器关闭"));
}

TEST_F(PlixClientHandlerTest, SameChannelIdOnTwoTunnelsStaysTwoChannels) {
  TcpService service;
  TunnelPeer peerA;
  TunnelPeer peerB;
  auto a = connectRegistered(peerA, service.Port());
  auto b = connectRegistered(peerB, service.Port());
  auto sa = peerA.OpenChannel("c1");
  auto localA = service.Wait(0);
  auto sb = peerB.OpenChannel("c1");
  auto localB = service.Wait(1);
  ASSERT_NE(localA, nullptr);
  ASSERT_NE(localB, nullptr);

  ASSERT_TRUE(sa->Send(Message(Plix::DATA, "c1", "for A")));
  ASSERT_TRUE(sb->Send(Message(Plix::DATA, "c1", "for B")));
  EXPECT_EQ(ReadExactly(*localA, 5, localA.get()), "for A");
  EXPECT_EQ(ReadExactly(*localB, 5, localB.get()), "for B");

  // A's DISCONNECTED ends A's channel only.
  ASSERT_TRUE(sa->Send(Message(Plix::DISCONNECTED, "c1")));
  expectDisconnectedThenEnd(*sa, "c1");
  EXPECT_TRUE(EndsWithin(*localA));
  ASSERT_TRUE(localB->Write(Bytes("B lives")).ok());
  expectData(*sb, "c1", "B lives");
}

TEST_F(PlixClientHandlerTest, CloseAllClosesOnlyThisTunnelsChannels) {
  TcpService service;
  TunnelPeer peerA;
  TunnelPeer peerB;
  auto a = connectRegistered(peerA, service.Port());
  auto b = connectRegistered(peerB, service.Port());
  auto sa = peerA.OpenChannel("c1");
  auto localA = service.Wait(0);
  auto sb = peerB.OpenChannel("c1");
  auto localB = service.Wait(1);
  ASSERT_NE(localA, nullptr);
  ASSERT_NE(localB, nullptr);

  a->CloseAll();
  EXPECT_TRUE(EndsWithin(*localA));
  EXPECT_TRUE(sa->AtEnd()) << "closed without DISCONNECTED: " << sa->LastError();
  EXPECT_EQ(channelsOf(*a), 0u);
  EXPECT_EQ(channelsOf(*b), 1u);
  ASSERT_TRUE(sb->Send(Message(Plix::DATA, "c1", "B")));
  EXPECT_EQ(ReadExactly(*localB, 1, localB.get()), "B");
}

TEST_F(PlixClientHandlerTest, ReusedIdReplacesTheOldChannelAndClosesItsLocalEnd) {
  TcpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto first = peer.OpenChannel("c1");
  auto oldLocal = service.Wait(0);
  auto second = peer.OpenChannel("c1");
  auto newLocal = service.Wait(1);
  ASSERT_NE(oldLocal, nullptr);
  ASSERT_NE(newLocal, nullptr);

  // The old local end goes at once, and its going does not end the new one.
  EXPECT_TRUE(EndsWithin(*oldLocal));
  EXPECT_TRUE(first->AtEnd()) << first->LastError();
  ASSERT_TRUE(second->Send(Message(Plix::DATA, "c1", "new")));
  EXPECT_EQ(ReadExactly(*newLocal, 3, newLocal.get()), "new");
  EXPECT_EQ(channelsOf(*handler), 1u);
}

TEST_F(PlixClientHandlerTest, UdpChannelCarriesDatagramsWhole) {
  UdpService service;
  TunnelPeer peer;
  auto handler = connectRegistered(peer, service.Port());
  auto s = peer.OpenChannel("u1", Plix::UDP);
  for (std::size_t size : {1u, 1500u, 4096u}) {
    SCOPED_TRACE(size);
    const std::string in(size, 'i');
    ASSERT_TRUE(s->Send(Message(Plix::DATA, "u1", in)));
    platform::SocketAddress from;
    auto got = service.Receive(from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, in);

    const std::string out(size, 'o');
    ASSERT_TRUE(service.socket().SendTo(Bytes(out), from).ok());
    expectData(*s, "u1", out, Plix::UDP);
  }
  EXPECT_TRUE(sink_.Lines().empty()) << ::testing::PrintToString(sink_.Lines());
}

TEST_F(PlixClientHandlerTest, OutLimitSendsAFrameInPiecesOfCapacityAtTheRate) {
  FakeClock& clock = fakeClock_;
  TcpService service;
  TunnelPeer peer;
  auto handler =
      connectRegistered(peer, service.Port(), {nullptr, std::make_shared<util::TokenBucket>(1000, 1000, clock)});
  auto s = peer.OpenChannel("c1");
  auto local = service.Wait(0);
  ASSERT_NE(local, nullptr);

  const std::string payload(4096, 'x');
  ASSERT_TRUE(local->Write(Bytes(payload)).ok());
  expectData(*s, "c1", payload);
  // The frame is 4115 bytes: 1000 pass at once from the full bucket, the
  // rest in pieces of at most 1000, each when the rate has paid for it.
  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 4u);
  EXPECT_DOUBLE_EQ(sleeps[0], 1.0);
  EXPECT_DOUBLE_EQ(sleeps[1], 2.0);
  EXPECT_DOUBLE_EQ(sleeps[2], 3.0);
  EXPECT_NEAR(sleeps[3], 3.115, 1e-6);
}

TEST_F(PlixClientHandlerTest, InLimitSplitsDatagramsAtTheCapacity) {
  FakeClock& clock = fakeClock_;
  UdpService service;
  TunnelPeer peer;
  auto handler =
      connectRegistered(peer, service.Port(), {std::make_shared<util::TokenBucket>(1000, 1000, clock), nullptr});
  auto s = peer.OpenChannel("u1", Plix::UDP);
  ASSERT_TRUE(s->Send(Message(Plix::DATA, "u1", std::string(1500, 'd'))));
  platform::SocketAddress from;
  auto first = service.Receive(from);
  auto second = service.Receive(from);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 1000u);
  EXPECT_EQ(second->size(), 500u);
  EXPECT_EQ(clock.Sleeps(), std::vector<double>{0.5});
}

TEST_F(PlixClientHandlerTest, AFramePacedByTheBucketIsNotCutByAnotherWriter) {
  // The local service's data goes out in pieces with bucket waits between
  // them; a KEEPALIVE arriving on the same stream meanwhile must be answered
  // after the frame, not inside it.
  TcpService service;
  TunnelPeer peer;
  const std::string payload(2500, 'p');
  auto [handler, s, local] = pacedFrame(peer, service, payload);
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(s->Send(Message(Plix::KEEPALIVE)));
  ASSERT_TRUE(hasLine("服务器端返回心跳数据"));
  ASSERT_NO_FATAL_FAILURE(finishPacedFrame());

  expectData(*s, "c1", payload);
  auto reply = s->Next();
  ASSERT_TRUE(reply.has_value()) << s->LastError();
  EXPECT_EQ(reply->type(), Plix::KEEPALIVE);
}

// A server that keeps announcing channels on one stream, reusing an id or
// closing each, must not make the tunnel hold a record per announcement.
TEST_F(PlixClientHandlerTest, RepeatedAnnouncementsOnOneStreamKeepOnlyLiveRecords) {
  TunnelPeer peer;
  auto handler = connectRegistered(peer, 1);  // TCP_UDP channels dial nothing
  auto s = peer.OpenChannel("c0");
  for (int i = 0; i < 200; ++i) {
    auto connected = Message(Plix::CONNECTED, i % 2 == 0 ? "same" : "c" + std::to_string(i));
    connected.mutable_metadata()->set_type(Plix::TCP_UDP);
    ASSERT_TRUE(s->Send(connected));
    if (i % 2 == 1) {
      ASSERT_TRUE(s->Send(Message(Plix::DISCONNECTED, "c" + std::to_string(i))));
    }
  }
  ASSERT_TRUE(s->Send(Message(Plix::KEEPALIVE)));  // handled after all of the above
  ASSERT_TRUE(hasLine("服务器端返回心跳数据"));
  EXPECT_EQ(channelsOf(*handler), 2u);  // c0 (its dial refused) and "same"
  // Those two, and at most the last closed one, which the next filing drops.
  EXPECT_LE(handler->FiledChannels(), 3u);
}

// The server's DISCONNECTED for a channel whose frame is being paced by a
// bucket that never refills (a route limited far below the frame's size):
// the close ends the bucket wait at once, the frame in progress is finished
// so that the stream stays readable, and the answer is DISCONNECTED with
// the end of the stream, not a reset.
TEST_F(PlixClientHandlerTest, ServerDisconnectedEndsAPacedWriteAndIsAnsweredInKind) {
  TcpService service;
  TunnelPeer peer;
  const std::string payload(2500, 'p');
  auto [handler, s, local] = pacedFrame(peer, service, payload);
  ASSERT_NE(local, nullptr);

  ASSERT_TRUE(s->Send(Message(Plix::DISCONNECTED, "c1")));
  EXPECT_TRUE(EndsWithin(*local));
  expectData(*s, "c1", payload);
  expectDisconnectedThenEnd(*s, "c1");
  EXPECT_EQ(manualClock_.Sleeping(), 0) << "the clock never moved: the close ended the wait";
  EXPECT_EQ(channelsOf(*handler), 0u);
}

// A datagram's paced write that the channel's close cuts short is the
// close's doing, not a failure to send: the user is told nothing (the
// failure line is for writes the tunnel refuses). The frame in progress is
// finished, then comes the DISCONNECTED answer.
TEST_F(PlixClientHandlerTest, AUdpWriteCutShortByTheCloseIsNotReported) {
  UdpService service;
  TunnelPeer peer;
  auto handler =
      connectRegistered(peer, service.Port(), {nullptr, std::make_shared<util::TokenBucket>(1000, 1000, manualClock_)});
  auto s = peer.OpenChannel("u1", Plix::UDP);
  ASSERT_TRUE(s->Send(Message(Plix::DATA, "u1", "hello")));
  platform::SocketAddress from;
  ASSERT_TRUE(service.Receive(from).has_value());
  const std::string payload(2500, 'p');
  ASSERT_TRUE(service.socket().SendTo(Bytes(payload), from).ok());
  // The first 1000 bytes are out; the pump waits on the bucket.
  ASSERT_TRUE(WaitFor([&] { return manualClock_.Sleeping() == 1; }));

  ASSERT_TRUE(s->Send(Message(Plix::DISCONNECTED, "u1")));
  expectData(*s, "u1", payload, Plix::UDP);
  expectDisconnectedThenEnd(*s, "u1");
  // Every thread of the tunnel has finished, the local pump's report of
  // its write included.
  for (auto& c : conns_) c->Close(0, "test over");
  ASSERT_TRUE(WaitFor([&] { return !handler->Active.load(); }));
  threads_.JoinAll();
  EXPECT_EQ(linesStartingWith("UDP内网发送远端错误："), 0u) << ::testing::PrintToString(sink_.Lines());
}

// A KEEPALIVE answer goes out right after the frame in progress, ahead of a
// DATA frame of another channel that was already waiting for the stream.
TEST_F(PlixClientHandlerTest, KeepaliveAnswerGoesAheadOfWaitingData) {
  ManualClock& clock = manualClock_;
  TcpService service;
  TunnelPeer peer;
  const std::string payload(2500, 'p');
  auto [handler, s, local] = pacedFrame(peer, service, payload);
  ASSERT_NE(local, nullptr);

  // Channel c2, announced on the same stream, has data for it.
  ASSERT_TRUE(s->Send(Message(Plix::CONNECTED, "c2")));
  auto local2 = service.Wait(1);
  ASSERT_NE(local2, nullptr);
  ASSERT_TRUE(local2->Write(Bytes("second")).ok());
  auto c2 = ChannelTable().Load(ChannelKey(handler->TunnelId(), "c2"));
  ASSERT_TRUE(c2 && *c2);
  const auto& lock = (*c2)->Writer();
  ASSERT_TRUE(WaitFor([&] { return lock->Waiting() == 1; }));
  ASSERT_TRUE(s->Send(Message(Plix::KEEPALIVE)));
  ASSERT_TRUE(WaitFor([&] { return lock->Waiting() == 2; }));

  ASSERT_NO_FATAL_FAILURE(finishPacedFrame());
  expectData(*s, "c1", payload);
  auto reply = s->Next();
  ASSERT_TRUE(reply.has_value()) << s->LastError();
  EXPECT_EQ(reply->type(), Plix::KEEPALIVE);
  clock.Advance(1s);
  expectData(*s, "c2", "second");
}

}  // namespace
}  // namespace raziviz::net::handler
