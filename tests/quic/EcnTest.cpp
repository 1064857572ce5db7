#include "quic/Ecn.h"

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

// ecnMarkedAtServer dials, moves some data and returns how many of the
// client's packets arrived at the server with an ECN mark.
std::uint64_t ecnMarkedAtServer() {
  TestServer server;
  auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  if (!conn) {
    ADD_FAILURE() << conn.error().text;
    return 0;
  }
  auto peer = server.Accept();
  auto s = conn.value()->OpenStream();
  EXPECT_TRUE(s);
  EXPECT_TRUE(s.value()->Write(Bytes(std::string(200000, 'e'))).ok());
  EXPECT_TRUE(s.value()->CloseWrite().ok());
  auto in = peer->AcceptStream();
  EXPECT_TRUE(in);
  EXPECT_EQ(ReadAll(*in.value()).size(), 200000u);
  ConnectionStats st = peer->Stats();
  EXPECT_GT(st.PacketsReceived, 0u);
  return st.ReceivedByEcn[1] + st.ReceivedByEcn[2] + st.ReceivedByEcn[3];
}

// One test for both states: the switch is process-wide and never cleared.
TEST(Ecn, MarksByDefaultAndNoneOnceDisabled) {
  if (EcnDisabled()) GTEST_SKIP() << "ECN was switched off earlier in this process";
  EXPECT_GT(ecnMarkedAtServer(), 0u);
  SetEcnDisabled();
  EXPECT_TRUE(EcnDisabled());
  EXPECT_EQ(ecnMarkedAtServer(), 0u);
}

}  // namespace
}  // namespace raziviz::quic
