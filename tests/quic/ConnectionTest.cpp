#include "quic/Connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/FilePath.h"
#include "platform/UdpSocket.h"
#include "quic/SelfSignedCert.h"
#include "quic/TestServer.h"
#include "quic/Versions.h"
#include "support/ProgramUnderTest.h"
#include "support/WaitFor.h"

namespace raziviz::quic {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ReadAll;
using testing::TestServer;
using testing::TrustingClient;

// SilentPort is a UDP port on loopback that receives and never answers.
class SilentPort {
 public:
  SilentPort() {
    auto bound = platform::UdpSocket::Listen("127.0.0.1", "0");
    EXPECT_TRUE(bound.ok()) << bound.error().text;
    if (bound) socket_ = std::move(*bound);
  }
  std::int64_t Port() const { return socket_ ? socket_->LocalPort() : 0; }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
};

// kWineSourceAddress is why answers from a server on 127.0.0.2 do not
// reach a client under Wine: Wine binds a UDP socket given one address to
// all addresses of that interface and ignores the source address given with
// each datagram, so the server answers from 127.0.0.1, which the client
// (that dialled 127.0.0.2) drops.
constexpr const char* kWineSourceAddress =
    "Wine sends every datagram from the address the system picks (127.0.0.1), whatever the "
    "socket was bound to or the datagram names";

// notRunUnderWine prints and records a part left out under Wine, and why.
void notRunUnderWine(const std::string& part, const char* why) {
  std::printf("[ NOT RUN  ] %s: %s\n", part.c_str(), why);
  ::testing::Test::RecordProperty("not_run_under_wine", part + ": " + why);
}

// Each test dials with trust in the test certificate only; SSL_CERT_FILE
// from the environment must not help or hurt.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::UnsetEnvironment("SSL_CERT_FILE"); }
};

TEST_F(ConnectionTest, DialCompletesTheHandshakeWithVersion1) {
  TestServer server;
  auto c = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c.value()->Version(), kVersion1);
  EXPECT_FALSE(c.value()->CloseInfo().Ended());
  auto s = server.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version(), kVersion1);
}

// Bulk data leaves in packets as large as the path carries (1444 bytes of
// UDP payload here, the largest size the QUIC layer probes for), not in the
// 1200 bytes every path must carry: the path's size is found by probes,
// which the library writes only where a packet's buffer has room for them.
TEST_F(ConnectionTest, BulkPacketsGrowPastTheMinimumSize) {
  constexpr std::size_t kBytes = 2 * 1024 * 1024;
  TestServer server;
  auto c = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  ASSERT_TRUE(c) << c.error().text;
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  auto received = std::async(std::launch::async, [&peer] {
    auto in = peer->AcceptStream();
    return in ? ReadAll(*in.value(), 64 * 1024).size() : 0;
  });
  auto s = c.value()->OpenStream();
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(s.value()->Write(Bytes(std::string(kBytes, 'm'))).ok());
  ASSERT_TRUE(s.value()->CloseWrite().ok());
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(received.get(), kBytes);
  ConnectionStats st = c.value()->Stats();
  ASSERT_GT(st.PacketsSent, 0u);
  EXPECT_GT(st.BytesSent / st.PacketsSent, 1300u) << st.BytesSent << " bytes in " << st.PacketsSent << " packets";
}

TEST_F(ConnectionTest, DialsNamesAndBracketedIpv6Literals) {
  struct Case {
    const char* name;
    const char* listen;
    const char* host;
    const char* sni;  // what the server is asked for: names only
  } cases[] = {
      {"host name (SNI, DNS SAN; its IPv4 address first)", "127.0.0.1", "localhost", "localhost"},
      {"IPv4 literal (no SNI, IP SAN)", "127.0.0.1", "127.0.0.1", ""},
      {"bracketed IPv6 literal (no SNI)", "::1", "[::1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({}, c.listen);
    auto conn = Connection::Dial(c.host, server.Port(), TrustingClient());
    ASSERT_TRUE(conn) << conn.error().text;
    auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->Peer().ServerName, c.sni);
  }
}

