#include "net/handler/StreamWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "net/handler/TunnelPeer.h"
#include "quic/ClientConfig.h"
#include "quic/Connection.h"

namespace raziviz::net::handler {
namespace {

using namespace std::chrono_literals;
using tunneltest::kDeadline;
using tunneltest::TunnelPeer;

// A data frame whose write the server never lets through (it reads nothing,
// so its window stays shut) holds the stream's turn for good. A control
// frame waits for it only up to the stuck-writer limit: then the stream is
// reset instead, which also ends the stuck write, and the control frame is
// not written.
TEST(StreamWriter, AControlFrameResetsAStreamWhoseFrameInProgressIsStuck) {
  tunneltest::TrustTestCertificate();
  quic::ServerConfig small;
  small.StreamWindow = 64 * 1024;
  TunnelPeer peer(small);
  auto dialled = quic::Connection::Dial("127.0.0.1", peer.Port(), quic::ClientConfig{});
  ASSERT_TRUE(dialled) << dialled.error().text;
  std::shared_ptr<quic::Connection> client = dialled.value();
  ASSERT_TRUE(peer.Accept());
  auto opened = client->OpenStream();
  ASSERT_TRUE(opened) << opened.error().text;
  StreamWriter writer(opened.value(), 200ms);

  std::promise<void> holding;
  auto stuck = std::async(std::launch::async, [&] {
    StreamWriter::Turn turn = writer.DataTurn({});
    holding.set_value();
    // Far more than the window and the send buffer together.
    const std::vector<std::uint8_t> frame(8 * 1024 * 1024, 'd');
    return turn.Write(frame);
  });
  holding.get_future().wait();
  auto serverSide = peer.conn()->AcceptStream();
  ASSERT_TRUE(serverSide) << serverSide.error().text;

  auto control = std::async(std::launch::async, [&] { return static_cast<bool>(writer.ControlTurn()); });
  // Declared after the writers' futures, so it runs first on every way out:
  // closing the connection ends any write still blocked, which the futures
  // then wait for.
  struct Closer {
    quic::Connection& conn;
    ~Closer() { conn.Close(0, "test over"); }
  } closer{*client};
  ASSERT_EQ(control.wait_for(kDeadline), std::future_status::ready) << "the control frame waited for good";
  EXPECT_FALSE(control.get()) << "a turn was granted on a stuck stream";
  ASSERT_EQ(stuck.wait_for(kDeadline), std::future_status::ready) << "the stuck write was not ended";
  EXPECT_TRUE(stuck.get().failed());

  // The server finds the stream abandoned, not ended.
  std::array<std::uint8_t, 64 * 1024> buf{};
  platform::IoResult read;
  for (int i = 0; i < 1000 && (read = serverSide.value()->Read(buf)).ok(); ++i) {
  }
  EXPECT_TRUE(read.failed());
  EXPECT_EQ(read.errorKind, ErrorKind::Reset) << read.error;
}

}  // namespace
}  // namespace raziviz::net::handler
