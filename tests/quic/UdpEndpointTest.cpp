#include "quic/UdpEndpoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SocketAddress.h"
#include "quic/Clock.h"
#include "quic/Wakeup.h"

namespace raziviz::quic {
namespace {

// Collected keeps a copy of every datagram Receive hands over.
class Collected : public UdpEndpoint::DatagramSink {
 public:
  void OnDatagram(const platform::SocketAddress& from, const platform::SocketAddress&, std::uint8_t,
                  std::span<const std::uint8_t> data) override {
    senders.push_back(from.ToString());
    datagrams.emplace_back(data.begin(), data.end());
  }
  std::vector<std::string> senders;
  std::vector<std::vector<std::uint8_t>> datagrams;
};

platform::SocketAddress loopback(const char* host = "127.0.0.1") {
  auto a = platform::Resolve(platform::Transport::Udp, host, "0");
  EXPECT_TRUE(a && !a.value().empty());
  return a ? a.value().front() : platform::SocketAddress{};
}

// packet is a datagram of size bytes that tells which one it is: every byte
// is its number, so a datagram cut at the wrong place or joined with the
// next one shows.
std::vector<std::uint8_t> packet(std::uint8_t number, std::size_t size) {
  return std::vector<std::uint8_t>(size, number);
}

// receiveAll reads from ep until want datagrams came or 10 s passed.
void receiveAll(UdpEndpoint& ep, Collected& sink, std::size_t want) {
  auto wake = Wakeup::Open();
  ASSERT_TRUE(wake) << wake.error().text;
  const std::uint64_t deadline = NowNs() + 10'000'000'000ull;
  while (sink.datagrams.size() < want && NowNs() < deadline) {
    if (ep.Wait(wake.value(), deadline).readable) ep.Receive(sink);
  }
}

struct Batch {
  std::size_t segment;
  std::vector<std::size_t> sizes;  // each packet's; all but the last equal segment
};

// The same batches must arrive as the same datagrams whether the socket
// segments and coalesces or the endpoint sends and reads one datagram per
// call, also when the system refuses segmentation on the first batch (the
// batch is then sent again one packet at a time, none lost). The batches
// change their segment size, and a lone packet larger than the last segment
// size follows, so that a segment size left on the socket would cut it.
class UdpEndpointFamilyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpEndpointFamilyTest, BatchesArriveAsTheirPacketsWithOrWithoutOffload) {
  const std::vector<Batch> batches = {
      {1200, {1200, 1200, 1200, 1200, 700}},
      {1000, {1000, 1000, 1000}},
      {1400, {1400}},
      {1200, {1200, 1200}},
      {300, {300}},
  };
  struct Case {
    const char* name;
    UdpEndpoint::Offload offload;
  };
  const Case cases[] = {
      {"as the system allows", UdpEndpoint::Offload::Auto},
      {"options refused", UdpEndpoint::Offload::Refused},
      {"first segmented send refused", UdpEndpoint::Offload::RefusedOnSend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto here = loopback(GetParam());
    auto sender = UdpEndpoint::Open(here, UdpEndpoint::Ecn::Marks, UdpEndpoint::LocalAddresses::Bound, c.offload);
    auto receiver = UdpEndpoint::Open(here, UdpEndpoint::Ecn::Marks, UdpEndpoint::LocalAddresses::Bound, c.offload);
    ASSERT_TRUE(sender) << sender.error().text;
    ASSERT_TRUE(receiver) << receiver.error().text;
    UdpEndpoint& tx = *sender.value();
    UdpEndpoint& rx = *receiver.value();

    std::vector<std::vector<std::uint8_t>> expected;
    for (const Batch& b : batches) {
      std::vector<std::uint8_t> data;
      for (std::size_t size : b.sizes) {
        expected.push_back(packet(static_cast<std::uint8_t>(expected.size() + 1), size));
        data.insert(data.end(), expected.back().begin(), expected.back().end());
      }
      ASSERT_TRUE(tx.Send(tx.Local(), rx.Local(), data, b.segment, 0).ok());
      ASSERT_FALSE(tx.Blocked());  // a few KiB fit any socket buffer
    }

    Collected got;
    receiveAll(rx, got, expected.size());
    ASSERT_EQ(got.datagrams.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i + 1));
      EXPECT_EQ(got.datagrams[i], expected[i]);
      EXPECT_EQ(got.senders[i], tx.Local().ToString());
    }
    EXPECT_EQ(tx.DatagramsSent(), expected.size());
    EXPECT_EQ(rx.DatagramsReceived(), expected.size());
    if (c.offload != UdpEndpoint::Offload::Auto) {
      EXPECT_FALSE(tx.SegmentsSends());
    }
    if (c.offload == UdpEndpoint::Offload::Refused) {
      EXPECT_FALSE(rx.CoalescesArrivals());
    }
  }
}

