#include "net/cmd/TcpConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Protol/CmdProtol.h"
#include "platform/ThreadSet.h"
#include "support/RecordingHandler.h"
#include "support/ScriptedControlServer.h"
#include "support/SinkRecorder.h"

namespace raziviz::net::cmd {
namespace {

using Recorder = raziviz::testing::RecordingHandler<rzv::CmdMessage>;
using Kind = Recorder::Kind;
using raziviz::testing::ScriptedControlServer;
using raziviz::testing::SinkRecorder;

// Fixture: the control dialler connected to a scripted server, with a
// handler that records every call.
class CmdTcpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ok()) << server_.Error();
    handler_ = std::make_shared<Recorder>();
    conn_ = TcpConnection::Connect(server_.Host(), server_.Port(), handler_, sink_.Sink(), threads_);
    ASSERT_NE(conn_, nullptr);
    // Connect can return before the server has accepted, and the tests send at once, so the
    // server's side has to exist first.
    ASSERT_TRUE(server_.WaitForConnections(1));
  }
  void TearDown() override {
    // Closing comes first because it ends the pump's read; joining before that would wait for a
    // pump that still waits for data. In some tests the pump has already ended, so Close must also
    // work then.
    if (conn_) conn_->Close();
    EXPECT_TRUE(handler_->WaitInactive());
    threads_.JoinAll();
  }

  // The type is an int so that a test can encode a number without a name, such as 7.
  static std::vector<std::uint8_t> frame(int type, const std::string& data) {
    return protol::CmdEncode(ScriptedControlServer::Message(type, data));
  }

  ScriptedControlServer server_;
  SinkRecorder sink_;
  std::shared_ptr<Recorder> handler_;
  std::shared_ptr<Connection> conn_;
  // threads_ runs the pump; TearDown joins it once the connection is closed.
  platform::ThreadSet threads_;
};

TEST_F(CmdTcpConnectionTest, FramesArriveWholeAndInOrderHoweverTheyAreCut) {
  // Three frames in one write, then one far larger than the read buffer,
  // then one written a byte at a time.
  std::vector<std::uint8_t> bytes;
  for (const char* data : {"one", "two", "three"}) {
    auto f = frame(rzv::CmdMessage::TIPS, data);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(server_.SendRaw(bytes));
  const std::string big(10000, 'x');
  ASSERT_TRUE(server_.SendRaw(frame(rzv::CmdMessage::LOCAL_INNER_WEAR, big)));
  for (std::uint8_t b : frame(7, "last")) {
    // Each byte goes out in a write of its own, so the header as well as the payload may reach the
    // reader in pieces.
    ASSERT_TRUE(server_.SendRaw({&b, 1}));
  }
  ASSERT_TRUE(handler_->WaitReads(5));
  auto got = handler_->Payloads();
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> data = {"one", "two", "three", big, "last"};
  // These are the numbers of the types sent above: TIPS is 3 and LOCAL_INNER_WEAR is 2. The
  // unknown 7 arrives unchanged, so this layer does not filter types.
  const std::vector<int> types = {3, 3, 3, 2, 7};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].data(), data[i]);
    EXPECT_EQ(static_cast<int>(got[i].type()), types[i]);
  }
  EXPECT_TRUE(sink_.Lines().empty());
  // No Inactive call yet means that the pump is still reading after the last frame.
  EXPECT_EQ(handler_->Count(Kind::Inactive), 0u);
}

TEST_F(CmdTcpConnectionTest, ActiveOnTheDiallingThreadThenReadsAndInactiveOnThePump) {
  ASSERT_TRUE(server_.SendRaw(frame(rzv::CmdMessage::TIPS, "x")));
  ASSERT_TRUE(handler_->WaitReads(1));
  server_.CloseLatest();
  ASSERT_TRUE(handler_->WaitInactive());
  auto events = handler_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::Active);
  // SetUp made the connection on the thread that runs this test body, so the ids match if Active
  // was called from within Connect.
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[1].kind, Kind::Read);
  EXPECT_EQ(events[2].kind, Kind::Inactive);
  EXPECT_NE(events[1].thread, std::this_thread::get_id());
  EXPECT_EQ(events[2].thread, events[1].thread);
  // The end between frames is not reported.
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(CmdTcpConnectionTest, AFrameWithAnotherMagicIsReportedOnceAndEndsThePump) {
  const std::vector<std::uint8_t> tunnelFrame = {0x00, 0x00, 0x27, 0x0F, 0x00, 0x00, 0x00, 0x00};
  ASSERT_TRUE(server_.SendRaw(tunnelFrame));
  ASSERT_TRUE(handler_->WaitInactive());
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{kOtherMagicText});
  // The frame is refused before the handler sees it, so even an empty payload causes no Read.
  EXPECT_EQ(handler_->Count(Kind::Read), 0u);
}

TEST(CmdTcpConnection, RefusedDialReportsOneLineAndCallsNoHandler) {
  std::uint16_t port = 0;
  {
    ScriptedControlServer probe;
    ASSERT_TRUE(probe.Ok());
    port = probe.Port();
  }
  auto handler = std::make_shared<Recorder>();
  SinkRecorder sink;
  platform::ThreadSet threads;
  EXPECT_EQ(TcpConnection::Connect("127.0.0.1", port, handler, sink.Sink(), threads), nullptr);
  const std::string p = std::to_string(port);
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"不能能连到服务器：127.0.0.1:" + p +
                                                   " 原因：dial tcp 127.0.0.1:" + p + ": connect: connection refused"});
  EXPECT_TRUE(handler->Events().empty());
}

}  // namespace
}  // namespace raziviz::net::cmd
