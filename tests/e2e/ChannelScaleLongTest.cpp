// Ten thousand channels open at once on one tunnel: every channel has its
// stream reader and its local pump running at the same time. The local
// echo service is a process of its own, so that the test process holds only
// the client's descriptors. RAZIVIZ_SCALE_CHANNELS sets another count (the
// sanitizer builds use fewer).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/connect/QuicConnection.h"
#include "net/handler/ChannelTable.h"
#include "net/handler/PlixClientHandler.h"
#include "net/handler/TunnelPeer.h"
#include "platform/ThreadSet.h"
#include "support/WaitFor.h"
#include "ui/ChildProcess.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
using Plix = rzv::PlixMessage;

int channelCount() {
  const char* v = std::getenv("RAZIVIZ_SCALE_CHANNELS");
  return v != nullptr && *v != '\0' ? std::atoi(v) : 10000;
}

// statusField reads one "Name:   value kB" line of /proc/self/status.
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

std::size_t channelsOf(const net::handler::PlixClientHandler& handler) {
  const std::string prefix = net::handler::ChannelPrefix(handler.TunnelId());
  std::size_t n = 0;
  net::handler::ChannelTable().Range([&](const std::string& key, const auto&) {
    n += key.starts_with(prefix) ? 1 : 0;
    return true;
  });
  return n;
}

TEST(ChannelScaleLongTest, TenThousandChannelsRelayAtOnceOnOneTunnel) {
  const int n = channelCount();
  auto echo = testing::ChildProcess::Start({RAZIVIZ_SCALE_ECHO_PATH}, {});
  ASSERT_NE(echo, nullptr);
  ASSERT_TRUE(echo->WaitForStdout("\n", 20s)) << echo->Stderr();
  const std::int64_t echoPort = std::atoi(echo->Stdout().c_str());
  ASSERT_GT(echoPort, 0);

  quic::ServerConfig config;
  // Room for every channel's answer to wait unread while the test reads
  // the streams one after another.
  config.ConnectionWindow = 32 * 1024 * 1024;
  config.MaxConnectionWindow = 64 * 1024 * 1024;
  tunneltest::TunnelPeer peer(config);
  tunneltest::LastingSink sink;
  // tunnelThreads runs the tunnel's threads; the connection's close at the
  // end of the test ends them, and the set joins them as the test returns.
  platform::ThreadSet tunnelThreads;
  auto handler = std::make_shared<net::handler::PlixClientHandler>("scale", Plix::TCP, "127.0.0.1", echoPort,
                                                                   sink.Sink(), nullptr, nullptr, tunnelThreads);
  const long threadsBefore = statusField("Threads");
  const long rssBefore = statusField("VmRSS");
  auto conn =
      net::connect::NewQuicConnection()->ConnectPlix("127.0.0.1", peer.Port(), handler, sink.Sink(), tunnelThreads);
  ASSERT_NE(conn, nullptr);
  // Closed however the test ends, so that the thread set can join.
  struct CloseAtEnd {
    std::shared_ptr<quic::Connection> conn;
    ~CloseAtEnd() { conn->Close(0, "test over"); }
  } closeAtEnd{conn};
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(peer.Registration());

  std::vector<std::unique_ptr<tunneltest::PeerStream>> streams;
  streams.reserve(n);
  for (int i = 0; i < n; ++i) {
    const std::string id = "ch" + std::to_string(i);
    streams.push_back(peer.OpenChannel(id));
    ASSERT_TRUE(streams.back()) << i;
    ASSERT_TRUE(streams.back()->Send(tunneltest::Message(Plix::DATA, id, "payload of " + id))) << i;
  }
  for (int i = 0; i < n; ++i) {
    const std::string id = "ch" + std::to_string(i);
    auto m = streams[i]->Next(120s);
    ASSERT_TRUE(m.has_value()) << id << ": " << streams[i]->LastError() << " "
                               << ::testing::PrintToString(sink.Lines().size());
    EXPECT_EQ(m->metadata().channelid(), id);
    ASSERT_EQ(m->data(), "payload of " + id);
  }
  // Every channel answered and none has ended: all are open at once.
  EXPECT_EQ(channelsOf(*handler), static_cast<std::size_t>(n));
  const long threads = statusField("Threads");
  const long rss = statusField("VmRSS");
  EXPECT_GE(threads - threadsBefore, 2L * n) << "a stream reader and a local pump per channel";
  ::testing::Test::RecordProperty("channels", n);
  ::testing::Test::RecordProperty("threads", static_cast<int>(threads));
  ::testing::Test::RecordProperty("rss_kib_per_channel", static_cast<int>((rss - rssBefore) / n));
  std::printf("channels %d, threads %ld (+%ld), VmRSS %ld KiB (+%ld KiB, %.1f KiB per channel)\n", n, threads,
              threads - threadsBefore, rss, rss - rssBefore, static_cast<double>(rss - rssBefore) / n);
  EXPECT_TRUE(sink.Lines().empty()) << sink.Lines().front();

  // The end of the connection takes every channel, socket and thread with it.
  conn->Close(0, "test over");
  EXPECT_TRUE(WaitFor([&] { return channelsOf(*handler) == 0; }, 120s));
  EXPECT_TRUE(WaitFor([&] { return statusField("Threads") <= threadsBefore + 16; }, 120s))
      << statusField("Threads") << " threads left of " << threadsBefore;
}

}  // namespace
}  // namespace raziviz
