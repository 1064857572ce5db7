#include "quic/Stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketAddress.h"
#include "platform/UdpSocket.h"
#include "quic/Connection.h"
#include "quic/TestServer.h"
#include "quic/UdpEndpoint.h"
#include "support/WaitFor.h"

namespace raziviz::quic {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ReadAll;
using testing::TestServer;
using testing::TrustingClient;

std::uint8_t patternByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 31 % 251); }

// Pair is a client connection and its server side over loopback.
class Pair {
 public:
  explicit Pair(const ServerConfig& sc = {}, const ClientConfig& cc = TrustingClient()) : server_(sc) {
    auto c = Connection::Dial("127.0.0.1", server_.Port(), cc);
    if (!c) {
      ADD_FAILURE() << c.error().text;
      return;
    }
    client = c.value();
    peer = server_.Accept();
  }
  bool ok() const { return client && peer; }

  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> peer;

 private:
  TestServer server_;
};

// openFromServer opens a stream on the server side and makes the client
// see it (a stream is announced by its first bytes).
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> openFromServer(Pair& p, const std::string& hello) {
  auto s = p.peer->OpenStream();
  if (!s) {
    ADD_FAILURE() << s.error().text;
    return {};
  }
  EXPECT_TRUE(s.value()->Write(Bytes(hello)).ok());
  auto c = p.client->AcceptStream();
  if (!c) {
    ADD_FAILURE() << c.error().text;
    return {};
  }
  std::vector<std::uint8_t> buf(hello.size());
  platform::IoResult r = platform::IoResult::Bytes(0);
  std::size_t got = 0;
  while (got < hello.size() && (r = c.value()->Read(std::span(buf).subspan(got))).ok()) got += r.n;
  EXPECT_EQ(std::string(buf.begin(), buf.end()), hello);
  return {s.value(), c.value()};
}

// LossyRelay passes datagrams between one client and a server on loopback,
// and drops the client's next datagrams of kDropSize bytes up to 1200 when
// told to (bare acknowledgements are far smaller, path MTU probes larger).
constexpr std::size_t kDropSize = 500;
constexpr std::size_t kProbeSize = 1200;

class LossyRelay {
 public:
  explicit LossyRelay(std::int64_t serverPort) {
    auto front = platform::UdpSocket::Listen();
    auto back = platform::UdpSocket::Listen();
    auto server = platform::Resolve(platform::Transport::Udp, "127.0.0.1", std::to_string(serverPort));
    if (!front || !back || !server || server.value().empty()) {
      ADD_FAILURE() << "relay sockets";
      return;
    }
    front_ = std::move(front.value());
    back_ = std::move(back.value());
    server_ = server.value().front();
    toServer_ = std::thread([this] { clientToServer(); });
    toClient_ = std::thread([this] { serverToClient(); });
  }
  ~LossyRelay() {
    if (front_) front_->Close();
    if (back_) back_->Close();
    if (toServer_.joinable()) toServer_.join();
    if (toClient_.joinable()) toClient_.join();
  }

  std::int64_t Port() const { return front_ ? front_->LocalPort() : 0; }
  void DropFromClient(int n) { drop_.fetch_add(n); }
  int Dropped() const { return dropped_.load(); }

 private:
  void clientToServer() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      platform::SocketAddress from;
      platform::IoResult r = front_->RecvFrom(buf, from);
      if (!r.ok()) return;
      {
        std::lock_guard lock(mu_);
        client_ = from;
      }
      if (int left = drop_.load();
          r.n >= kDropSize && r.n < kProbeSize && left > 0 && drop_.compare_exchange_strong(left, left - 1)) {
        dropped_.fetch_add(1);
        continue;
      }
      (void)back_->SendTo(std::span(buf).first(r.n), server_);
    }
  }
  void serverToClient() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      platform::SocketAddress from;
      platform::IoResult r = back_->RecvFrom(buf, from);
      if (!r.ok()) return;
      platform::SocketAddress to;
      {
        std::lock_guard lock(mu_);
        to = client_;
      }
      (void)front_->SendTo(std::span(buf).first(r.n), to);
    }
  }

  std::unique_ptr<platform::UdpSocket> front_;  // the client's side
  std::unique_ptr<platform::UdpSocket> back_;   // the server's side
  platform::SocketAddress server_;
  std::mutex mu_;
  platform::SocketAddress client_;  // mu_
  std::atomic<int> drop_{0};
  std::atomic<int> dropped_{0};
  std::thread toServer_;
  std::thread toClient_;
};

