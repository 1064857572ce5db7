#include "net/connect/TcpConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpListener.h"
#include "platform/ThreadSet.h"
#include "support/RecordingHandler.h"
#include "support/SinkRecorder.h"
#include "support/WaitFor.h"

namespace raziviz::net::connect {
namespace {

using Recorder = raziviz::testing::RecordingHandler<net::LocalPayload, Bytes>;
using Kind = Recorder::Kind;
using raziviz::testing::SinkRecorder;
using raziviz::testing::WaitFor;

// Fixture: a local "service" listening on loopback, and a connection dialled
// to it whose server side the test drives.
class TcpConnectionTest : public ::testing::Test {
 protected:
  // A new handler starts with no events, which the burst test relies on when it calls this itself
  // between sizes.
  void SetUp() override {
    auto listener = platform::TcpListener::Listen();
    ASSERT_TRUE(listener.ok()) << listener.error().text;
    listener_ = std::move(*listener);
    handler_ = std::make_shared<Recorder>();
  }

  // dial connects to the service and accepts the server side.
  void dial() {
    // The system completes a loopback connect through the listener's backlog, so the dial can
    // return before Accept is called on this same thread.
    conn_ = TcpConnection::ConnectLocal("127.0.0.1", listener_->Port(), handler_, sink_.Sink(), threads_);
    ASSERT_NE(conn_, nullptr);
    auto accepted = listener_->Accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().text;
    service_ = std::move(*accepted);
  }

  // Must work in three states: never dialled, still open, and already closed by the test. The wait
  // for the end applies only if the connection became active, since otherwise no Inactive event
  // will come.
  void TearDown() override {
    if (conn_) conn_->Close();
    if (handler_->Count(Kind::Active) > 0) {
      EXPECT_TRUE(handler_->WaitInactive());
    }
    threads_.JoinAll();
  }

