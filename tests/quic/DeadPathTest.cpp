#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "quic/Connection.h"
#include "quic/TestServer.h"
#include "support/UdpRelay.h"
#include "support/WaitFor.h"

namespace raziviz::quic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using raziviz::testing::UdpRelay;
using raziviz::testing::WaitFor;
using testing::TestServer;
using testing::TrustingClient;

// Pump writes to a stream until the write fails or its bound is reached,
// on a thread of its own; Drain reads one until it ends.
class Pump {
 public:
  explicit Pump(std::shared_ptr<Stream> s) : stream_(std::move(s)) {
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> chunk(64 * 1024, 'x');
      // Bounded: 4 GiB, far more than a test's few seconds move.
      for (int i = 0; i < 65536; ++i) {
        if (!stream_->Write(chunk).ok()) return;
        bytes_.fetch_add(chunk.size());
      }
    });
  }
  ~Pump() {
    stream_->Reset(0);
    thread_.join();
  }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  std::shared_ptr<Stream> stream_;
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

class Drain {
 public:
  explicit Drain(std::shared_ptr<Stream> s) : stream_(std::move(s)) {
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        platform::IoResult r = stream_->Read(buf);
        if (!r.ok()) return;
        bytes_.fetch_add(r.n);
      }
    });
  }
  ~Drain() {
    stream_->Reset(0);
    thread_.join();
  }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  std::shared_ptr<Stream> stream_;
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// A path that goes dead (every datagram dropped, no close, no reset) ends
// the connection with the idle text no later than the effective idle
// timeout after the last packet from the server reached the client,
// whatever the connection was doing: bulk data out (its probes go
// unanswered, and were the idle deadline stretched by their back-off the
// connection would live on for many times the timeout), bulk data in, or
// nothing at all.
TEST(DeadPath, EndsWithinTheIdleTimeoutOfTheLastPacketReceived) {
  struct Case {
    const char* name;
    bool upload;
    bool download;
  } cases[] = {
      {"bulk data out", true, false},
      {"bulk data in", false, true},
      {"both ways", true, true},
      {"quiet", false, false},
  };
  constexpr auto kIdle = 1000ms;
  // Allowance for the loop's wake-up and the poll below; a loopback PTO is
  // some tens of milliseconds, so three of them stay inside it too.
  constexpr auto kSlack = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc;
    sc.IdleTimeout = kIdle;
    TestServer server(sc);
    UdpRelay relay("127.0.0.1", static_cast<std::uint16_t>(server.Port()));
    ASSERT_TRUE(relay.ok());
    // The client's own timeout stays at its 20 s: the server's is smaller.
    auto conn = Connection::Dial("127.0.0.1", relay.Port(), TrustingClient());
    ASSERT_TRUE(conn) << conn.error().text;
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    auto out = conn.value()->OpenStream();
    ASSERT_TRUE(out);
    // The stream reaches the server with its first bytes.
    ASSERT_TRUE(out.value()->Write(testing::Bytes("hello")).ok());
    auto in = peer->AcceptStream();
    ASSERT_TRUE(in);

    std::unique_ptr<Pump> up, down;
    std::unique_ptr<Drain> upSink, downSink;
    if (c.upload) {
      up = std::make_unique<Pump>(out.value());
      upSink = std::make_unique<Drain>(in.value());
    }
    if (c.download) {
      down = std::make_unique<Pump>(in.value());
      downSink = std::make_unique<Drain>(out.value());
    }
    // Traffic flows (several windows' worth) before the path dies.
    ASSERT_TRUE(WaitFor([&] {
      return (!upSink || upSink->Bytes() > 4 * 1024 * 1024) && (!downSink || downSink->Bytes() > 4 * 1024 * 1024);
    }));
    relay.Cut();

    Clock::time_point endedAt{};
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!conn.value()->CloseInfo().Ended()) return false;
          endedAt = Clock::now();
          return true;
        },
        120s));
    EXPECT_EQ(conn.value()->CloseInfo().Why, ConnectionEnd::Cause::IdleTimeout);
    EXPECT_EQ(conn.value()->CloseInfo().Text, "timeout: no recent network activity");
    auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - relay.LastToClient());
    EXPECT_LE(lived, kIdle + kSlack) << "ended " << lived.count() << " ms after the last packet";
    // Ended by the timeout, not before it.
    EXPECT_GE(lived, kIdle - 50ms);
  }
}

}  // namespace
}  // namespace raziviz::quic