// On an idle connection a write leaves on the writer's own thread while the
// I/O thread sleeps; the timers of what it sent must still wake that
// thread: a lost packet is sent again. Neither side pings and the idle
// timeout is long, so without the loss timer nothing would ever resend it.
TEST(Stream, AWriteOnAnIdleConnectionIsSentAgainWhenLost) {
  ServerConfig sc;
  sc.IdleTimeout = 120s;
  TestServer server(sc);
  LossyRelay relay(server.Port());
  ClientConfig cc = TrustingClient();
  cc.IdleTimeout = 120s;
  cc.KeepAlive = 0ms;
  auto dialed = Connection::Dial("127.0.0.1", relay.Port(), cc);
  ASSERT_TRUE(dialed) << dialed.error().text;
  std::shared_ptr<Connection> client = dialed.value();
  std::shared_ptr<Connection> peer = server.Accept();
  ASSERT_TRUE(peer);
  auto opened = client->OpenStream();
  ASSERT_TRUE(opened);
  std::shared_ptr<Stream> out = opened.value();
  ASSERT_TRUE(out->Write(Bytes("hello")).ok());
  auto accepted = peer->AcceptStream();
  ASSERT_TRUE(accepted);
  std::shared_ptr<Stream> in = accepted.value();

  constexpr int kRounds = 5;
  const std::string ping(1000, 'p');  // a packet of its own, of a size the relay drops
  // Each side's bytes are counted by a reader of their own.
  auto counter = [](std::shared_ptr<Stream> stream, std::atomic<std::size_t>& got) {
    return std::async(std::launch::async, [stream, &got] {
      std::vector<std::uint8_t> buf(4096);
      for (platform::IoResult r = stream->Read(buf); r.ok(); r = stream->Read(buf)) got.fetch_add(r.n);
    });
  };
  std::atomic<std::size_t> got{0};      // by the server
  std::atomic<std::size_t> replied{0};  // by the client
  auto reading = counter(in, got);
  auto replies = counter(out, replied);
  // Declared after the readers, so ended first: a failed assertion must not
  // leave a reader blocked while its future waits for it.
  struct Closer {
    std::shared_ptr<Connection> a, b;
    ~Closer() {
      a->Close(0, "");
      b->Close(0, "");
    }
  } closer{client, peer};

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t sent = 5 + ping.size() * static_cast<std::size_t>(round);
    ASSERT_TRUE(raziviz::testing::WaitFor([&] { return got.load() == sent; }, 60s)) << "bytes never arrived";
    // The reply acknowledges what arrived: the next write finds the
    // connection idle (unless an acknowledgement of the reply is under way).
    ASSERT_TRUE(in->Write(Bytes("ok")).ok());
    ASSERT_TRUE(raziviz::testing::WaitFor([&] { return replied.load() == 2 * (round + 1u); }, 60s));
    relay.DropFromClient(1);
    ASSERT_TRUE(out->Write(Bytes(ping)).ok());
  }
  EXPECT_TRUE(raziviz::testing::WaitFor([&] { return got.load() == 5 + ping.size() * kRounds; }, 60s))
      << "the last bytes never arrived";
  EXPECT_EQ(relay.Dropped(), kRounds);
  // Some of the pings took the writer's own road (not asserted for each: a
  // delayed acknowledgement can leave the connection busy at that moment).
  EXPECT_GT(client->Stats().PacketsSentByWriters, 0u);
}

// A flow of writes that each find the last one acknowledged leaves on the
// writer's thread, and the loop leaves the acknowledgements to the writers
// too: the next write reads them before it sends. Nothing may be stranded
// by that. The writes go on until the writers have read some packets
// themselves (bounded), each as soon as the peer has read the one before;
// their total is beyond the send buffer (4 MiB), so unread
// acknowledgements would block the writer for good; and once the flow
// stops, what the peer sends must still reach the client, which no writer
// reads for.
TEST(Stream, AFlowOfWritesReadsItsAcknowledgementsAndStrandsNothing) {
  constexpr std::size_t kWrite = 16 * 1024;
  constexpr int kMinWrites = 320;  // 5 MiB
  constexpr int kMaxWrites = 4000;
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [back, out] = openFromServer(p, "go");
  ASSERT_TRUE(back && out);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t got = 0;  // mu
  std::string fault;      // mu
  auto reader = std::async(std::launch::async, [&, back = back] {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      platform::IoResult r = back->Read(buf);
      std::lock_guard lock(mu);
      if (!r.ok()) break;
      for (std::size_t i = 0; i < r.n && fault.empty(); ++i) {
        if (buf[i] != patternByte(got + i)) fault = "wrong byte at " + std::to_string(got + i);
      }
      got += r.n;
      cv.notify_all();
    }
    cv.notify_all();
  });
  struct Closer {
    std::shared_ptr<Connection> a, b;
    ~Closer() {
      a->Close(0, "");
      b->Close(0, "");
    }
  } closer{p.client, p.peer};

  std::vector<std::uint8_t> chunk(kWrite);
  std::uint64_t sent = 0;
  int writes = 0;
  // Where timed waits are coarse (Windows) the loop reads every packet
  // itself, and the writes only have to arrive.
  const bool writersRead = UdpEndpoint::FineTimedWaits();
  while (writes < kMinWrites ||
         (writersRead && writes < kMaxWrites && p.client->Stats().PacketsReceivedByWriters == 0)) {
    for (std::size_t i = 0; i < kWrite; ++i) chunk[i] = patternByte(sent + i);
    ASSERT_TRUE(out->Write(chunk).ok());
    sent += kWrite;
    ++writes;
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return got == sent || !fault.empty(); })) << "write " << writes;
    ASSERT_EQ(fault, "");
  }
  if (writersRead) {
    EXPECT_GT(p.client->Stats().PacketsReceivedByWriters, 0u) << writes << " writes";
  } else {
    EXPECT_EQ(p.client->Stats().PacketsReceivedByWriters, 0u);
  }

  // The flow has stopped: the peer's answer arrives without a write.
  ASSERT_TRUE(back->Write(Bytes("done")).ok());
  auto reading = std::async(std::launch::async, [out = out] {
    std::vector<std::uint8_t> answer(4);
    std::size_t n = 0;
    for (platform::IoResult r = platform::IoResult::Bytes(0); n < answer.size() && r.ok(); n += r.n) {
      r = out->Read(std::span(answer).subspan(n));
    }
    return std::string(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(std::min(n, answer.size())));
  });
  if (reading.wait_for(60s) != std::future_status::ready) {
    p.client->Close(0, "");  // ends the read
    FAIL() << "the answer never arrived";
  }
  EXPECT_EQ(reading.get(), "done");
}

