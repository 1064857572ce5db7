#include "quic/SendScheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quic/SendSource.h"

namespace raziviz::quic {
namespace {

// FakeStream is a stream's sending side without a connection: bytes the
// test queues, and a FIN it asks for.
class FakeStream : public SendSource {
 public:
  explicit FakeStream(std::int64_t id) : io(std::make_shared<StreamIo>(id, nullptr, this)) {}

  void Queue(std::size_t n, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(n, fill);
    buf.Append(bytes);
  }

  Unsent GatherUnsent(std::uint64_t from, std::span<SendBuffer::Piece> out, std::size_t maxBytes,
                      bool finSent) override {
    ++looks;
    Unsent u;
    u.pieces = buf.Gather(from, out, maxBytes);
    for (std::size_t i = 0; i < u.pieces; ++i) u.bytes += out[i].len;
    u.fin = fin && !finSent && from + u.bytes == buf.End();
    return u;
  }

  SendBuffer buf;
  bool fin = false;
  int looks = 0;  // times the scheduler looked at the buffer
  std::shared_ptr<StreamIo> io;
};

// Packet is what one packet carried of one stream.
struct Packet {
  std::int64_t id = -1;  // -1: nothing to send
  std::size_t bytes = 0;
  bool fin = false;
};

// sendOne plays the library's part for one packet of at most room stream
// bytes: it takes what fits of the offer, and the FIN when all of it fits.
Packet sendOne(SendScheduler& sched, std::size_t room, bool connBlocked = false) {
  SendScheduler::Pick pick;
  if (!sched.Next(connBlocked, pick)) return {};
  std::size_t sent = std::min(room, pick.offered);
  bool fin = pick.fin && sent == pick.offered;
  sched.Advance(*pick.stream, sent, pick.fin, pick.offered);
  return Packet{pick.stream->Id, sent, fin};
}

// turns lists the streams that packets served, run-length encoded as
// (id, bytes).
std::vector<std::pair<std::int64_t, std::size_t>> turns(SendScheduler& sched, std::size_t room, int maxPackets) {
  std::vector<std::pair<std::int64_t, std::size_t>> out;
  for (int i = 0; i < maxPackets; ++i) {
    Packet p = sendOne(sched, room);
    if (p.id < 0) break;
    if (!out.empty() && out.back().first == p.id) {
      out.back().second += p.bytes;
    } else {
      out.emplace_back(p.id, p.bytes);
    }
  }
  return out;
}

TEST(SendScheduler, StreamsTakeTurnsInBursts) {
  constexpr std::size_t kRoom = 1000;
  SendScheduler sched;
  FakeStream a(0), b(4);
  a.Queue(3 * SendScheduler::kBurst, 'a');
  b.Queue(3 * SendScheduler::kBurst, 'b');
  sched.Queue(a.io);
  sched.Queue(b.io);

  auto got = turns(sched, kRoom, 1000);
  ASSERT_GE(got.size(), 6u);
  // Every turn but the last of each stream is at least a burst and at most
  // a burst plus one packet; the streams alternate.
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, i % 2 == 0 ? 0 : 4);
    if (i + 2 < got.size()) {
      EXPECT_GE(got[i].second, SendScheduler::kBurst);
      EXPECT_LT(got[i].second, SendScheduler::kBurst + kRoom);
    }
  }
  EXPECT_EQ(a.io->sentOffset, 3 * SendScheduler::kBurst);
  EXPECT_EQ(b.io->sentOffset, 3 * SendScheduler::kBurst);
  EXPECT_EQ(sched.Queued(), 0u);
}

TEST(SendScheduler, ASmallMessageLeavesWholeBeforeTheNextStream) {
  SendScheduler sched;
  FakeStream bulk(0), small(4);
  bulk.Queue(10 * SendScheduler::kBurst, 'x');
  small.Queue(3000, 's');
  small.fin = true;
  sched.Queue(small.io);
  sched.Queue(bulk.io);

  auto got = turns(sched, 1200, 5);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::int64_t{4}, std::size_t{3000}));
  EXPECT_EQ(got[1].first, 0);
  EXPECT_TRUE(small.io->finSent);
}

TEST(SendScheduler, FinGoesWithTheLastByteOnly) {
  SendScheduler sched;
  FakeStream s(0);
  s.Queue(2500, 'f');
  s.fin = true;
  sched.Queue(s.io);

  std::vector<Packet> packets;
  for (Packet p = sendOne(sched, 1000); p.id >= 0; p = sendOne(sched, 1000)) packets.push_back(p);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_FALSE(packets[0].fin);
  EXPECT_FALSE(packets[1].fin);
  EXPECT_TRUE(packets[2].fin);
  EXPECT_EQ(packets[2].bytes, 500u);
  EXPECT_TRUE(s.io->finSent);
  EXPECT_FALSE(s.io->inSendQueue);
  // A bare FIN (no bytes at all) goes too.
  FakeStream bare(4);
  bare.fin = true;
  sched.Queue(bare.io);
  Packet p = sendOne(sched, 1000);
  EXPECT_EQ(p.id, 4);
  EXPECT_EQ(p.bytes, 0u);
  EXPECT_TRUE(p.fin);
  EXPECT_EQ(sendOne(sched, 1000).id, -1);
}

