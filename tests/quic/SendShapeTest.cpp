#include "quic/SendShape.h"

#include <gtest/gtest.h>

#include <string>

#include "quic/Connection.h"
#include "quic/TestServer.h"

namespace raziviz::quic {
namespace {

using testing::Bytes;
using testing::ReadAll;
using testing::TestServer;
using testing::TrustingClient;

constexpr std::size_t kDownload = 3000000;

// downloadThrough has the server send kDownload bytes on a stream the
// client opened and returns the listener's packet counts.
ConnectionStats downloadThrough(const ServerConfig& config) {
  TestServer server(config);
  auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  if (!conn) {
    ADD_FAILURE() << conn.error().text;
    return {};
  }
  auto peer = server.Accept();
  auto s = conn.value()->OpenStream();
  EXPECT_TRUE(s);
  EXPECT_TRUE(s.value()->Write(Bytes("go")).ok());
  auto in = peer->AcceptStream();
  EXPECT_TRUE(in);
  EXPECT_TRUE(in.value()->Write(Bytes(std::string(kDownload, 'd'))).ok());
  EXPECT_TRUE(in.value()->CloseWrite().ok());
  EXPECT_TRUE(s.value()->CloseWrite().ok());
  EXPECT_EQ(ReadAll(*s.value()).size(), kDownload);
  return server.listener().Stats();
}

TEST(SendShape, FixedPacketSizeHoldsForEveryPacket) {
  ServerConfig shaped;
  shaped.Shape.SegmentOffload = false;
  shaped.Shape.MaxUdpPayload = 1252;
  shaped.Shape.PaceBytesPerSecond = 200000000;
  shaped.Shape.AckThreshold = 2;
  const ConnectionStats st = downloadThrough(shaped);
  ASSERT_GT(st.PacketsSent, kDownload / 1252);
  // The average can reach the size only if no packet is larger (every
  // packet of data is full but the last of each round).
  EXPECT_LE(st.BytesSent, st.PacketsSent * 1252);
  EXPECT_GT(st.BytesSent, st.PacketsSent * 1100);
  EXPECT_GT(st.PacketsReceived, 0u);
}

TEST(SendShape, DefaultServerProbesForLargerPackets) {
  // The counterpart: without the fixed size the server's packets grow past
  // 1,252 bytes on loopback, so the test above tells the two apart.
  const ConnectionStats st = downloadThrough(ServerConfig{});
  ASSERT_GT(st.PacketsSent, 0u);
  EXPECT_GT(st.BytesSent, st.PacketsSent * 1252);
}

}  // namespace
}  // namespace raziviz::quic