TEST(Stream, BulkTransferThroughASlowReaderNeverStalls) {
  // 20 MB is far beyond the initial windows (512 KiB stream, 768 KiB
  // connection) and their ceilings: it only arrives if the reader's
  // consumption keeps returning credit.
  constexpr std::uint64_t kTotal = 20 * 1000 * 1000;
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "go");
  ASSERT_TRUE(out && in);
  auto writer = std::async(std::launch::async, [out = out] {
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::uint64_t sent = 0; sent < kTotal;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kTotal - sent));
      for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(sent + i);
      platform::IoResult r = out->Write(std::span(chunk).first(n));
      if (!r.ok()) return r.error;
      sent += n;
    }
    return out->CloseWrite().ok() ? std::string() : std::string("CloseWrite failed");
  });
  auto reader = std::async(std::launch::async, [in = in] {
    std::uint8_t buf[1024];
    std::uint64_t got = 0;
    for (;;) {
      platform::IoResult r = in->Read(buf);
      if (r.eof()) break;
      if (r.failed()) return "read failed: " + r.error;
      for (std::size_t i = 0; i < r.n; ++i) {
        if (buf[i] != patternByte(got + i)) return "wrong byte at " + std::to_string(got + i);
      }
      got += r.n;
      // A slow consumer: the sender runs into flow control over and over.
      if (got % (256 * 1024) < r.n) std::this_thread::sleep_for(1ms);
    }
    return got == kTotal ? std::string() : "got " + std::to_string(got) + " bytes";
  });
  ASSERT_EQ(reader.wait_for(120s), std::future_status::ready) << "transfer stalled";
  EXPECT_EQ(reader.get(), "");
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "");
}

// A QuickReader takes the messages it knows where they arrive while the
// reader waits at a boundary; the reader gets everything else, in order,
// and each byte goes to exactly one of them. Messages are 4 KiB, numbered;
// the QuickReader takes only those that start with 'Q' (each whole, never
// a part), so the others and every message behind one must reach Read.
// 600 messages (2.4 MB) are far beyond the stream's 512 KiB window: the
// bytes taken on the spot must give their credit back, or the writer
// stalls.
// The reader waits at each boundary in Read, or first in WaitReadable (as a
// reader does that gives its buffer back meanwhile).
class QuickReaderWaits : public ::testing::TestWithParam<bool> {};

TEST_P(QuickReaderWaits, TakesWholeMessagesAndLeavesTheRestToTheReader) {
  const bool waitFirst = GetParam();
  constexpr std::size_t kMessage = 4096;
  constexpr int kMessages = 600;
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "go");
  ASSERT_TRUE(out && in);

  std::mutex mu;
  std::vector<int> order;  // message numbers as they were taken, by either side
  int quick = 0;           // how many the QuickReader took
  std::string fault;       // what went wrong, if anything
  auto number = [](std::span<const std::uint8_t> m) { return static_cast<int>(m[1]) << 8 | static_cast<int>(m[2]); };
  in->SetQuickReader([&](std::span<const std::uint8_t> bytes) {
    Stream::QuickTake take;
    std::lock_guard lock(mu);
    while (bytes.size() - take.bytes >= kMessage && bytes[take.bytes] == 'Q') {
      order.push_back(number(bytes.subspan(take.bytes, kMessage)));
      ++quick;
      take.bytes += kMessage;
    }
    return take;
  });
  auto reader = std::async(std::launch::async, [&, in = in] {
    std::vector<std::uint8_t> buf(kMessage);
    for (;;) {
      in->AtBoundary();
      if (waitFirst) in->WaitReadable();
      std::size_t got = 0;
      while (got < kMessage) {
        platform::IoResult r = in->Read(std::span(buf).subspan(got));
        if (r.eof() && got == 0) return;
        if (!r.ok()) {
          std::lock_guard lock(mu);
          fault = "read: " + (r.eof() ? std::string("end inside a message") : r.error);
          return;
        }
        got += r.n;
      }
      std::lock_guard lock(mu);
      order.push_back(number(buf));
    }
  });
  std::vector<std::uint8_t> message(kMessage, 'x');
  for (int i = 0; i < kMessages; ++i) {
    // Every fifth message is the reader's alone; the others go one at a
    // time or, every seventh, two in one write.
    message[0] = i % 5 == 4 ? 'R' : 'Q';
    message[1] = static_cast<std::uint8_t>(i >> 8);
    message[2] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(out->Write(message).ok());
    if (i % 7 == 0) continue;
    ASSERT_TRUE(raziviz::testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return static_cast<int>(order.size()) == i + 1 || !fault.empty();
        },
        20s))
        << "message " << i << " never arrived";
  }
  ASSERT_TRUE(out->CloseWrite().ok());
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(fault, "");
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(order[i], i) << "out of order at " << i;
  EXPECT_GT(quick, 0) << "the QuickReader never ran";
}

