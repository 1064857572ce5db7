#include "net/connect/QuicConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Protol/Protol.h"
#include "platform/Environment.h"
#include "platform/ThreadSet.h"
#include "platform/UdpSocket.h"
#include "quic/Ecn.h"
#include "quic/TestServer.h"
#include "quic/Versions.h"
#include "support/WaitFor.h"

namespace raziviz::net::connect {
namespace {

using namespace std::chrono_literals;
using quic::testing::TestServer;
using quic::testing::TrustingClient;
using raziviz::testing::WaitFor;

// Recorder keeps what the connector did: handler calls as text events and
// the lines sent to the message sink.
class Recorder : public QuicHandler {
 public:
  // Two events bracket the hook, so a test can tell whether anything was read while the handler
  // was still running. The connection is stored before the hook runs because the hook may use it,
  // as the first test does to read packet counts.
  void ChannelActive(const std::shared_ptr<quic::Connection>& connection) override {
    add("active");
    activeThread = std::this_thread::get_id();
    activeConnection = connection;
    if (duringActive) duringActive();
    add("active returns");
  }
  // A null stream is recorded as "inactive none" and marks the end of the connection itself;
  // otherwise the event names the stream that ended. Closing a connection with two open streams
  // therefore gives three distinct events.
  void ChannelInactive(const std::shared_ptr<quic::Stream>& stream) override {
    add(stream ? "inactive " + std::to_string(stream->Id()) : std::string("inactive none"));
  }
  // The hook runs before the event is added, so a hook that blocks also delays its own "read"
  // event. The event holds stream id, channel id and payload size: 5 bytes for channel a on stream
  // 1 become "read 1 a 5".
  void ChannelRead(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message) override {
    if (onRead) onRead(stream, message);
    add("read " + std::to_string(stream->Id()) + " " + message.metadata().channelid() + " " +
        std::to_string(message.data().size()));
  }

  // The returned callable captures this without owning it, so the Recorder must outlive the last
  // line sent through it.
  CallMsg Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  // Returns a copy taken under the lock, so a test can index and compare it while other threads go
  // on adding events.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Matches the whole event text, not a prefix. It takes the lock through Events, so it must not
  // be called with mu_ held.
  bool Saw(const std::string& event) const {
    auto e = Events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }

  // Runs inside ChannelActive and so holds up the return of the dial. It has to be set before
  // dialling; when empty it is skipped.
  std::function<void()> duringActive;
  // Called without the lock, on whichever thread delivers the message, so set it before dialling
  // and guard any state it shares with the test.
  std::function<void(const std::shared_ptr<quic::Stream>&, const rzv::PlixMessage&)> onRead;
  // Written without the lock; the test reads this and activeConnection only after the dial has
  // returned.
  std::thread::id activeThread;
  std::shared_ptr<quic::Connection> activeConnection;

 private:
  // The lock covers only the push and is not held while a hook runs, so one blocked handler call
  // cannot stop other threads from recording.
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> lines_;
};

// The payload is filler: the recorder notes its size and channel, not its content.
rzv::PlixMessage dataMessage(const std::string& channel, std::size_t size) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::DATA);
  m.mutable_metadata()->set_channelid(channel);
  m.set_data(std::string(size, 'd'));
  return m;
}

// The encoded frame is longer than size because it also carries the metadata and framing, so byte
// counts on the wire are compared with frame(...).size().
std::vector<std::uint8_t> frame(const std::string& channel, std::size_t size) {
  return protol::Encode(dataMessage(channel, size));
}

// Fixture: a test server, a connector trusting it, and a recorder. The
// server's side of the tunnel is peer.
class QuicConnectionTest : public ::testing::Test {
 protected:
  // An inherited SSL_CERT_FILE could change which certificates count as trusted, and with that the
  // result of the untrusted certificate case.
  void SetUp() override { platform::UnsetEnvironment("SSL_CERT_FILE"); }

  // The connections' threads end once the connections are closed.
  void TearDown() override {
    // Many tests have closed their connection already, so this is often a second Close on the same
    // object. It must come before JoinAll, which would otherwise wait for threads that are still
    // serving an open connection.
    for (auto& c : dialled) c->Close(0, "test over");
    threads.JoinAll();
  }

  // keep files a dialled connection for TearDown to close.
  void keep(const std::shared_ptr<quic::Connection>& conn) {
    // Null is ignored so that the result of a failed dial can be passed straight in. Call it
    // before the first ASSERT on the connection: a failing ASSERT leaves the test at once, and
    // TearDown could not close what was never filed.
    if (conn) dialled.push_back(conn);
  }