TEST(SendScheduler, BytesAppendedAfterALookAreFoundAndLooksAreRare) {
  SendScheduler sched;
  FakeStream s(0);
  s.Queue(10000, 'a');
  sched.Queue(s.io);
  // One look describes the 10,000 bytes; packets are cut from it without
  // looking again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sendOne(sched, 1000).bytes, 1000u);
  EXPECT_EQ(s.looks, 1);
  // More bytes arrive while the stream is still queued: they follow.
  s.Queue(4000, 'b');
  std::size_t total = 0;
  for (Packet p = sendOne(sched, 1000); p.id >= 0; p = sendOne(sched, 1000)) total += p.bytes;
  EXPECT_EQ(total, 9000u);
  EXPECT_EQ(s.io->sentOffset, 14000u);
  EXPECT_FALSE(s.io->inSendQueue);
}

TEST(SendScheduler, OfferStartsAtTheFirstUnsentByteAcrossPieces) {
  SendScheduler sched;
  FakeStream s(0);
  // Two chunks' worth, so the look yields two pieces.
  std::vector<std::uint8_t> bytes(SendBuffer::kChunkSize + 100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 253);
  s.buf.Append(bytes);
  sched.Queue(s.io);
  std::size_t first = SendBuffer::kChunkSize - 10;
  EXPECT_EQ(sendOne(sched, first).bytes, first);

  SendScheduler::Pick pick;
  ASSERT_TRUE(sched.Next(false, pick));
  std::vector<std::uint8_t> offered;
  for (std::size_t i = 0; i < pick.count; ++i) {
    offered.insert(offered.end(), pick.vecs[i].base, pick.vecs[i].base + pick.vecs[i].len);
  }
  EXPECT_EQ(pick.offered, offered.size());
  EXPECT_EQ(offered, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end()));
}

TEST(SendScheduler, WithoutConnectionCreditOnlyABareFinGoesAndOthersKeepTheirPlace) {
  SendScheduler sched;
  FakeStream data(0), finOnly(4);
  data.Queue(500, 'd');
  finOnly.fin = true;
  sched.Queue(data.io);
  sched.Queue(finOnly.io);

  Packet p = sendOne(sched, 1000, /*connBlocked=*/true);
  EXPECT_EQ(p.id, 4);
  EXPECT_TRUE(p.fin);
  EXPECT_EQ(sendOne(sched, 1000, true).id, -1);
  EXPECT_TRUE(data.io->inSendQueue);
  p = sendOne(sched, 1000, false);
  EXPECT_EQ(p.id, 0);
  EXPECT_EQ(p.bytes, 500u);
}

TEST(SendScheduler, ABlockedStreamWaitsAsideUntilItsWindowGrows) {
  SendScheduler sched;
  FakeStream s(0), other(4);
  s.Queue(5000, 's');
  other.Queue(100, 'o');
  sched.Queue(s.io);
  sched.Queue(other.io);

  SendScheduler::Pick pick;
  ASSERT_TRUE(sched.Next(false, pick));
  ASSERT_EQ(pick.stream, s.io.get());
  sched.StreamBlocked();  // the library says: no stream credit
  EXPECT_EQ(sched.BlockedCount(), 1u);
  EXPECT_EQ(sendOne(sched, 1000).id, 4);
  EXPECT_EQ(sendOne(sched, 1000).id, -1);

  // Queued again while blocked, it is not picked.
  sched.Queue(s.io);
  EXPECT_EQ(sendOne(sched, 1000).id, -1);

  sched.Recheck([](const StreamIo&) { return true; });
  EXPECT_EQ(sched.BlockedCount(), 1u);
  EXPECT_EQ(sendOne(sched, 1000).id, -1);

  sched.Recheck([](const StreamIo&) { return false; });
  EXPECT_EQ(sched.BlockedCount(), 0u);
  EXPECT_EQ(sendOne(sched, 1000).id, 0);

  // The peer's announcement puts it back in line without a recheck.
  ASSERT_TRUE(sched.Next(false, pick));
  sched.StreamBlocked();
  sched.Unblocked(s.io);
  EXPECT_EQ(sendOne(sched, 1000).id, 0);
}

TEST(SendScheduler, StreamsTheLibraryForgotAreDropped) {
  SendScheduler sched;
  FakeStream gone(0), shut(4), live(8);
  gone.Queue(100, 'g');
  shut.Queue(100, 's');
  live.Queue(100, 'l');
  sched.Queue(gone.io);
  sched.Queue(shut.io);
  sched.Queue(live.io);
  gone.io->closedByLibrary = true;

  SendScheduler::Pick pick;
  ASSERT_TRUE(sched.Next(false, pick));
  EXPECT_EQ(pick.stream, shut.io.get());
  sched.StreamGone();  // its sending side is shut
  EXPECT_FALSE(shut.io->inSendQueue);
  EXPECT_EQ(sendOne(sched, 1000).id, 8);
  EXPECT_EQ(sendOne(sched, 1000).id, -1);
  // A closed stream is never queued again.
  sched.Queue(gone.io);
  EXPECT_EQ(sched.Queued(), 0u);
}

}  // namespace
}  // namespace raziviz::quic