INSTANTIATE_TEST_SUITE_P(Stream, QuickReaderWaits, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WaitReadableFirst" : "InRead";
});

// WaitReadable returns once a Read would not wait, and takes nothing: on
// bytes (which the Read then gets), the peer's end, the connection's end.
TEST(Stream, WaitReadableReturnsOnceAReadWouldNotWait) {
  struct Case {
    const char* name;
    void (*event)(Pair&, Stream& out);
    const char* bytes;  // what the Read then gets; nullptr: it fails or ends
    bool eof;
  };
  const Case cases[] = {
      {"bytes", [](Pair&, Stream& out) { EXPECT_TRUE(out.Write(Bytes("abc")).ok()); }, "abc", false},
      {"the peer's end", [](Pair&, Stream& out) { EXPECT_TRUE(out.CloseWrite().ok()); }, nullptr, true},
      {"the connection's end", [](Pair& p, Stream&) { p.peer->Close(0, "bye"); }, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.ok());
    auto [out, in] = openFromServer(p, "x");
    ASSERT_TRUE(out && in);
    auto waiter = std::async(std::launch::async, [in = in] { in->WaitReadable(); });
    EXPECT_NE(waiter.wait_for(0s), std::future_status::ready) << "returned with nothing to read";
    c.event(p, *out);
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    std::uint8_t buf[16];
    const platform::IoResult r = in->Read(buf);
    if (c.bytes != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), c.bytes);
    } else {
      EXPECT_EQ(r.eof(), c.eof);
      EXPECT_EQ(r.failed(), !c.eof);
    }
  }
}

// A message that arrives in two parts is the QuickReader's once it is
// whole: the first part waits in the stream without waking the reader, and
// the reader never sees a byte of it. Each message's halves are written
// apart, the second only once the QuickReader has been shown the first.
TEST(Stream, APartOfAMessageWaitsForItsRestWithoutWakingTheReader) {
  constexpr std::size_t kMessage = 4096;
  constexpr int kMessages = 40;
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "go");
  ASSERT_TRUE(out && in);

  std::mutex mu;
  std::vector<int> taken;  // message numbers the QuickReader took, in order
  int partsSeen = 0;       // deliveries that ended inside a message
  in->SetQuickReader([&](std::span<const std::uint8_t> bytes) {
    Stream::QuickTake take;
    std::lock_guard lock(mu);
    while (bytes.size() - take.bytes >= kMessage) {
      taken.push_back(static_cast<int>(bytes[take.bytes]) << 8 | static_cast<int>(bytes[take.bytes + 1]));
      take.bytes += kMessage;
    }
    take.restIsPart = take.bytes < bytes.size();
    if (take.restIsPart) ++partsSeen;
    return take;
  });
  std::atomic<std::size_t> readerBytes{0};
  auto reader = std::async(std::launch::async, [in = in, &readerBytes] {
    std::vector<std::uint8_t> buf(kMessage);
    for (;;) {
      in->AtBoundary();
      platform::IoResult r = in->Read(buf);
      if (!r.ok()) return;
      readerBytes += r.n;
    }
  });
  // Declared after the reader: on any failure the connection closes first,
  // which ends the reader's Read.
  struct CloseAtEnd {
    std::shared_ptr<Connection> c;
    ~CloseAtEnd() { c->Close(0, "test over"); }
  } closeAtEnd{p.client};

  std::vector<std::uint8_t> message(kMessage, 'x');
  auto number = [&](int i) {
    message[0] = static_cast<std::uint8_t>(i >> 8);
    message[1] = static_cast<std::uint8_t>(i);
  };
  // Whole messages until the QuickReader takes one: the reader then waits
  // at a boundary (it may take the first ones, before it gets there).
  bool waiting = false;
  for (int attempt = 0; attempt < 50 && !waiting; ++attempt) {
    const std::size_t before = readerBytes.load();
    number(1000 + attempt);
    ASSERT_TRUE(out->Write(message).ok());
    ASSERT_TRUE(raziviz::testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          waiting = !taken.empty();
          return waiting || readerBytes.load() >= before + kMessage;
        },
        20s));
  }
  ASSERT_TRUE(waiting) << "the QuickReader never ran";
  const std::size_t readBefore = readerBytes.load();
  {
    std::lock_guard lock(mu);
    taken.clear();
    partsSeen = 0;
  }
  for (int i = 0; i < kMessages; ++i) {
    number(i);
    const std::span<const std::uint8_t> all(message);
    ASSERT_TRUE(out->Write(all.first(kMessage / 2 + i)).ok());
    ASSERT_TRUE(raziviz::testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return partsSeen > i || readerBytes.load() != readBefore;
        },
        20s))
        << "the first part of message " << i << " was never shown to the QuickReader";
    ASSERT_EQ(readerBytes.load(), readBefore) << "the reader was woken for the first part of message " << i;
    ASSERT_TRUE(out->Write(all.subspan(kMessage / 2 + i)).ok());
    ASSERT_TRUE(raziviz::testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return static_cast<int>(taken.size()) > i;
        },
        20s))
        << "message " << i << " was never taken whole";
  }
  EXPECT_EQ(readerBytes.load(), readBefore);
  std::lock_guard lock(mu);
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(taken[i], i);
}