// What a server learns of a client dialled with the production settings:
// the values the tunnel servers rely on, checked where they arrive.
TEST_F(ConnectionTest, TheServerSeesTheClientsTransportParameters) {
  TestServer server;
  auto c = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  ASSERT_TRUE(c) << c.error().text;
  auto accepted = server.Accept();
  ASSERT_TRUE(accepted);
  const PeerSettings seen = accepted->Peer();
  const struct {
    const char* name;
    std::uint64_t got;
    std::uint64_t want;
  } rows[] = {
      {"max_idle_timeout", seen.MaxIdleTimeoutNs, 20'000'000'000u},
      {"initial_max_streams_bidi", seen.InitialMaxStreamsBidi, 1'000'000},
      {"initial_max_streams_uni", seen.InitialMaxStreamsUni, 1'000'000},
      {"initial_max_stream_data_bidi_local", seen.InitialMaxStreamDataBidiLocal, 524'288},
      {"initial_max_stream_data_bidi_remote", seen.InitialMaxStreamDataBidiRemote, 524'288},
      {"initial_max_stream_data_uni", seen.InitialMaxStreamDataUni, 524'288},
      {"initial_max_data", seen.InitialMaxData, 786'432},
      {"max_ack_delay", seen.MaxAckDelayNs, 26'000'000},
      {"ack_delay_exponent", seen.AckDelayExponent, 3},
      {"active_connection_id_limit", seen.ActiveConnectionIdLimit, 4},
      {"max_datagram_frame_size (no datagrams)", seen.MaxDatagramFrameSize, 0},
      {"disable_active_migration", seen.DisableActiveMigration, 1},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
  EXPECT_EQ(c.value()->Peer().ServerName, "") << "a client records no server name";
}

TEST_F(ConnectionTest, DialFailsOnUnusableAddresses) {
  struct Case {
    const char* name;
    const char* host;
    std::int64_t port;
    const char* error;
    ErrorKind kind;
  } cases[] = {
      {"bare IPv6 literal", "::1", 443, "address ::1:443: too many colons in address", ErrorKind::Malformed},
      {"port out of range", "127.0.0.1", 70000, "address 127.0.0.1:70000: invalid port", ErrorKind::Malformed},
      // The kernel refuses to send to port 0: the reason, and the kind,
      // that switch ECN off in the connector.
      {"port zero", "127.0.0.1", 0, "sendmsg: invalid argument", ErrorKind::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::Dial(c.host, c.port, TrustingClient());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text, c.error);
    EXPECT_EQ(conn.error().kind, c.kind);
  }
}

TEST_F(ConnectionTest, AWildcardListenerAnswersFromTheDialledAddress) {
  // Bound to every IPv4 address, dialled at 127.0.0.2: replies must come
  // from 127.0.0.2 (the kernel would pick 127.0.0.1), or the client never
  // hears them. The certificate names 127.0.0.1 only, hence the name.
  TestServer server({}, "0.0.0.0");
  if (raziviz::testing::UnderWine()) {
    notRunUnderWine("dial at 127.0.0.2", kWineSourceAddress);
  } else {
    auto conn = Connection::Dial("127.0.0.2", server.Port(), TrustingClient());
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().text.find("The name in the certificate does not match"), std::string::npos)
        << conn.error().text;
  }
  // The wildcard listener answers the address the system picks itself.
  auto ok = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  EXPECT_TRUE(ok) << ok.error().text;
}

TEST_F(ConnectionTest, DialRefusesCertificatesItCannotVerify) {
  auto other = MakeSelfSignedCert();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string listen;
    std::string host;
    std::string trust;  // extra anchor of the client
    const char* finding;
    bool underWine;  // false where the server's answers cannot reach the client under Wine
  } cases[] = {
      {"no anchor", "127.0.0.1", "127.0.0.1", "", "The certificate issuer is unknown", true},
      {"another anchor", "127.0.0.1", "127.0.0.1", other->CertPem, "The certificate is NOT trusted", true},
      // Trusted certificate, but not for this address.
      {"wrong name", "127.0.0.2", "127.0.0.2", testing::TestCertificate().CertPem,
       "The name in the certificate does not match", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (raziviz::testing::UnderWine() && !c.underWine) {
      notRunUnderWine(std::string("case ") + c.name, kWineSourceAddress);
      continue;
    }
    TestServer server({}, c.listen);
    ClientConfig config;
    config.ExtraTrustPem = c.trust;
    auto conn = Connection::Dial(c.host, server.Port(), config);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text.rfind("TLS handshake failed: certificate verification failed", 0), 0u)
        << conn.error().text;
    EXPECT_NE(conn.error().text.find(c.finding), std::string::npos) << conn.error().text;
  }
}

TEST_F(ConnectionTest, DialTrustsTheBundleNamedBySslCertFile) {
  // A user's folders may have names outside the system's narrow code page
  // (a Chinese name on a Western Windows): the bundle opens all the same.
  struct Case {
    const char* name;
    const char* folder;
    const char* file;
  } cases[] = {
      {"plain name", "quic-trust", "trust.pem"},
      {"Chinese folder and file name", "quic-信任", "证书.pem"},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = ::testing::TempDir() + "/" + c.folder;
    const std::string path = folder + "/" + c.file;
    std::filesystem::create_directories(platform::PathFromUtf8(folder));
    {
      std::ofstream out(platform::PathFromUtf8(path), std::ios::binary);
      out << testing::TestCertificate().CertPem;
      ASSERT_TRUE(out.good());
    }
    ASSERT_TRUE(platform::SetEnvironment("SSL_CERT_FILE", path.c_str()));
    auto conn = Connection::Dial("127.0.0.1", server.Port(), ClientConfig{});
    platform::UnsetEnvironment("SSL_CERT_FILE");
    std::filesystem::remove_all(platform::PathFromUtf8(folder));
    EXPECT_TRUE(conn) << conn.error().text;
  }
}

TEST_F(ConnectionTest, DialFailsWhenTheServerPicksNoPlixProtocol) {
  struct Case {
    const char* name;
    bool serverRequiresAlpn;
    const char* error;
  } cases[] = {
      // The server refuses with a TLS alert.
      {"server enforces ALPN", true,
       "transport error 0x178 (remote): TLS alert: No supported application protocol could be "
       "negotiated"},
      // The server lets the handshake finish without a protocol; the client
      // must notice by itself.
      {"server does not enforce ALPN", false,
       "TLS handshake failed: server chose no application protocol (offered PLIX_PRO)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc;
    sc.Alpn = {"OTHER"};
    sc.RequireAlpn = c.serverRequiresAlpn;
    TestServer server(sc);
    auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text, c.error);
  }
}

TEST_F(ConnectionTest, DialGivesUpOnASilentServer) {
  struct Case {
    const char* name;
    std::chrono::milliseconds silence;
    std::chrono::milliseconds overall;
    const char* error;
  } cases[] = {
      {"no packet for the silence limit", 300ms, 10s, "timeout: no recent network activity"},
      {"overall handshake limit", 10s, 300ms, "timeout: handshake did not complete in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPort port;
    ClientConfig config = TrustingClient();
    config.HandshakeSilence = c.silence;
    config.HandshakeTimeout = c.overall;
    auto conn = Connection::Dial("127.0.0.1", port.Port(), config);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text, c.error);
  }
}

TEST_F(ConnectionTest, NegotiatesVersion2WhenTheServerWantsIt) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> serverVersions;
    std::uint32_t expected;
  } cases[] = {
      // Version Negotiation packet, then a second dial with v2.
      {"server speaks only v2", {kVersion2}, kVersion2},
      // Compatible negotiation inside the v1 handshake.
      {"server prefers v2", {kVersion2, kVersion1}, kVersion2},
      {"server prefers v1", {kVersion1, kVersion2}, kVersion1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc;
    sc.Versions = c.serverVersions;
    TestServer server(sc);
    auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(conn.value()->Version(), c.expected);
    auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->Version(), c.expected);
    // The connection carries data in that version.
    auto s = conn.value()->OpenStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s.value()->Write(Bytes("ping")).ok());
    ASSERT_TRUE(s.value()->CloseWrite().ok());
    auto peer = accepted->AcceptStream();
    ASSERT_TRUE(peer);
    EXPECT_EQ(ReadAll(*peer.value()), "ping");
  }
}

TEST_F(ConnectionTest, DialFailsWithoutACommonVersion) {
  ServerConfig sc;
  sc.Versions = {0x1a2a3a4a, 0xff00001d};
  TestServer server(sc);
  auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text,
            "no compatible QUIC version found (we support [v1 v2], server offered [0x1a2a3a4a "
            "0xff00001d])");
}

