#include "server/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Protol/Protol.h"
#include "platform/BufferedReader.h"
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

}  // namespace
}  // namespace raziviz::server