TEST(Stream, ManySmallStreamsKeepTheConnectionWindowOpen) {
  // Each stream carries far less than a credit batch, all of them together
  // twice the connection window: the connection-level credit must flow back
  // although no single stream asks for it. Every stream has a reader of its
  // own (as in the tunnel connector): with one reader taking streams in
  // turn, bytes of streams not yet read may fill the connection window
  // while the stream being read still waits for its rest.
  constexpr int kStreams = 1000;
  const std::string body(1600, 'b');
  Pair p;
  ASSERT_TRUE(p.ok());
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kStreams; ++i) {
      auto s = p.peer->OpenStream();
      if (!s) return s.error().text;
      if (!s.value()->Write(Bytes(body)).ok() || !s.value()->CloseWrite().ok()) return std::string("write");
    }
    return std::string();
  });
  std::atomic<int> whole{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto s = p.client->AcceptStream();
    ASSERT_TRUE(s) << s.error().text;
    readers.emplace_back(
        [s = s.value(), &body, &whole, &wrong] { (ReadAll(*s) == body ? whole : wrong).fetch_add(1); });
  }
  bool done = raziviz::testing::WaitFor([&] { return whole + wrong == kStreams; }, 60s);
  if (!done) p.client->Close(0, "stalled");  // frees the readers
  for (auto& t : readers) t.join();
  EXPECT_TRUE(done) << "transfer stalled: " << whole << " streams complete";
  EXPECT_EQ(wrong, 0);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "");
}

TEST(Stream, AStreamNobodyReadsHoldsBackOnlyItself) {
  constexpr std::size_t kBytes = 4 * 1024 * 1024;
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [stuckOut, stuckIn] = openFromServer(p, "stuck");
  auto [liveOut, liveIn] = openFromServer(p, "live");
  ASSERT_TRUE(stuckIn && liveIn);
  // Fills the stuck stream's window; the writer blocks for good.
  auto stuckWriter = std::async(std::launch::async, [out = stuckOut] {
    std::vector<std::uint8_t> big(kBytes, 's');
    return out->Write(big);
  });
  auto liveWriter = std::async(std::launch::async, [out = liveOut] {
    std::vector<std::uint8_t> big(kBytes, 'l');
    bool ok = out->Write(big).ok();
    return ok && out->CloseWrite().ok();
  });
  auto got = std::async(std::launch::async, [in = liveIn] { return ReadAll(*in, 64 * 1024); });
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << "the live stream stalled";
  EXPECT_EQ(got.get(), std::string(kBytes, 'l'));
  EXPECT_TRUE(liveWriter.get());
  p.client->Close(0, "done");  // frees the stuck writer
  ASSERT_EQ(stuckWriter.wait_for(10s), std::future_status::ready);
}

// openFrom opens a stream on opener's side and returns it with the other
// side's end once the first bytes, hello, have been read there.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> openFrom(Connection& opener, Connection& acceptor,
                                                                     const std::string& hello) {
  auto s = opener.OpenStream();
  if (!s) {
    ADD_FAILURE() << s.error().text;
    return {};
  }
  EXPECT_TRUE(s.value()->Write(Bytes(hello)).ok());
  auto a = acceptor.AcceptStream();
  if (!a) {
    ADD_FAILURE() << a.error().text;
    return {};
  }
  std::vector<std::uint8_t> buf(hello.size());
  std::size_t got = 0;
  platform::IoResult r = platform::IoResult::Bytes(0);
  while (got < hello.size() && (r = a.value()->Read(std::span(buf).subspan(got))).ok()) got += r.n;
  EXPECT_EQ(std::string(buf.begin(), buf.end()), hello);
  return {s.value(), a.value()};
}

// Streams whose readers have stopped hold their own windows and no more of
// the connection's: with eight of them full, four times the connection's
// first window together, a new stream still carries a message and its
// answer. Both ends receive alike, so both are tried: the streams opened by
// the server and unread by the client, and the other way round.
class StalledStreams : public ::testing::TestWithParam<bool> {};