  std::shared_ptr<quic::Connection> dial(const quic::ClientConfig& config = TrustingClient()) {
    auto conn =
        NewQuicConnection(config)->ConnectPlix("127.0.0.1", server->Port(), recorder, recorder->Sink(), threads);
    keep(conn);
    if (conn) peer = server->Accept();
    return conn;
  }

  // openStream opens a server stream and writes bytes on it.
  std::shared_ptr<quic::Stream> openStream(std::span<const std::uint8_t> bytes) {
    // The bytes are written at once because a QUIC peer learns of a new stream only when a frame
    // for it arrives. A failed open returns null, which callers check with ASSERT.
    auto s = peer->OpenStream();
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    EXPECT_TRUE(s.value()->Write(bytes).ok());
    return s.value();
  }

  // Members are destroyed in reverse order, so the server goes after peer and the dialled
  // connections.
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Null until a dial succeeds or a test sets it; openStream uses it without a check.
  std::shared_ptr<quic::Connection> peer;
  std::vector<std::shared_ptr<quic::Connection>> dialled;
  // threads runs the connections' accept and reader threads.
  platform::ThreadSet threads;
};

TEST_F(QuicConnectionTest, DialCallsChannelActiveOnceBeforeAnyStreamIsRead) {
  // While ChannelActive runs, the server has already sent a frame on a new
  // stream: it must still not be read before ChannelActive returns.
  std::shared_ptr<quic::Stream> early;
  // The hook accepts the connection itself because dial() would do so only after ConnectPlix has
  // returned, which is too late for this test. An ASSERT in here leaves just the lambda, not the
  // test.
  recorder->duringActive = [&] {
    auto accepted = server->Accept();
    ASSERT_TRUE(accepted);
    peer = accepted;
    // The frame reaches the client before ChannelActive returns, so a
    // reader started too early would find it.
    std::uint64_t before = recorder->activeConnection->Stats().PacketsReceived;
    early = openStream(frame("c1", 10));
    WaitFor([&] { return recorder->activeConnection->Stats().PacketsReceived > before; });
  };
  auto conn = NewQuicConnection(TrustingClient())
                  ->ConnectPlix("127.0.0.1", server->Port(), recorder, recorder->Sink(), threads);
  keep(conn);
  ASSERT_TRUE(conn);
  EXPECT_EQ(recorder->activeConnection, conn);
  // The handler is called synchronously on the dialling thread, not on a connection thread.
  EXPECT_EQ(recorder->activeThread, std::this_thread::get_id());
  ASSERT_TRUE(WaitFor([&] { return recorder->Events().size() >= 3; }));
  std::vector<std::string> events = recorder->Events();
  EXPECT_EQ(events[0], "active");
  EXPECT_EQ(events[1], "active returns");
  // rfind with position 0 looks only at the start of the string, so it serves as a starts-with
  // test. The rest of the event, with the stream id, is shown on failure.
  EXPECT_EQ(events[2].rfind("read ", 0), 0u) << events[2];
  // The comparison is with the whole string, so "active returns" is not counted.
  EXPECT_EQ(std::count(events.begin(), events.end(), "active"), 1);
  EXPECT_TRUE(recorder->Lines().empty());
  conn->Close(0, "正常关闭");
}