// A datagram read some time after it came says how long it waited, where
// the system stamps arrivals (the I/O loop's hold learns from it whether a
// flow kept coming).
TEST_P(UdpEndpointFamilyTest, ADatagramThatWaitedSaysHowLong) {
  const auto here = loopback(GetParam());
  auto sender = UdpEndpoint::Open(here, UdpEndpoint::Ecn::Marks, UdpEndpoint::LocalAddresses::Bound);
  auto receiver = UdpEndpoint::Open(here, UdpEndpoint::Ecn::Marks, UdpEndpoint::LocalAddresses::Bound);
  ASSERT_TRUE(sender) << sender.error().text;
  ASSERT_TRUE(receiver) << receiver.error().text;
  UdpEndpoint& tx = *sender.value();
  UdpEndpoint& rx = *receiver.value();
  rx.StampArrivals();
  auto wake = Wakeup::Open();
  ASSERT_TRUE(wake) << wake.error().text;

  const std::uint64_t waited = 3'000'000;
  ASSERT_TRUE(tx.Send(tx.Local(), rx.Local(), packet(1, 100), 100, 0).ok());
  const std::uint64_t sent = NowNs();
  ASSERT_TRUE(rx.Wait(wake.value(), sent + 10'000'000'000ull).readable);
  // The datagram waits in the socket meanwhile.
  while (NowNs() < sent + waited) rx.Wait(wake.value(), sent + waited, false);
  Collected got;
  ASSERT_EQ(rx.Receive(got), 1u);
  if (rx.StampsArrivals()) {
    EXPECT_GE(rx.QuietNs(), waited);
    EXPECT_LT(rx.QuietNs(), NowNs() - sent + 1'000'000'000);  // not some other clock's time
  } else {
    EXPECT_EQ(rx.QuietNs(), 0u);
  }
  // A read that finds nothing knows of no arrival.
  EXPECT_EQ(rx.Receive(got), 0u);
  EXPECT_EQ(rx.QuietNs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpEndpointFamilyTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) == "::1" ? "IPv6" : "IPv4";
                         });

// Once the system refused segmentation, at open or on a send, the socket
// stays at one packet per call: asking for segmentation again (as a
// server's send shape does at start) does not bring back what failed.
TEST(UdpEndpointTest, RefusedSegmentationIsRemembered) {
  for (auto offload : {UdpEndpoint::Offload::Refused, UdpEndpoint::Offload::RefusedOnSend}) {
    SCOPED_TRACE(offload == UdpEndpoint::Offload::Refused ? "at open" : "on the first send");
    auto ep = UdpEndpoint::Open(loopback(), UdpEndpoint::Ecn::Marks, UdpEndpoint::LocalAddresses::Bound, offload);
    auto peer = UdpEndpoint::Open(loopback(), UdpEndpoint::Ecn::Marks, UdpEndpoint::LocalAddresses::Bound);
    ASSERT_TRUE(ep) << ep.error().text;
    ASSERT_TRUE(peer) << peer.error().text;
    const std::vector<std::uint8_t> two(2400, 7);
    ASSERT_TRUE(ep.value()->Send(ep.value()->Local(), peer.value()->Local(), two, 1200, 0).ok());
    ep.value()->SetSegmentOffload(true);
    EXPECT_FALSE(ep.value()->SegmentsSends());
  }
}

}  // namespace
}  // namespace raziviz::quic
