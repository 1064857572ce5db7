/*
 * Exchanges datagrams between a loopback UDP socket and a UdpConnection and checks that each
 * non-empty one becomes one payload, and which conditions end the pump. UDP has no accept, so the
 * fixture first sends a greeting and takes the client's address from it; later datagrams go to
 * that address. The pump delivers payloads on its own thread until the connection is closed or a
 * receive fails, and the threads are joined after that.
 */
#include "net/connect/UdpConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadSet.h"
#include "platform/UdpSocket.h"
#include "support/ProgramUnderTest.h"
#include "support/RecordingHandler.h"
#include "support/SinkRecorder.h"

namespace raziviz::net::connect {
namespace {

using Recorder = raziviz::testing::RecordingHandler<net::LocalPayload, Bytes>;
using Kind = Recorder::Kind;
using raziviz::testing::SinkRecorder;

// Fixture: a UDP "service" bound on loopback and a connection to it; the
// connection says hello first so that the service knows where to answer.
class UdpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = platform::UdpSocket::Listen();
    ASSERT_TRUE(service.ok()) << service.error().text;
    service_ = std::move(*service);
    handler_ = std::make_shared<Recorder>();
    conn_ = UdpConnection::Connect("127.0.0.1", service_->LocalPort(), handler_, sink_.Sink(), threads_);
    ASSERT_NE(conn_, nullptr);
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(conn_->Write(hello).ok());
    std::uint8_t buf[64];
    // Fills client_ with the sender's address, which send() needs for its replies.
    platform::IoResult r = service_->RecvFrom(buf, client_);
    ASSERT_TRUE(r.ok()) << r.error;
    // One write is one datagram.
    EXPECT_EQ(r.n, sizeof hello);
  }

  void TearDown() override {
    if (conn_) conn_->Close();
    // Waits without a condition, as SetUp requires a connection; if the pump has already ended,
    // the recorded event satisfies it.
    EXPECT_TRUE(handler_->WaitInactive());
    threads_.JoinAll();
  }

  // The fill starts at the size itself, modulo 256, so the first and last bytes show which
  // datagram a payload came from.
  void send(std::size_t size) {
    Bytes datagram(size);
    for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<std::uint8_t>(size + i);
    platform::IoResult r = service_->SendTo(datagram, client_);
    ASSERT_TRUE(r.ok()) << r.error;
  }

  std::unique_ptr<platform::UdpSocket> service_;
  platform::SocketAddress client_;
  std::shared_ptr<Recorder> handler_;
  SinkRecorder sink_;
  std::shared_ptr<Connection> conn_;
  // threads_ runs the pump; TearDown joins it once the connection is closed.
  platform::ThreadSet threads_;
};

TEST_F(UdpConnectionTest, EachDatagramIsOnePayloadOfItsExactLength) {
  // 4096 is the largest size the pump accepts; the test for larger ones is further down.
  const std::size_t sizes[] = {1, 1500, 4096};
  for (std::size_t size : sizes) {
    send(size);
  }
  ASSERT_TRUE(handler_->WaitReads(3));
  auto payloads = handler_->Payloads();
  ASSERT_EQ(payloads.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    ASSERT_EQ(payloads[i].size(), sizes[i]);
    // For 1500 bytes the first byte is 1500 % 256 = 220 and the last is 2999 % 256 = 183.
    EXPECT_EQ(payloads[i].front(), static_cast<std::uint8_t>(sizes[i]));
    EXPECT_EQ(payloads[i].back(), static_cast<std::uint8_t>(2 * sizes[i] - 1));
  }
  // Reading datagrams must not end the pump; the connection is still open here.
  EXPECT_EQ(handler_->Count(Kind::Inactive), 0u);
}

TEST_F(UdpConnectionTest, EmptyDatagramsYieldNothing) {
  send(0);
  send(0);
  // Serves as a marker: sent last, its arrival shows that the pump got past the two empty
  // datagrams without stopping.
  send(2);
  ASSERT_TRUE(handler_->WaitReads(1));
  conn_->Close();
  ASSERT_TRUE(handler_->WaitInactive());
  auto payloads = handler_->Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), 2u);
}

TEST_F(UdpConnectionTest, ADatagramOver4096BytesEndsThePump) {
  send(10);
  send(5000);
  // Sent behind the oversized datagram, it must not be delivered, because the pump has ended by
  // then.
  send(20);
  ASSERT_TRUE(handler_->WaitInactive());
  auto payloads = handler_->Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), 10u);
  EXPECT_EQ(handler_->Events().back().kind, Kind::Inactive);
  // Only the owner closes: the failed pump said nothing itself.
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(UdpConnectionTest, CloseFromAnotherThreadEndsTheWaitingPump) {
  // The copied shared_ptr keeps the connection alive in the closing thread.
  std::thread closer([conn = conn_] { conn->Close(); });
  closer.join();
  ASSERT_TRUE(handler_->WaitInactive());
  auto events = handler_->Events();
  // Active and Inactive alone: the close wakes the waiting pump without producing an empty Read.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Active);
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[1].kind, Kind::Inactive);
}

TEST(UdpConnection, AnAbsentServiceShowsAsTheEndOfThePump) {
  if (raziviz::testing::UnderWine()) {
    GTEST_SKIP() << "Wine keeps a UDP peer's refusal in SO_ERROR and never makes the socket readable, "
                    "so the pump would wait for ever";
  }
  std::uint16_t port = 0;
  {
    // Takes a free port and gives it up at the end of the block, so that no service is bound
    // there.
    auto probe = platform::UdpSocket::Listen();
    ASSERT_TRUE(probe.ok());
    port = (*probe)->LocalPort();
  }
  auto handler = std::make_shared<Recorder>();
  SinkRecorder sink;
  platform::ThreadSet threads;
  auto conn = UdpConnection::Connect("127.0.0.1", port, handler, sink.Sink(), threads);
  ASSERT_NE(conn, nullptr);
  const std::uint8_t byte = 1;
  // Sending succeeds even with no service, since UDP does not wait for an answer. The refusal
  // comes back afterwards and reaches the pump as a failed receive.
  EXPECT_TRUE(conn->Write({&byte, 1}).ok());
  // EXPECT, not ASSERT: the Close below must run, or the thread set would
  // wait for a pump that never ends.
  EXPECT_TRUE(handler->WaitInactive());
  EXPECT_EQ(handler->Count(Kind::Read), 0u);
  EXPECT_TRUE(sink.Lines().empty());
  conn->Close();
}

TEST(UdpConnection, FailedDialReportsOneLineAndCallsNoHandler) {
  auto handler = std::make_shared<Recorder>();
  SinkRecorder sink;
  platform::ThreadSet threads;
  // The port is rejected while the address is being checked, so no socket traffic is needed for
  // this failure.
  EXPECT_EQ(UdpConnection::Connect("127.0.0.1", -1, handler, sink.Sink(), threads), nullptr);
  EXPECT_EQ(sink.Lines(),
            std::vector<std::string>{"不能能连到服务器：127.0.0.1:-1 原因：dial udp: address -1: invalid port"});
  EXPECT_TRUE(handler->Events().empty());
}

}  // namespace
}  // namespace raziviz::net::connect