TEST_F(QuicConnectionTest, FailedDialsReportOneLineAndCallNoHandler) {
  // The switch is process-wide and is never cleared: another test in this
  // process may have set it first.
  const bool ecnWasDisabled = quic::EcnDisabled();
  // A UDP port on loopback that receives and never answers.
  auto silent = platform::UdpSocket::Listen("127.0.0.1", "0");
  ASSERT_TRUE(silent.ok()) << silent.error().text;
  const std::int64_t silentPort = (*silent)->LocalPort();

  quic::ServerConfig otherAlpn;
  otherAlpn.Alpn = {"OTHER"};
  TestServer alpnServer(otherAlpn);
  TestServer plainServer;
  quic::ClientConfig quick = TrustingClient();
  quick.HandshakeSilence = 300ms;

  struct Case {
    const char* name;
    std::string host;
    std::int64_t port;
    quic::ClientConfig config;
    std::string reason;  // a prefix of the reason
  } cases[] = {
      {"server without PLIX_PRO", "127.0.0.1", alpnServer.Port(), TrustingClient(),
       "transport error 0x178 (remote): TLS alert: No supported application protocol"},
      {"untrusted certificate", "127.0.0.1", plainServer.Port(), quic::ClientConfig{},
       "TLS handshake failed: certificate verification failed: The certificate is NOT trusted."},
      {"nobody answers", "127.0.0.1", silentPort, quick, "timeout: no recent network activity"},
      {"bare IPv6 address", "::1", 443, TrustingClient(), "address ::1:443: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    auto conn = NewQuicConnection(c.config)->ConnectPlix(c.host, c.port, rec, rec->Sink(), threads);
    keep(conn);
    EXPECT_EQ(conn, nullptr);
    EXPECT_TRUE(rec->Events().empty());
    std::vector<std::string> lines = rec->Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string prefix = "不能能连到映射服务器：" + c.host + ":" + std::to_string(c.port) + " 原因：";
    EXPECT_EQ(lines[0].rfind(prefix + c.reason, 0), 0u) << lines[0];
  }
  EXPECT_EQ(quic::EcnDisabled(), ecnWasDisabled) << "only an invalid-argument failure switches ECN off";
}

TEST_F(QuicConnectionTest, InvalidArgumentSwitchesEcnOffForLaterDials) {
  // The kernel refuses datagrams to port 0 with EINVAL.
  auto rec = std::make_shared<Recorder>();
  auto conn = NewQuicConnection(TrustingClient())->ConnectPlix("127.0.0.1", 0, rec, rec->Sink(), threads);
  keep(conn);
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(rec->Events().empty());
  EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"不能能连到映射服务器：127.0.0.1:0 原因：sendmsg: invalid argument",
                                                    "启用ECN禁用-兼容模式"}));
  EXPECT_TRUE(quic::EcnDisabled());
  // The next dial sends no ECN marks.
  auto later = dial();
  ASSERT_TRUE(later);
  auto s = later->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.value()->Write(frame("c", 100000)).ok());
  ASSERT_TRUE(s.value()->CloseWrite().ok());
  auto in = peer->AcceptStream();
  ASSERT_TRUE(in);
  EXPECT_EQ(quic::testing::ReadAll(*in.value()).size(), frame("c", 100000).size());
  quic::ConnectionStats st = peer->Stats();
  EXPECT_GT(st.PacketsReceived, 10u);
  EXPECT_EQ(st.ReceivedByEcn[1] + st.ReceivedByEcn[2] + st.ReceivedByEcn[3], 0u);
}

TEST_F(QuicConnectionTest, VersionNegotiation) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> versions;
    std::uint32_t negotiated;  // 0: the dial fails
    const char* reason;
  } cases[] = {
      {"server speaks only v2", {quic::kVersion2}, quic::kVersion2, ""},
      {"no common version",
       {0x1a2a3a4a},
       0,
       "no compatible QUIC version found (we support [v1 v2], server offered [0x1a2a3a4a])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quic::ServerConfig sc;
    sc.Versions = c.versions;
    TestServer vserver(sc);
    auto rec = std::make_shared<Recorder>();
    auto conn =
        NewQuicConnection(TrustingClient())->ConnectPlix("127.0.0.1", vserver.Port(), rec, rec->Sink(), threads);
    keep(conn);
    if (c.negotiated != 0) {
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->Version(), c.negotiated);
      EXPECT_TRUE(rec->Lines().empty());
      conn->Close(0, "正常关闭");
    } else {
      EXPECT_EQ(conn, nullptr);
      EXPECT_EQ(rec->Lines(), (std::vector<std::string>{"不能能连到映射服务器：127.0.0.1:" +
                                                        std::to_string(vserver.Port()) + " 原因：" + c.reason}));
      EXPECT_TRUE(rec->Events().empty());
    }
  }
}

TEST_F(QuicConnectionTest, ThreeFramesInOnePacketArriveInOrderThenTheStreamEnds) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  std::vector<std::uint8_t> three;
  for (const char* ch : {"a", "b", "c"}) {
    auto f = frame(ch, 5);
    three.insert(three.end(), f.begin(), f.end());
  }
  auto s = openStream(three);  // one write, far below a packet
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->CloseWrite().ok());
  std::string id = std::to_string(s->Id());
  ASSERT_TRUE(WaitFor([&] { return recorder->Saw("inactive " + id); }));
  EXPECT_EQ(recorder->Events(),
            (std::vector<std::string>{"active", "active returns", "read " + id + " a 5", "read " + id + " b 5",
                                      "read " + id + " c 5", "inactive " + id}));
  conn->Close(0, "正常关闭");
}

