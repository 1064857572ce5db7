#include "server/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "Protol/Protol.h"
#include "platform/BufferedReader.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"
#include "quic/Connection.h"
#include "quic/TestServer.h"
#include "support/WaitFor.h"

namespace raziviz::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// StalledClient is a channel on a real QUIC connection whose client side
// accepts the channel's stream and then reads nothing.
struct StalledClient {
  quic::testing::TestServer server;
  std::shared_ptr<quic::Connection> client;
  std::shared_ptr<quic::Connection> peer;
  std::shared_ptr<quic::Stream> clientStream;
  std::shared_ptr<Channel> channel;
  std::atomic<int> ended{0};

  bool open() {
    auto c = quic::Connection::Dial("127.0.0.1", server.Port(), quic::testing::TrustingClient());
    if (!c) {
      ADD_FAILURE() << c.error().text;
      return false;
    }
    client = c.value();
    peer = server.Accept();
    if (!peer) return false;
    auto s = peer->OpenStream();
    auto udp = platform::UdpSocket::Listen("127.0.0.1", "0");
    if (!s || !udp) {
      ADD_FAILURE() << "no stream or socket";
      return false;
    }
    std::shared_ptr<platform::UdpSocket> socket = std::move(udp.value());
    const platform::SocketAddress somePeer = platform::LocalAddressOf(socket->Handle());
    channel = Channel::Udp("c1", s.value(), socket, somePeer, [this](Channel&) { ++ended; });
    if (!channel->Announce()) return false;
    auto accepted = client->AcceptStream();
    if (!accepted) {
      ADD_FAILURE() << accepted.error().text;
      return false;
    }
    clientStream = accepted.value();
    return true;
  }
};

// A writer stuck on a client that reads nothing holds the stream for good;
// the server's DISCONNECTED cannot wait for it. The ending gives up after
// about a second, resets the stream (which frees the writer) and finishes.
TEST(Channel, AnEndingResetsAStreamItsWriterIsStuckOn) {
  StalledClient c;
  ASSERT_TRUE(c.open());
  const std::uint64_t before = c.client->Stats().PacketsReceived;
  auto writer = std::async(std::launch::async, [&c] {
    const std::vector<std::uint8_t> big(8 * 1024 * 1024, 'd');  // more than ever fits
    return c.channel->ToClient(big);
  });
  // The stream's window (512 KiB, some 370 packets) has reached the client:
  // the writer is inside its write, and stays there.
  ASSERT_TRUE(raziviz::testing::WaitFor([&] { return c.client->Stats().PacketsReceived - before >= 300; }, kWait));

  auto ending = std::async(std::launch::async, [&c] { c.channel->EndByRemote("远端用户已断开"); });
  ASSERT_EQ(ending.wait_for(kWait), std::future_status::ready) << "the ending waited for the client";
  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready) << "the stuck writer was not freed";
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(c.ended.load(), 1);

  // The client finds the stream abandoned: CONNECTED, DATA cut short, and a
  // reset rather than a DISCONNECTED.
  platform::BufferedReader reader(*c.clientStream);
  std::optional<Error> error;
  for (int i = 0; i < 1000 && !error; ++i) {
    auto d = protol::Decode(reader);
    if (d.message) {
      EXPECT_NE(d.message->type(), rzv::PlixMessage::DISCONNECTED);
    } else {
      error = d.error.value_or(Error{"wrong magic number"});
    }
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, ErrorKind::Reset) << error->text;
}

// A write that must not wait takes what the remote user's socket has room
// for; the next write of the same frames goes on where it stopped. The
// remote user reads nothing at first and the channel's socket buffer is
// small, so three 1 MiB pieces cannot go out at once: each byte must still
// arrive exactly once, in order.
TEST(Channel, AWriteThatMustNotWaitLeavesTheRestToTheNextWrite) {
  StalledClient c;  // only for a stream to build the channel on
  ASSERT_TRUE(c.open());
  auto listener = platform::TcpListener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  auto dialed = platform::TcpSocket::Dial("127.0.0.1", std::to_string(listener.value()->Port()));
  ASSERT_TRUE(dialed);
  auto accepted = listener.value()->Accept();
  ASSERT_TRUE(accepted);
  std::unique_ptr<platform::TcpSocket> user = std::move(dialed.value());
  const int small = 16 * 1024;
  ASSERT_EQ(setsockopt(accepted.value()->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto s = c.peer->OpenStream();
  ASSERT_TRUE(s);
  auto channel = Channel::Tcp("t1", s.value(), std::move(accepted.value()), [](Channel&) {});

  constexpr std::size_t kPiece = 1024 * 1024;
  std::vector<std::vector<std::uint8_t>> data(3, std::vector<std::uint8_t>(kPiece));
  for (std::size_t p = 0; p < data.size(); ++p) {
    for (std::size_t i = 0; i < kPiece; ++i) data[p][i] = static_cast<std::uint8_t>((p * kPiece + i) * 7 % 253);
  }
  std::vector<std::span<const std::uint8_t>> pieces(data.begin(), data.end());
  const std::size_t whole = channel->ToRemoteNow(pieces);
  ASSERT_LT(whole, pieces.size()) << "the socket took 3 MiB at once";

  auto reader = std::async(std::launch::async, [&user] {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (got.size() < 3 * kPiece) {
      platform::IoResult r = user->Read(buf);
      if (!r.ok()) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    return got;
  });
  // The frames not out whole go again, as the stream's reader would send
  // them: from the first one begun.
  ASSERT_TRUE(channel->ToRemoteGather(std::span(pieces).subspan(whole)));
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  std::vector<std::uint8_t> got = reader.get();
  ASSERT_EQ(got.size(), 3 * kPiece);
  for (std::size_t p = 0; p < data.size(); ++p) {
    ASSERT_TRUE(std::equal(data[p].begin(), data[p].end(), got.begin() + static_cast<std::ptrdiff_t>(p * kPiece)))
        << "piece " << p << " differs";
  }
  channel->EndQuietly();
}

}  // namespace
}  // namespace raziviz::server