  // Where one payload stops and the next starts depends on how the reads fall, so tests compare
  // the concatenation instead of single pieces.
  static Bytes joined(const std::vector<Bytes>& payloads) {
    Bytes all;
    for (const Bytes& p : payloads) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::shared_ptr<Recorder> handler_;
  SinkRecorder sink_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<platform::TcpSocket> service_;
  // threads_ runs the pumps; TearDown joins it once the connection is closed.
  platform::ThreadSet threads_;
};

TEST_F(TcpConnectionTest, ServiceThatClosesAtOnceGivesActiveThenInactiveAndNoRead) {
  dial();
  service_->Close();
  ASSERT_TRUE(handler_->WaitInactive());
  auto events = handler_->Events();
  // Exactly two events also proves that no Read was reported for the empty stream.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Active);
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[1].kind, Kind::Inactive);
  EXPECT_NE(events[1].thread, std::this_thread::get_id());
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(TcpConnectionTest, ActiveComesBeforeConnectLocalReturnsAndBeforeAnyRead) {
  std::atomic<bool> returned{false};
  // Starts as true so that the test also fails if the handler is never called.
  bool returnedAtActive = true;
  std::shared_ptr<Connection> seen;
  handler_->onActive = [&](const std::shared_ptr<Connection>& c) {
    returnedAtActive = returned.load();
    seen = c;
  };
  // The service has already sent its greeting when the dial completes.
  std::thread service([&] {
    auto accepted = listener_->Accept();
    if (!accepted) return;
    const std::uint8_t hello[] = {'h', 'i'};
    (void)(*accepted)->Write(hello);
    service_ = std::move(*accepted);
  });
  conn_ = TcpConnection::ConnectLocal("127.0.0.1", listener_->Port(), handler_, sink_.Sink(), threads_);
  returned = true;
  // The thread assigns service_, so it must be finished before anyone else uses that member.
  // Joining ahead of the ASSERT matters too: destroying a thread that is still joinable ends the
  // process.
  service.join();
  ASSERT_NE(conn_, nullptr);
  EXPECT_FALSE(returnedAtActive);
  EXPECT_EQ(seen, conn_);
  ASSERT_TRUE(handler_->WaitReads(1));
  auto events = handler_->Events();
  EXPECT_EQ(events.front().kind, Kind::Active);
}

TEST_F(TcpConnectionTest, DataSentWithTheCloseArrivesInFullBeforeInactive) {
  dial();
  const Bytes data = {'l', 'a', 's', 't', ' ', 'w', 'o', 'r', 'd', 's'};
  ASSERT_TRUE(service_->Write(data).ok());
  service_->Close();
  ASSERT_TRUE(handler_->WaitInactive());
  EXPECT_EQ(joined(handler_->Payloads()), data);
  EXPECT_EQ(handler_->Events().back().kind, Kind::Inactive);
}

TEST_F(TcpConnectionTest, ABurstComesInOrderInPiecesOfAtMost4096Bytes) {
  // 10,000 bytes fit one read of the pump; 300,000 take several, each cut
  // into payloads.
  for (std::size_t size : {std::size_t{10000}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    // Replaces connection, handler and service for each size; otherwise the payloads of the
    // 10,000-byte run would be counted in the next one.
    TearDown();
    SetUp();
    dial();
    Bytes data(size);
    // i * 7 alone would repeat every 256 bytes; adding i / 256 shifts each such block by one, so
    // byte 0 is 0 and byte 256 is 1. Swapped pieces then show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    ASSERT_TRUE(service_->Write(data).ok());
    service_->Close();
    ASSERT_TRUE(handler_->WaitInactive());
    auto payloads = handler_->Payloads();
    // Rounds up to the fewest pieces possible at 4096 bytes each: 3 for 10,000 bytes and 74 for
    // 300,000. Short reads may give more.
    EXPECT_GE(payloads.size(), (size + 4095) / 4096);
    for (const Bytes& p : payloads) {
      EXPECT_GE(p.size(), 1u);
      EXPECT_LE(p.size(), 4096u);
    }
    EXPECT_EQ(joined(payloads), data);
  }
}

TEST_F(TcpConnectionTest, CloseFromAnotherThreadEndsTheWaitingPump) {
  dial();
  // The lambda holds its own shared_ptr, so the connection stays alive for the whole call.
  std::thread closer([conn = conn_] { conn->Close(); });
  closer.join();
  ASSERT_TRUE(handler_->WaitInactive());
  EXPECT_EQ(handler_->Count(Kind::Read), 0u);
  // The service sees the end, and the closed connection refuses writes.
  std::uint8_t buf[8];
  EXPECT_TRUE(service_->Read(buf).eof());
  const std::uint8_t byte = 1;
  EXPECT_FALSE(conn_->Write({&byte, 1}).ok());
}

TEST_F(TcpConnectionTest, WritesFromSeveralThreadsStayWhole) {
  dial();
  constexpr int kWriters = 3;
  constexpr int kWrites = 8;
  constexpr std::size_t kSize = 256 * 1024;  // beyond the socket buffer: sends come back short
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kWrites; ++i) {
        // Each block has its own fill value, from 1 for the first writer's first block to 2 * 8 +
        // 7 + 1 = 24 for the last one.
        Bytes block(kSize, static_cast<std::uint8_t>(w * kWrites + i + 1));
        EXPECT_TRUE(conn_->Write(block).ok());
      }
    });
  }
  Bytes got;
  std::vector<std::uint8_t> buf(65536);
  // Reads while the writers are still running; 6 MiB do not fit the socket buffers, so joining the
  // writers first would block for good.
  while (got.size() < kWriters * kWrites * kSize) {
    platform::IoResult r = service_->Read(buf);
    ASSERT_TRUE(r.ok());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  for (auto& t : writers) t.join();
  // Blocks may arrive in any order between threads. Only a block whose bytes differ among
  // themselves is an error, as it means two writes were interleaved.
  for (std::size_t block = 0; block < got.size() / kSize; ++block) {
    const std::uint8_t first = got[block * kSize];
    for (std::size_t i = 1; i < kSize; ++i) {
      ASSERT_EQ(got[block * kSize + i], first) << "block " << block << " is mixed at " << i;
    }
  }
}

TEST_F(TcpConnectionTest, PumpOutlivesItsOwnerAndFreesEverything) {
  // The handler keeps the connection, as a channel record does: a cycle that
  // must come apart when the pump ends.
  handler_->onActive = [keep = std::make_shared<std::shared_ptr<Connection>>()](const std::shared_ptr<Connection>& c) {
    *keep = c;
  };
  dial();
  std::weak_ptr<Connection> watch = conn_;
  conn_.reset();
  const Bytes data = {1, 2, 3};
  ASSERT_TRUE(service_->Write(data).ok());
  ASSERT_TRUE(handler_->WaitReads(1));
  service_->Close();
  ASSERT_TRUE(handler_->WaitInactive());
  handler_->onActive = nullptr;  // drops the handler's reference
  EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

TEST(TcpConnection, RefusedDialReportsOneLineAndCallsNoHandler) {
  std::uint16_t port = 0;
  {
    auto probe = platform::TcpListener::Listen();
    ASSERT_TRUE(probe.ok());
    port = (*probe)->Port();
  }
  auto handler = std::make_shared<Recorder>();
  SinkRecorder sink;
  platform::ThreadSet threads;
  auto conn = TcpConnection::ConnectLocal("127.0.0.1", port, handler, sink.Sink(), threads);
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(handler->Events().empty());
  const std::string p = std::to_string(port);
  EXPECT_EQ(sink.Lines(),
            std::vector<std::string>{"不能能连到内网服务器：127.0.0.1:" + p + " 原因：dial tcp 127.0.0.1:" + p +
                                     ": connect: connection refused 提示：请检查本地服务是否正常打开"});
}

TEST(TcpConnection, OutOfRangePortReachesTheDiallerAndFails) {
  auto handler = std::make_shared<Recorder>();
  SinkRecorder sink;
  platform::ThreadSet threads;
  EXPECT_EQ(TcpConnection::ConnectLocal("127.0.0.1", 70000, handler, sink.Sink(), threads), nullptr);
  EXPECT_EQ(sink.Lines(),
            std::vector<std::string>{"不能能连到内网服务器：127.0.0.1:70000 原因：dial tcp: address 70000: "
                                     "invalid port 提示：请检查本地服务是否正常打开"});
  EXPECT_TRUE(handler->Events().empty());
}

}  // namespace
}  // namespace raziviz::net::connect