TEST_F(ConnectionTest, ClientCloseReachesTheServerWithCodeAndReason) {
  struct Case {
    const char* name;
    bool roundTripFirst;  // false: close right after the handshake
    std::uint64_t code;
    std::string reason;
    const char* serverText;
  } cases[] = {
      {"right after the handshake", false, 0, "正常关闭", "Application error 0x0 (remote): 正常关闭"},
      {"after a round trip", true, 0, "重连关闭", "Application error 0x0 (remote): 重连关闭"},
      {"code without reason", true, 0x1f, "", "Application error 0x1f (remote)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
    ASSERT_TRUE(conn) << conn.error().text;
    // At once, the close usually comes before the server has confirmed the
    // handshake: it must wait for the confirmation to keep its reason.
    if (!c.roundTripFirst) conn.value()->Close(c.code, c.reason);
    auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    if (c.roundTripFirst) {
      auto s = conn.value()->OpenStream();
      ASSERT_TRUE(s);
      ASSERT_TRUE(s.value()->Write(Bytes("x")).ok());
      auto peer = accepted->AcceptStream();
      ASSERT_TRUE(peer);
      conn.value()->Close(c.code, c.reason);
    }
    ConnectionEnd local = conn.value()->CloseInfo();
    EXPECT_EQ(local.Why, ConnectionEnd::Cause::Application);
    EXPECT_EQ(local.By, ConnectionEnd::Side::Local);
    auto next = accepted->AcceptStream();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text, c.serverText);
    ConnectionEnd remote = accepted->CloseInfo();
    EXPECT_EQ(remote.Why, ConnectionEnd::Cause::Application);
    EXPECT_EQ(remote.By, ConnectionEnd::Side::Remote);
    EXPECT_EQ(remote.Code, c.code);
    EXPECT_EQ(remote.Reason, c.reason);
  }
}

