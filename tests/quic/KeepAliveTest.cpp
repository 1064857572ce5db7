#include <gtest/gtest.h>

#include <chrono>

#include "quic/Connection.h"
#include "quic/TestServer.h"
#include "support/WaitFor.h"

namespace raziviz::quic {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TrustingClient;

// A quiet connection with a 1 s idle timeout on both sides, watched for
// five idle timeouts: PINGs (every half idle timeout, as the server's
// timeout is shorter than the keep-alive period) keep it open; without
// them it ends with the idle text.
TEST(KeepAlive, PingsKeepAQuietConnectionOpen) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keepAlive;
    bool survives;
  } cases[] = {
      {"keep-alive on", 5000ms, true},
      {"keep-alive off (control)", 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc;
    sc.IdleTimeout = 1000ms;
    TestServer server(sc);
    ClientConfig cc = TrustingClient();
    cc.IdleTimeout = 1000ms;
    cc.KeepAlive = c.keepAlive;
    auto conn = Connection::Dial("127.0.0.1", server.Port(), cc);
    ASSERT_TRUE(conn) << conn.error().text;
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    bool ended = raziviz::testing::WaitFor([&] { return conn.value()->CloseInfo().Ended(); }, 5s);
    EXPECT_EQ(ended, !c.survives);
    if (c.survives) {
      EXPECT_FALSE(peer->CloseInfo().Ended());
      EXPECT_TRUE(conn.value()->OpenStream());
    } else {
      EXPECT_EQ(conn.value()->CloseInfo().Text, "timeout: no recent network activity");
    }
  }
}

}  // namespace
}  // namespace raziviz::quic
