#include <gtest/gtest.h>

#include <chrono>

#include "quic/Connection.h"
#include "quic/TestServer.h"
#include "support/WaitFor.h"

namespace raziviz::quic {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ReadAll;
using testing::TestServer;
using testing::TrustingClient;

// With the production settings (20 s idle timeout, 5 s keep-alive) and a
// server that never pings, a connection without traffic survives a minute.
TEST(KeepAliveLong, ProductionSettingsSurviveAQuietMinute) {
  ServerConfig sc;
  sc.IdleTimeout = 20000ms;
  TestServer server(sc);
  auto conn = Connection::Dial("127.0.0.1", server.Port(), TrustingClient());
  ASSERT_TRUE(conn) << conn.error().text;
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(raziviz::testing::WaitFor([&] { return conn.value()->CloseInfo().Ended(); }, 60s));
  auto s = conn.value()->OpenStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.value()->Write(Bytes("still here")).ok());
  ASSERT_TRUE(s.value()->CloseWrite().ok());
  auto in = peer->AcceptStream();
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAll(*in.value()), "still here");
}

}  // namespace
}  // namespace raziviz::quic