TEST_F(QuicConnectionTest, SplitAndOversizedFramesArriveWhole) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto small = frame("split", 20);
  auto big = frame("big", 100000);  // many packets, far beyond the 4096-byte reader
  // Let the first bytes arrive on their own before the rest follows.
  std::uint64_t before = conn->Stats().PacketsReceived;
  auto s = openStream(std::span(small).first(3));
  ASSERT_TRUE(s);
  WaitFor([&] { return conn->Stats().PacketsReceived > before; });
  ASSERT_TRUE(s->Write(std::span(small).subspan(3)).ok());
  ASSERT_TRUE(s->Write(big).ok());
  ASSERT_TRUE(s->Write(frame("after", 1)).ok());
  ASSERT_TRUE(s->CloseWrite().ok());
  std::string id = std::to_string(s->Id());
  ASSERT_TRUE(WaitFor([&] { return recorder->Saw("inactive " + id); }));
  EXPECT_EQ(recorder->Events(),
            (std::vector<std::string>{"active", "active returns", "read " + id + " split 20",
                                      "read " + id + " big 100000", "read " + id + " after 1", "inactive " + id}));
  conn->Close(0, "正常关闭");
}

TEST_F(QuicConnectionTest, ABlockedHandlerCallHoldsUpOnlyItsOwnStream) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Messages for other channels return at once; the one for "blocked" holds its reader until
  // release is set.
  recorder->onRead = [&](const std::shared_ptr<quic::Stream>&, const rzv::PlixMessage& m) {
    if (m.metadata().channelid() != "blocked") return;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto stuck = openStream(frame("blocked", 1));
  ASSERT_TRUE(stuck);
  auto live = openStream(frame("live", 1));
  ASSERT_TRUE(live);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(live->Write(frame("live", 1000)).ok());
  std::string liveId = std::to_string(live->Id());
  // EXPECT lets the test go on to set release. Leaving here would keep the blocked handler
  // waiting, and TearDown would then wait for its thread. The stream's first frame is recorded as
  // "live 1" and so is not among the 20.
  EXPECT_TRUE(WaitFor([&] {
    auto e = recorder->Events();
    return std::count(e.begin(), e.end(), "read " + liveId + " live 1000") == 20;
  }));
  {
    // Setting the flag under the mutex keeps the waiter from missing the change between its check
    // and its sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  std::string stuckId = std::to_string(stuck->Id());
  // The event is added after the hook returns, so this wait also keeps mu, cv and release alive
  // until the handler has finished with them.
  EXPECT_TRUE(WaitFor([&] { return recorder->Saw("read " + stuckId + " blocked 1"); }));
  conn->Close(0, "正常关闭");
}

TEST_F(QuicConnectionTest, ServerCloseEndsTheConnectionAndEveryStream) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto s1 = openStream(frame("one", 1));
  auto s2 = openStream(frame("two", 1));
  ASSERT_TRUE(s1 && s2);
  std::string id1 = std::to_string(s1->Id());
  std::string id2 = std::to_string(s2->Id());
  ASSERT_TRUE(
      WaitFor([&] { return recorder->Saw("read " + id1 + " one 1") && recorder->Saw("read " + id2 + " two 1"); }));
  peer->Close(0, "r");
  ASSERT_TRUE(WaitFor([&] {
    return recorder->Saw("inactive none") && recorder->Saw("inactive " + id1) && recorder->Saw("inactive " + id2);
  }));
  auto events = recorder->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "inactive none"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "inactive " + id1), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "inactive " + id2), 1);
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"Application error 0x0 (remote): r"}));
}

TEST_F(QuicConnectionTest, ClientCloseIsReportedLocallyAndReachesTheServer) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  conn->Close(0, "正常关闭");
  ASSERT_TRUE(WaitFor([&] { return recorder->Saw("inactive none"); }));
  EXPECT_EQ(recorder->Lines(), (std::vector<std::string>{"Application error 0x0 (local): 正常关闭"}));
  auto next = peer->AcceptStream();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text, "Application error 0x0 (remote): 正常关闭");
}

TEST_F(QuicConnectionTest, AStreamWithoutTunnelFramesEndsItsReader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      // The control channel's magic: Decode leaves it in place; reading on
      // would spin.
      {"another magic", {0x00, 0x00, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x00}},
      // A payload that does not parse (a varint cut short).
      {"malformed payload", {0x00, 0x00, 0x27, 0x0f, 0x00, 0x00, 0x00, 0x02, 0x08, 0x80}},
  };
  auto conn = dial();
  ASSERT_TRUE(conn);
  // Both cases use the same connection, so the second also shows that a bad stream ended only its
  // own reader.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = openStream(c.bytes);
    ASSERT_TRUE(s);
    std::string id = std::to_string(s->Id());
    // The server has not ended the stream, so this event can only come from the reader giving up
    // on the bytes.
    ASSERT_TRUE(WaitFor([&] { return recorder->Saw("inactive " + id); }));
    for (const std::string& e : recorder->Events()) EXPECT_NE(e.rfind("read " + id, 0), 0u);
  }
  conn->Close(0, "正常关闭");
}

}  // namespace
}  // namespace raziviz::net::connect