TEST_P(StalledStreams, LeaveTheConnectionOpenForANewStream) {
  constexpr int kStalled = 8;
  const std::size_t window = ClientConfig{}.StreamWindow;
  ASSERT_EQ(window, ServerConfig{}.StreamWindow);
  ASSERT_GE(kStalled * window, 4 * ClientConfig{}.ConnectionWindow);
  Pair p;
  ASSERT_TRUE(p.ok());
  const bool fromServer = GetParam();
  Connection& sender = fromServer ? *p.peer : *p.client;
  Connection& receiver = fromServer ? *p.client : *p.peer;
  std::vector<std::shared_ptr<Stream>> outs, ins;
  // Each stream is opened and filled in turn; a later one is seen only once
  // its first bytes arrive, which is where credit running out shows first.
  auto stall = std::async(std::launch::async, [&] {
    for (int i = 0; i < kStalled; ++i) {
      auto [out, in] = openFrom(sender, receiver, "stalled");
      if (!out || !in) return false;
      // Twice the window: a window's worth arrives and waits unread, the
      // rest in the sender's buffer.
      if (!out->Write(std::vector<std::uint8_t>(2 * window, 's')).ok()) return false;
      outs.push_back(out);
      ins.push_back(in);
    }
    return true;
  });
  if (stall.wait_for(30s) != std::future_status::ready) {
    p.client->Close(0, "stalled");  // frees the waiting accept
    stall.wait();
    FAIL() << "only " << ins.size() << " of " << kStalled
           << " streams reached the other end: the unread ones hold the connection's credit";
  }
  ASSERT_TRUE(stall.get());
  // Each window counts the greeting read from it.
  const std::size_t full = kStalled * (window - std::string("stalled").size());
  auto held = [&] {
    std::size_t sum = 0;
    for (auto& in : ins) sum += in->Buffered();
    return sum;
  };
  EXPECT_TRUE(raziviz::testing::WaitFor([&] { return held() == full; }, 30s))
      << "the unread streams hold " << held() << " bytes, not " << full;
  auto echo = std::async(std::launch::async, [&] {
    auto [out, in] = openFrom(sender, receiver, "ping");
    if (!out || !in || !in->Write(Bytes("pong")).ok()) return std::string("<no stream>");
    std::vector<std::uint8_t> buf(4);
    std::size_t got = 0;
    platform::IoResult r = platform::IoResult::Bytes(0);
    while (got < buf.size() && (r = out->Read(std::span(buf).subspan(got))).ok()) got += r.n;
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  });
  const bool answered = echo.wait_for(10s) == std::future_status::ready;
  p.client->Close(0, "done");  // frees a stalled exchange
  EXPECT_TRUE(answered) << "the new stream got nothing through: the unread streams hold the connection's credit";
  if (answered) {
    EXPECT_EQ(echo.get(), "pong");
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, StalledStreams, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ReadByTheClient" : "ReadByTheServer");
                         });

// Closing a channel must not wait for the peer: a Write blocked on the
// peer's window gives up at once when another thread closes the sending
// side, and the peer gets what was queued, then a clean end.
TEST(Stream, CloseWriteDoesNotWaitForAWriteBlockedOnThePeer) {
  constexpr std::size_t kBytes = 8 * 1024 * 1024;  // more than ever fits
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "h");
  ASSERT_TRUE(out && in);
  const std::uint64_t before = p.peer->Stats().PacketsSent;
  auto writer = std::async(std::launch::async, [out = out] {
    std::vector<std::uint8_t> big(kBytes, 's');
    return out->Write(big);
  });
  // The reader takes nothing: once the window's worth has gone out (some
  // 360 packets), the writer waits for the peer for good.
  ASSERT_TRUE(raziviz::testing::WaitFor([&] { return p.peer->Stats().PacketsSent - before >= 300; }, 30s));
  auto closer = std::async(std::launch::async, [out = out] { return out->CloseWrite(); });
  ASSERT_EQ(closer.wait_for(10s), std::future_status::ready) << "CloseWrite waited for the blocked Write";
  EXPECT_TRUE(closer.get().ok());
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the blocked Write was not woken";
  EXPECT_TRUE(writer.get().failed());
  std::string got = ReadAll(*in, 64 * 1024);
  EXPECT_EQ(got.find_first_not_of('s'), std::string::npos) << got.substr(got.find_first_not_of('s'), 80);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), kBytes);
}

// A write with a deadline waits for room only until then: on a stream the
// peer never reads it fails as timed out, having queued what fit, and the
// connection carries on. With room, a past deadline changes nothing.
TEST(Stream, AWriteBlockedOnAFullSendBufferGoesOnOnceItsRestFits) {
  // The peer reads nothing: only its initial window (512 KiB) leaves and is
  // acknowledged. A write of 100 KiB more than the send buffer holds
  // (4 MiB) must still end: the room given back is less than a waiting
  // writer is otherwise woken for, but its last bytes fit in it.
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "h");
  ASSERT_TRUE(out && in);
  auto writer = std::async(std::launch::async, [out = out] {
    std::vector<std::uint8_t> big((4 << 20) + 100 * 1024, 'w');
    return out->Write(big);
  });
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "the writer was never woken";
  platform::IoResult r = writer.get();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.n, (4u << 20) + 100 * 1024);
}