TEST_F(ConnectionTest, ServerCloseWakesEveryBlockedCall) {
  TestServer server;
  auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  ASSERT_TRUE(conn) << conn.error().text;
  std::shared_ptr<Connection> client = conn.value();
  auto accepted = server.Accept();
  ASSERT_TRUE(accepted);
  auto s = client->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.value()->Write(Bytes("hi")).ok());
  auto peer = accepted->AcceptStream();
  ASSERT_TRUE(peer);

  auto acceptResult = std::async(std::launch::async, [&] { return client->AcceptStream(); });
  auto readResult = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return s.value()->Read(buf);
  });
  accepted->Close(0, "r");
  ASSERT_EQ(acceptResult.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(readResult.wait_for(10s), std::future_status::ready);
  auto a = acceptResult.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text, "Application error 0x0 (remote): r");
  platform::IoResult r = readResult.get();
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.error, "Application error 0x0 (remote): r");
  EXPECT_EQ(client->CloseInfo().Text, "Application error 0x0 (remote): r");
  auto later = client->OpenStream();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "Application error 0x0 (remote): r");
}

TEST_F(ConnectionTest, LocalCloseWakesEveryBlockedCall) {
  TestServer server;
  auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  ASSERT_TRUE(conn) << conn.error().text;
  std::shared_ptr<Connection> client = conn.value();
  auto accepted = server.Accept();
  ASSERT_TRUE(accepted);
  auto reading = client->OpenStream();
  auto writing = client->OpenStream();
  ASSERT_TRUE(reading && writing);

  auto acceptResult = std::async(std::launch::async, [&] { return client->AcceptStream(); });
  auto readResult = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return reading.value()->Read(buf);
  });
  // Far more than the windows and the send buffer: this Write blocks
  // because the server never reads.
  auto writeResult = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> big(32 * 1024 * 1024, 'w');
    return writing.value()->Write(big);
  });
  client->Close(0, "bye");
  const std::string text = "Application error 0x0 (local): bye";
  ASSERT_EQ(acceptResult.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(readResult.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writeResult.wait_for(10s), std::future_status::ready);
  auto a = acceptResult.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text, text);
  EXPECT_EQ(readResult.get().error, text);
  EXPECT_EQ(writeResult.get().error, text);
}

TEST_F(ConnectionTest, ListenerCloseEndsItsConnections) {
  auto server = std::make_unique<TestServer>();
  auto conn = Connection::Dial("127.0.0.1", server->Port(), TrustingClient());
  ASSERT_TRUE(conn) << conn.error().text;
  auto accepted = server->Accept();
  ASSERT_TRUE(accepted);
  server->listener().Close();
  auto next = server->listener().Accept();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text, "listener closed");
  auto s = conn.value()->AcceptStream();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "Application error 0x0 (remote)");
}

}  // namespace
}  // namespace raziviz::quic
