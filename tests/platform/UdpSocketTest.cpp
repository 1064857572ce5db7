/*
 * Exercises UdpSocket over loopback: datagram boundaries, filtering by peer, closing and error
 * texts. The fixture's SetUp binds a service socket, dials it and sends one datagram, from which
 * the service learns the address that sendToClient later uses. Its tests therefore start with
 * nothing queued for the client and a known route back. The last two tests make their own sockets,
 * since they need a peer that is gone or a port that cannot exist.
 */
#include "platform/UdpSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/ProgramUnderTest.h"
#include "support/WaitFor.h"

namespace raziviz::platform {
namespace {

using raziviz::testing::WaitFor;

// Fixture: a bound "service" socket and a client connected to it, with the
// service knowing the client's address after the first datagram.
class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = UdpSocket::Listen();
    ASSERT_TRUE(service.ok()) << service.error().text;
    service_ = std::move(*service);
    auto client = UdpSocket::Dial("127.0.0.1", std::to_string(service_->LocalPort()));
    ASSERT_TRUE(client.ok()) << client.error().text;
    client_ = std::move(*client);
    std::uint8_t hello = 'h';
    ASSERT_TRUE(client_->Write({&hello, 1}).ok());
    std::uint8_t buf[8];
    IoResult r = service_->RecvFrom(buf, clientAddress_);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.n, 1u);
    EXPECT_EQ(clientAddress_.ToString(), client_->LocalAddress());
  }

  void sendToClient(std::size_t size) {
    // The fill byte is the size cut to 8 bits, so 1500 fills with 220 and 7 with 7.
    std::vector<std::uint8_t> datagram(size, static_cast<std::uint8_t>(size));
    IoResult r = service_->SendTo(datagram, clientAddress_);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.n, size);
  }

  std::unique_ptr<UdpSocket> service_;
  std::unique_ptr<UdpSocket> client_;
  SocketAddress clientAddress_;
};

TEST_F(UdpSocketTest, ReadGivesOneWholeDatagramPerCall) {
  // The 0 checks that an empty datagram reads as success with n 0 and leaves the 7 behind it
  // intact.
  const std::size_t sizes[] = {1, 1500, 4096, 0, 7};
  for (std::size_t size : sizes) {
    // All are queued before the first read, so a read that joined two would return too many bytes.
    sendToClient(size);
  }
  std::vector<std::uint8_t> buf(4096);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    IoResult r = client_->Read(buf);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.n, size);
    if (size > 0) {
      EXPECT_EQ(buf[size - 1], static_cast<std::uint8_t>(size));
    }
  }
}

TEST_F(UdpSocketTest, ADatagramLongerThanTheBufferFailsInsteadOfBeingCut) {
  sendToClient(5000);
  sendToClient(3);
  std::vector<std::uint8_t> buf(4096);
  IoResult r = client_->Read(buf);
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error, "read udp " + client_->LocalAddress() + "->" + client_->RemoteAddress() + ": message too long");
  // The long datagram is gone; the next one is intact.
  r = client_->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
}

TEST_F(UdpSocketTest, ConnectedSocketIgnoresOtherSenders) {
  auto stranger = UdpSocket::Listen();
  ASSERT_TRUE(stranger.ok());
  std::uint8_t junk[5] = {9, 9, 9, 9, 9};
  // The junk is sent first, so without filtering the read would return its 5 bytes and not the
  // service's 2.
  ASSERT_TRUE((*stranger)->SendTo(junk, clientAddress_).ok());
  sendToClient(2);
  std::uint8_t buf[64];
  IoResult r = client_->Read(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 2u);
}

TEST_F(UdpSocketTest, CloseFromAnotherThreadEndsABlockedRead) {
  struct Case {
    const char* name;
    bool connected;
  };
  for (const Case c : {Case{"connected", true}, Case{"bound", false}}) {
    SCOPED_TRACE(c.name);
    UdpSocket& s = c.connected ? *client_ : *service_;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    IoResult result;
    std::thread reader([&] {
      std::uint8_t buf[16];
      SocketAddress from;
      // Set before the call, so Close may land before or during the read; both must end in eof.
      started = true;
      result = c.connected ? s.Read(buf) : s.RecvFrom(buf, from);
      done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    s.Close();
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    // join orders the reader's write to result, a plain object, before the checks below.
    reader.join();
    EXPECT_TRUE(result.eof());
    std::uint8_t byte = 0;
    IoResult w = s.Write({&byte, 1});
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.errorKind, ErrorKind::Closed) << w.error;
    s.Close();
  }
}

TEST(UdpSocket, UnreachablePeerShowsAsAFailingRead) {
  if (raziviz::testing::UnderWine()) {
    GTEST_SKIP() << "Wine keeps a UDP peer's refusal in SO_ERROR and never makes the socket readable, "
                    "so the read would wait for ever";
  }
  std::string port;
  {
    auto probe = UdpSocket::Listen();
    ASSERT_TRUE(probe.ok());
    // The probe lives only to the end of this block, so its port has no listener when the client
    // dials.
    port = std::to_string((*probe)->LocalPort());
  }
  auto s = UdpSocket::Dial("127.0.0.1", port);
  ASSERT_TRUE(s.ok()) << s.error().text;
  std::uint8_t byte = 1;
  // The send succeeds because UDP waits for no answer; the refusal comes back later and fails the
  // Read.
  ASSERT_TRUE((*s)->Write({&byte, 1}).ok());
  std::uint8_t buf[16];
  IoResult r = (*s)->Read(buf);
  ASSERT_TRUE(r.failed());
  EXPECT_NE(r.error.find(": connection refused"), std::string::npos) << r.error;
}

TEST(UdpSocket, DialFailsOnABadPort) {
  // 65535 is the highest 16-bit port, so this is the first value out of range.
  auto s = UdpSocket::Dial("127.0.0.1", "65536");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "dial udp: address 65536: invalid port");
}

}  // namespace
}  // namespace raziviz::platform