TEST(Stream, BytesFilledInPlaceGoOutInOrderAndOnlyAsManyAsWereFilled) {
  // Writes and in-place writes take turns on one stream; an in-place
  // write's room spans several of the send buffer's chunks. What the peer
  // reads must be exactly the bytes written and filled, in order: room
  // reserved but not filled (a short fill, a fill of nothing) must never
  // reach it.
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "h");
  ASSERT_TRUE(out && in);
  std::string expected;
  std::uint64_t next = 0;  // of the pattern the fills put
  auto fillWith = [&](std::size_t want, std::size_t& roomSeen) {
    return [&, want](std::span<const std::span<std::uint8_t>> room) {
      std::size_t filled = 0;
      roomSeen = 0;
      for (std::span<std::uint8_t> piece : room) {
        roomSeen += piece.size();
        for (std::uint8_t& b : piece) {
          if (filled == want) break;
          b = patternByte(next);
          expected.push_back(static_cast<char>(patternByte(next)));
          ++next;
          ++filled;
        }
      }
      return filled;
    };
  };
  struct Step {
    const char* write;  // bytes of a plain Write, or
    std::size_t min;    // an in-place write's least room,
    std::size_t max;    // its most,
    std::size_t fill;   // and what its fill puts
  };
  const Step steps[] = {
      {"start:", 0, 0, 0},
      {nullptr, 1, 200000, 150000},  // several chunks
      {nullptr, 1, 100, 0},          // nothing filled
      {"|", 0, 0, 0},
      {nullptr, 5000, 6000, 10},  // a short fill
      {nullptr, 1, 70000, 70000},
      {":end", 0, 0, 0},
  };
  for (const Step& step : steps) {
    if (step.write != nullptr) {
      ASSERT_TRUE(out->Write(Bytes(step.write)).ok());
      expected += step.write;
      continue;
    }
    std::size_t roomSeen = 0;
    platform::IoResult r = out->WriteInPlace(step.min, step.max, fillWith(step.fill, roomSeen));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.n, step.fill);
    EXPECT_GE(roomSeen, step.min);
    EXPECT_LE(roomSeen, step.max);
  }
  ASSERT_TRUE(out->CloseWrite().ok());
  const std::string got = ReadAll(*in);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes read differ from those written and filled";

  // A closed stream takes no more, and its fill is never asked.
  bool asked = false;
  platform::IoResult r = out->WriteInPlace(1, 10, [&](std::span<const std::span<std::uint8_t>>) {
    asked = true;
    return std::size_t{10};
  });
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.errorKind, ErrorKind::Closed) << r.error;
  EXPECT_FALSE(asked);
}

TEST(Stream, WriteUntilGivesUpOnAPeerThatGrantsNoRoom) {
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "h");
  ASSERT_TRUE(out && in);
  EXPECT_TRUE(out->WriteUntil(Bytes("room"), std::chrono::steady_clock::now() - 1s).ok());

  auto writer = std::async(std::launch::async, [out = out] {
    std::vector<std::uint8_t> big(8 * 1024 * 1024, 's');  // more than ever fits
    return out->WriteUntil(big, std::chrono::steady_clock::now() + 300ms);
  });
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "the write waited past its deadline";
  platform::IoResult r = writer.get();
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.errorKind, ErrorKind::TimedOut) << r.error;
  EXPECT_FALSE(p.client->CloseInfo().Ended());
  EXPECT_FALSE(p.peer->CloseInfo().Ended());
}

TEST(Stream, ConcurrentWritesStayWhole) {
  // Records of several writers on one stream must arrive each in one
  // piece: header (writer, length) then the payload bytes, all equal. Half
  // the writers gather each record from three pieces (an empty one among
  // them for the shortest), which must stay together as one buffer does,
  // also when the send buffer fills in the middle of them.
  constexpr int kWriters = 4;
  constexpr int kRecords = 40;
  Pair p;
  ASSERT_TRUE(p.ok());
  auto s = p.client->OpenStream();
  ASSERT_TRUE(s);
  std::shared_ptr<Stream> out = s.value();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([out, w] {
      for (int r = 0; r < kRecords; ++r) {
        std::uint32_t len = static_cast<std::uint32_t>((r * 7919 + w * 104729) % 300000 + 1);
        std::vector<std::uint8_t> rec(5 + len, static_cast<std::uint8_t>('a' + w));
        rec[0] = static_cast<std::uint8_t>(w);
        for (int i = 0; i < 4; ++i) rec[1 + i] = static_cast<std::uint8_t>(len >> (8 * i));
        if (w % 2 == 0) {
          if (!out->Write(rec).ok()) return;
          continue;
        }
        const std::span<const std::uint8_t> whole(rec);
        const std::size_t cut = 5 + len / 3;
        const std::span<const std::uint8_t> pieces[] = {whole.first(5), whole.subspan(5, cut - 5), whole.subspan(cut)};
        if (!out->WriteGather(pieces).ok()) return;
      }
    });
  }
  auto reader = std::async(std::launch::async, [&] {
    auto in = p.peer->AcceptStream();
    if (!in) return in.error().text;
    std::string all = ReadAll(*in.value(), 64 * 1024);
    std::size_t at = 0;
    int records = 0;
    while (at < all.size()) {
      if (all.size() - at < 5) return std::string("truncated header");
      int w = static_cast<std::uint8_t>(all[at]);
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i)
        len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(all[at + 1 + i])) << (8 * i);
      if (w >= kWriters || all.size() - at - 5 < len) return "bad record at " + std::to_string(at);
      for (std::size_t i = 0; i < len; ++i) {
        if (all[at + 5 + i] != 'a' + w) return "interleaved bytes in record at " + std::to_string(at);
      }
      at += 5 + len;
      ++records;
    }
    return records == kWriters * kRecords ? std::string() : "records: " + std::to_string(records);
  });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(out->CloseWrite().ok());
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "");
}

