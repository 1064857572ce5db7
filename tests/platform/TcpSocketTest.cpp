#include "platform/TcpSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketProbe.h"
#include "platform/TcpListener.h"
#include "support/ProgramUnderTest.h"
#include "support/WaitFor.h"

namespace raziviz::platform {
namespace {

using raziviz::testing::WaitFor;

// kSendsWithoutWaiting: Windows sockets have no send that never waits, so
// WriteGatherNow sends nothing there.
#ifdef _WIN32
constexpr bool kSendsWithoutWaiting = false;
#else
constexpr bool kSendsWithoutWaiting = true;
#endif

// Pair is a dialled socket and the server side of the same connection.
struct Pair {
  // Members are destroyed in reverse order, so both ends of the connection go before the listener.
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpSocket> client;
  std::unique_ptr<TcpSocket> server;
};

// On a failure the pair comes back partly filled, since a fatal check cannot be used in a function
// that returns a value. Callers therefore have to test client and server before they use them.
Pair connectPair() {
  Pair p;
  auto listener = TcpListener::Listen();
  EXPECT_TRUE(listener.ok()) << listener.error().text;
  if (!listener) return p;
  p.listener = std::move(*listener);
  // Dialling before Accept does not block for ever: the system completes the connection and keeps
  // it in the listener's queue.
  auto client = TcpSocket::Dial("127.0.0.1:" + std::to_string(p.listener->Port()));
  EXPECT_TRUE(client.ok()) << client.error().text;
  if (!client) return p;
  p.client = std::move(*client);
  auto server = p.listener->Accept();
  EXPECT_TRUE(server.ok()) << server.error().text;
  if (server) p.server = std::move(*server);
  return p;
}

// freePort is a loopback port where nothing listens (it was free a moment ago).
std::uint16_t freePort() {
  auto listener = TcpListener::Listen();
  EXPECT_TRUE(listener.ok());
  // The port is read while the listener still exists; the listener is destroyed on return, and
  // dialling the port is then refused.
  return listener ? (*listener)->Port() : 1;
}

// Stops early when a read is not ok, so the result may be shorter than wanted and the caller's
// comparison fails. It is not cut to size either, so surplus bytes would show up as well.
std::vector<std::uint8_t> readAll(TcpSocket& s, std::size_t want) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < want) {
    IoResult r = s.Read(buf);
    if (!r.ok()) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  return out;
}

TEST(TcpSocket, DialledAndAcceptedSocketsHaveNoDelayAndKeepAlive) {
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  bool timesUnreadable = false;
  for (TcpSocket* s : {p.client.get(), p.server.get()}) {
    SCOPED_TRACE(s == p.client.get() ? "dialled" : "accepted");
    const testing::TcpOptions o = testing::ReadTcpOptions(s->Handle());
    EXPECT_GT(o.NoDelay, 0);
    EXPECT_GT(o.KeepAlive, 0);
    // Only Wine with both times unreadable is excused. One readable time, or any other system,
    // goes on to the checks below.
    if (raziviz::testing::UnderWine() && o.KeepAliveIdleSeconds == -1 && o.KeepAliveIntervalSeconds == -1) {
      timesUnreadable = true;
      continue;
    }
    EXPECT_EQ(o.KeepAliveIdleSeconds, 15);
    EXPECT_EQ(o.KeepAliveIntervalSeconds, 15);
  }
  EXPECT_EQ(p.client->RemoteAddress(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  // What one end calls its own address must be what the other end sees as the remote one.
  EXPECT_EQ(p.client->LocalAddress(), p.server->RemoteAddress());
  // The skip waits until the end, so the remaining checks have run by then.
  if (timesUnreadable) {
    GTEST_SKIP() << "no-delay, keep-alive and the addresses checked; the keep-alive times not: Wine 8 cannot "
                    "read them back (getsockopt TCP_KEEPALIVE and TCP_KEEPINTVL are not implemented)";
  }
}

TEST(TcpSocket, DialFailuresReadLikeNetworkErrors) {
  const std::string refusedPort = std::to_string(freePort());
  struct Case {
    const char* name;
    std::string host;
    std::string port;
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", refusedPort, "dial tcp 127.0.0.1:" + refusedPort + ": connect: connection refused",
       ErrorKind::Refused},
      {"port out of range", "127.0.0.1", "70000", "dial tcp: address 70000: invalid port", ErrorKind::Malformed},
      {"negative port", "127.0.0.1", "-1", "dial tcp: address -1: invalid port", ErrorKind::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TcpSocket::Dial(c.host, c.port);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  auto joined = TcpSocket::Dial("::1:80");
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().text, "dial tcp: address ::1:80: too many colons in address");
}

TEST(TcpSocket, WriteSendsEverythingInOrderDespitePartialWrites) {
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  // Far more than the socket buffers hold, so send() must return short counts.
  std::vector<std::uint8_t> data(8 << 20);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  // The bytes from iota repeat every 256, so a lost or doubled block of that length would go
  // unseen. Marking every 4099th byte breaks the pattern: byte 4099 would be 3 and becomes 4099 >>
  // 12 = 1.
  for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<std::uint8_t>(i >> 12);
  std::vector<std::uint8_t> got;
  // The reader needs its own thread. Write returns only when everything is sent, and with nobody
  // reading, the full buffers would block it for ever.
  std::thread reader([&] { got = readAll(*p.server, data.size()); });
  IoResult w = p.client->Write(data);
  // Joined before the fatal check, because leaving the test with a running thread object would end
  // the program.
  reader.join();
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(w.n, data.size());
  EXPECT_TRUE(got == data);
}

TEST(TcpSocket, WriteGatherSendsEveryPieceWholeAndInOrder) {
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  // Several hundred pieces (more than one system call takes), empty ones
  // among them, and far more bytes than the socket buffers hold.
  std::vector<std::vector<std::uint8_t>> pieces;
  std::vector<std::uint8_t> want;
  for (std::size_t i = 0; i < 700; ++i) {
    // Every seventh piece is empty, 100 of the 700. The others vary in size below 40000 bytes;
    // piece 1 has 7919.
    const std::size_t size = i % 7 == 0 ? 0 : (i * 7919) % 40000;
    std::vector<std::uint8_t> piece(size);
    // The content depends on the piece as well as the offset, so pieces sent in the wrong order do
    // not compare equal.
    for (std::size_t k = 0; k < size; ++k) piece[k] = static_cast<std::uint8_t>(i + k / 3);
    want.insert(want.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  // The spans only point into pieces, which must stay alive and unchanged until WriteGather has
  // returned.
  std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = readAll(*p.server, want.size()); });
  IoResult w = p.client->WriteGather(spans);
  reader.join();
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(w.n, want.size());
  EXPECT_TRUE(got == want);
}

TEST(TcpSocket, WriteGatherFailureNamesThePieceThatDidNotGoOut) {
  // As Write of each piece in turn would: empty pieces go out even on a
  // closed socket, the first piece with bytes fails.
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  p.client->Close();
  const std::uint8_t byte = 1;
  const std::span<const std::uint8_t> pieces[] = {{}, {}, {&byte, 1}, {}, {&byte, 1}};
  IoResult w = p.client->WriteGather(pieces);
  ASSERT_TRUE(w.failed());
  // On failure the count is the index of the piece that failed, not a number of bytes: pieces 0
  // and 1 are empty and pass, piece 2 has a byte and fails.
  EXPECT_EQ(w.n, 2u);
  EXPECT_EQ(w.error, p.client->Write({&byte, 1}).error);
}

// A send that must not wait may stop inside a piece; the caller passes that
// piece again, first, to its next WriteGather, which must skip what went
// out. The peer reads nothing at first and both buffers are small, so the
// quick send cannot take everything. A second quick send, once the peer has
// read what the first sent (the socket has room again), must send nothing:
// from the same pieces it would send the begun piece's start again.
TEST(TcpSocket, TheRestOfAPieceBegunWithoutWaitingGoesOnceWithTheNextWrite) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    // whole is how many pieces the quick send gets out whole: it takes
    // more than a few KiB and less than 3 MiB.
    std::size_t whole;
  };
  const Case cases[] = {
      {"it stops in the first piece", {3 << 20, 0, 1 << 20}, 0},
      {"whole pieces and empty ones before the one it stops in", {1000, 0, 2000, 0, 3 << 20, 0, 1 << 20}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectPair();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_TRUE(testing::SetBufferSize(p.client->Handle(), testing::Buffer::Send, 16 * 1024));
    ASSERT_TRUE(testing::SetBufferSize(p.server->Handle(), testing::Buffer::Receive, 16 * 1024));
    // Each byte is its place in the stream modulo a prime: a byte sent
    // twice or left out shifts everything after it.
    std::vector<std::uint8_t> want(std::accumulate(c.sizes.begin(), c.sizes.end(), std::size_t{0}));
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i % 251);
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t at = 0;
    for (std::size_t size : c.sizes) {
      pieces.push_back(std::span<const std::uint8_t>(want).subspan(at, size));
      at += size;
    }

    const TcpSocket::WrittenNow now = p.client->WriteGatherNow(pieces);
    if (!kSendsWithoutWaiting) {
      EXPECT_EQ(now.bytes, 0u);
      EXPECT_EQ(now.whole, 0u);
    } else {
      ASSERT_GT(now.bytes, 0u);
      ASSERT_LT(now.bytes, 3u << 20) << "the socket took 3 MiB at once";
      EXPECT_EQ(now.whole, c.whole);
    }
    std::vector<std::uint8_t> got = readAll(*p.server, now.bytes);
    ASSERT_EQ(got.size(), now.bytes);
    const auto rest = std::span(pieces).subspan(now.whole);
    const TcpSocket::WrittenNow again = p.client->WriteGatherNow(rest);
    EXPECT_EQ(again.bytes, 0u);
    EXPECT_EQ(again.whole, 0u);

    std::thread reader([&] {
      std::vector<std::uint8_t> buf(65536);
      for (IoResult r; (r = p.server->Read(buf)).ok();) {
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      }
    });
    IoResult w = p.client->WriteGather(rest);
    p.client->Close();
    reader.join();
    ASSERT_TRUE(w.ok()) << w.error;
    EXPECT_EQ(w.n, want.size() - now.bytes);
    ASSERT_EQ(got.size(), want.size());
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_EQ(differ.first, got.end()) << "first wrong byte at " << differ.first - got.begin();
  }
  if (!kSendsWithoutWaiting) {
    GTEST_SKIP() << "each byte arrived once, but nothing was owed: Windows sockets have no send that never "
                    "waits, so the quick send sent nothing";
  }
}

TEST(TcpSocket, CloseFromAnotherThreadEndsABlockedRead) {
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  IoResult result;
  std::thread reader([&] {
    std::uint8_t buf[16];
    started = true;
    result = p.client->Read(buf);
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  p.client->Close();
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  reader.join();
  EXPECT_TRUE(result.eof());

  // The peer sees the end of the stream; our writes now fail; Close again is harmless.
  std::uint8_t buf[16];
  EXPECT_TRUE(p.server->Read(buf).eof());
  std::uint8_t byte = 1;
  IoResult w = p.client->Write({&byte, 1});
  ASSERT_TRUE(w.failed());
  EXPECT_NE(w.error.find("use of closed network connection"), std::string::npos) << w.error;
  EXPECT_EQ(w.errorKind, ErrorKind::Closed) << w.error;
  p.client->Close();
}

TEST(TcpSocket, ReadReadyFillsPiecesInOrderNeverWaitingAndEndsAtThePeersEnd) {
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  ReadySource* ready = p.client->Ready();
  if (!kSendsWithoutWaiting) {
    // Windows sockets have no read that never waits: readers read as ever.
    EXPECT_EQ(ready, nullptr);
    return;
  }
  ASSERT_NE(ready, nullptr);
  std::uint8_t a[3], b[4], c[5];
  const std::span<std::uint8_t> pieces[] = {a, {}, b, c};
  // Nothing sent yet: nothing read, at once.
  IoResult r = ready->ReadReady(pieces);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.n, 0u);

  ASSERT_TRUE(p.server->Write(std::span(reinterpret_cast<const std::uint8_t*>("0123456789"), 10)).ok());
  ready->WaitReady();
  std::size_t got = 0;
  std::string read;
  // Each read fills the pieces from the first (the empty one skipped); a
  // read may take only part of the ten bytes.
  while (got < 10) {
    r = ready->ReadReady(pieces);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_GT(r.n, 0u) << "WaitReady returned with nothing to read";
    std::string all(reinterpret_cast<char*>(a), 3);
    all.append(reinterpret_cast<char*>(b), 4).append(reinterpret_cast<char*>(c), 5);
    read += all.substr(0, r.n);
    got += r.n;
    if (got < 10) ready->WaitReady();
  }
  EXPECT_EQ(read, "0123456789");

  p.server->Close();
  ready->WaitReady();
  EXPECT_TRUE(ready->ReadReady(pieces).eof());
}

TEST(TcpSocket, ReadReadyFillsManyPiecesInOrderAsFarAsOneCallTakes) {
  // One call takes up to 256 pieces; a few are described on the stack, more
  // in a list of the thread's own.
  constexpr std::size_t kPieceSize = 3;
  constexpr std::size_t kOneCall = 256;
  for (std::size_t count : {std::size_t{8}, std::size_t{9}, std::size_t{40}, std::size_t{300}}) {
    SCOPED_TRACE(count);
    Pair p = connectPair();
    ASSERT_TRUE(p.client && p.server);
    ReadySource* ready = p.client->Ready();
    if (ready == nullptr) return;  // no such reads on this system
    std::vector<std::uint8_t> sent(count * kPieceSize);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(p.server->Write(sent).ok());
    std::vector<std::uint8_t> room(sent.size());
    std::vector<std::uint8_t> read;
    while (read.size() < sent.size()) {
      ready->WaitReady();
      std::fill(room.begin(), room.end(), 0);
      std::vector<std::span<std::uint8_t>> pieces;
      for (std::size_t i = 0; i < count; ++i) pieces.emplace_back(room.data() + i * kPieceSize, kPieceSize);
      const IoResult r = ready->ReadReady(pieces);
      ASSERT_TRUE(r.ok()) << r.error;
      ASSERT_GT(r.n, 0u);
      ASSERT_LE(r.n, std::min(count, kOneCall) * kPieceSize);
      read.insert(read.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    EXPECT_EQ(read, sent);
  }
}

TEST(TcpSocket, CloseFromAnotherThreadEndsWaitReady) {
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  ReadySource* ready = p.client->Ready();
  if (ready == nullptr) return;  // no such reads on this system
  std::thread waiter([ready] { ready->WaitReady(); });
  p.client->Close();
  waiter.join();
  std::uint8_t byte = 0;
  const std::span<std::uint8_t> pieces[] = {std::span(&byte, 1)};
  EXPECT_TRUE(ready->ReadReady(pieces).eof());
}

// WaitGathered lets bytes gather without ending for them; what ends it
// early must still end it at once, or a pump would hold a closed
// connection's thread for the whole hold. Each case sends a few bytes
// first, which must not be lost by the wait.
TEST(TcpSocket, WaitGatheredEndsAtItsHoldOrAtOnceOnCloseOrThePeersEnd) {
  enum class Then { Nothing, CloseHere, PeerCloses };
  struct Case {
    const char* name;
    std::chrono::nanoseconds hold;
    Then then;
  } cases[] = {
      {"the hold ends", std::chrono::milliseconds(1), Then::Nothing},
      {"closed from another thread", std::chrono::hours(1), Then::CloseHere},
      {"the peer closes", std::chrono::hours(1), Then::PeerCloses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectPair();
    ASSERT_TRUE(p.client && p.server);
    ReadySource* ready = p.client->Ready();
    if (ready == nullptr) return;  // no such reads on this system
    ASSERT_TRUE(p.server->Write(std::span(reinterpret_cast<const std::uint8_t*>("abc"), 3)).ok());
    auto waiting = std::async(std::launch::async, [ready, &c] { ready->WaitGathered(c.hold.count()); });
    if (c.then == Then::CloseHere) p.client->Close();
    if (c.then == Then::PeerCloses) p.server->Close();
    if (waiting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      p.client->Close();  // ends the wait
      FAIL() << "WaitGathered did not end";
    }
    std::uint8_t buf[8];
    const std::span<std::uint8_t> pieces[] = {buf};
    IoResult r = ready->ReadReady(pieces);
    if (c.then == Then::CloseHere) {
      EXPECT_TRUE(r.eof());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "abc");
  }
}

TEST(TcpSocket, WriteToAResetConnectionFailsWithoutASignal) {
  Pair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  // Unread data at close makes the peer send a reset.
  std::uint8_t byte = 7;
  ASSERT_TRUE(p.client->Write({&byte, 1}).ok());
  std::uint8_t buf[1];
  // Takes the first byte, which shows that the connection works; the second one is left unread on
  // purpose.
  ASSERT_TRUE(p.server->Read(buf).ok());
  ASSERT_TRUE(p.client->Write({&byte, 1}).ok());
  // The byte must have arrived before the server closes, or there would be no unread data at that
  // moment.
  ASSERT_TRUE(WaitFor([&] { return testing::PendingBytes(p.server->Handle()) > 0; }));
  p.server.reset();
  std::vector<std::uint8_t> chunk(1024, 1);
  IoResult w;
  // The first writes may still succeed, as the reset takes time to arrive. The loop ends at the
  // first failure or after 10000 chunks. A write on a reset connection can raise SIGPIPE on Linux,
  // which would end the test program.
  for (int i = 0; i < 10000 && (w = p.client->Write(chunk)).ok(); ++i) {
  }
  ASSERT_TRUE(w.failed());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
  // the system's own reason may follow.
  EXPECT_EQ(w.error.rfind("write tcp " + p.client->LocalAddress() + "->" + p.client->RemoteAddress() + ": ", 0), 0u)
      << w.error;
  EXPECT_EQ(w.errorKind, ErrorKind::Reset) << w.error;
}

TEST(TcpListener, CloseEndsABlockedAccept) {
  auto listener = TcpListener::Listen();
  ASSERT_TRUE(listener.ok());
  std::atomic<bool> done{false};
  Error error;
  std::thread acceptor([&] {
    auto r = (*listener)->Accept();
    if (!r) error = r.error();
    done = true;
  });
  (*listener)->Close();
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  acceptor.join();
  EXPECT_EQ(error.text, "accept tcp " + (*listener)->Address() + ": use of closed network connection");
  EXPECT_EQ(error.kind, ErrorKind::Closed);
}

TEST(TcpSocket, DialsIpv6LoopbackInBrackets) {
  // Port "0" lets the system pick a free one.
  auto listener = TcpListener::Listen("::1", "0");
  if (!listener) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().text;
  const std::string port = std::to_string((*listener)->Port());
  for (const std::string& host : {std::string("::1"), std::string("[::1]")}) {
    SCOPED_TRACE(host);
    auto s = TcpSocket::Dial(host, port);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ((*s)->RemoteAddress(), "[::1]:" + port);
    // Takes the connection of this round out of the queue, so the next host starts with an empty
    // one.
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted.ok());
  }
}

}  // namespace
}  // namespace raziviz::platform