TEST(Stream, FinFollowsEveryQueuedByte) {
  Pair p;
  ASSERT_TRUE(p.ok());
  auto s = p.client->OpenStream();
  ASSERT_TRUE(s);
  std::string data(3 * 1024 * 1024 + 17, 'q');
  ASSERT_TRUE(s.value()->Write(Bytes(data)).ok());
  ASSERT_TRUE(s.value()->CloseWrite().ok());
  EXPECT_TRUE(s.value()->CloseWrite().ok());  // again: no effect
  platform::IoResult late = s.value()->Write(Bytes("late"));
  EXPECT_TRUE(late.failed());
  auto in = p.peer->AcceptStream();
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAll(*in.value(), 64 * 1024), data);
}

TEST(Stream, ResetReachesThePeer) {
  Pair p;
  ASSERT_TRUE(p.ok());
  auto [out, in] = openFromServer(p, "x");
  ASSERT_TRUE(out && in);
  // The server abandons the stream: the client's reader fails with the code.
  out->Reset(7);
  std::uint8_t buf[16];
  platform::IoResult r = in->Read(buf);
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error, "stream reset by peer (error code 0x7)");
  EXPECT_EQ(r.errorKind, ErrorKind::Reset);
  // The client's writes fail once the server's STOP_SENDING arrives.
  EXPECT_TRUE(raziviz::testing::WaitFor([&in = in] { return in->Write(Bytes("y")).failed(); }));
  EXPECT_TRUE(out->Write(Bytes("z")).failed());
}

// A connection's end fails its streams with the end's text and kind: our
// own close is Closed (a write racing it is no failure to report), the
// peer's is Reset.
TEST(Stream, TheConnectionsEndFailsItsStreamsInItsKind) {
  struct Case {
    const char* name;
    bool ourClose;
    const char* text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"closed by us", true, "Application error 0x0 (local): bye", ErrorKind::Closed},
      {"closed by the peer", false, "Application error 0x0 (remote): bye", ErrorKind::Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.ok());
    auto [out, in] = openFromServer(p, "x");
    ASSERT_TRUE(out && in);
    (c.ourClose ? p.client : p.peer)->Close(0, "bye");
    ASSERT_TRUE(raziviz::testing::WaitFor([&] { return p.client->CloseInfo().Ended(); }));
    std::uint8_t buf[16];
    platform::IoResult r = in->Read(buf);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(r.errorKind, c.kind);
    platform::IoResult w = in->Write(Bytes("y"));
    ASSERT_TRUE(w.failed());
    EXPECT_EQ(w.error, c.text);
    EXPECT_EQ(w.errorKind, c.kind);
    auto accepted = p.client->AcceptStream();
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind, c.kind);
  }
}

TEST(Stream, OpenFailsAtOnceAtThePeersLimitAndRecovers) {
  ServerConfig sc;
  sc.MaxIncomingBidiStreams = 2;
  Pair p(sc);
  ASSERT_TRUE(p.ok());
  auto a = p.client->OpenStream();
  auto b = p.client->OpenStream();
  ASSERT_TRUE(a && b);
  auto c = p.client->OpenStream();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "stream limit reached: the peer allows no more streams");
  // Both sides finish both streams; the server grants new ones.
  for (auto* s : {&a, &b}) {
    ASSERT_TRUE(s->value()->Write(Bytes("bye")).ok());
    ASSERT_TRUE(s->value()->CloseWrite().ok());
    auto in = p.peer->AcceptStream();
    ASSERT_TRUE(in);
    EXPECT_EQ(ReadAll(*in.value()), "bye");
    ASSERT_TRUE(in.value()->CloseWrite().ok());
    EXPECT_EQ(ReadAll(*s->value()), "");
  }
  EXPECT_TRUE(raziviz::testing::WaitFor([&] { return bool(p.client->OpenStream()); }));
}

TEST(Stream, ThePeersStreamAllowanceIsReplenished) {
  // The client allows two server streams at a time; ten come one after the
  // other, each finished by both sides.
  ClientConfig cc = TrustingClient();
  cc.MaxIncomingBidiStreams = 2;
  Pair p({}, cc);
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::shared_ptr<Stream> out;
    ASSERT_TRUE(raziviz::testing::WaitFor([&] {
      auto s = p.peer->OpenStream();
      if (s) out = s.value();
      return bool(s);
    }));
    ASSERT_TRUE(out->Write(Bytes("n")).ok());
    ASSERT_TRUE(out->CloseWrite().ok());
    auto in = p.client->AcceptStream();
    ASSERT_TRUE(in);
    EXPECT_EQ(ReadAll(*in.value()), "n");
    ASSERT_TRUE(in.value()->CloseWrite().ok());
    EXPECT_EQ(ReadAll(*out), "");
  }
}

}  // namespace
}  // namespace raziviz::quic
