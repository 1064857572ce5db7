#include "quic/SendBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace raziviz::quic {
namespace {

// The value follows from the absolute offset, so pattern(20, x) equals the slice at x of a longer
// run. Offsets 0, 1 and 36 give 0, 7 and 1 (252 % 251).
std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 7 % 251);
  return v;
}

// gathered concatenates what Gather describes from `from`.
std::vector<std::uint8_t> gathered(const SendBuffer& b, std::uint64_t from, std::size_t maxBytes,
                                   std::size_t maxPieces = 8) {
  std::vector<SendBuffer::Piece> pieces(maxPieces);
  std::size_t n = b.Gather(from, pieces, maxBytes);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), pieces[i].data, pieces[i].data + pieces[i].len);
  return out;
}

TEST(SendBuffer, GatherReturnsTheBytesAtAnyOffset) {
  constexpr std::size_t kTotal = 4 * SendBuffer::kChunkSize + 100;
  SendBuffer b;
  // Uneven appends cross chunk boundaries at odd places.
  std::vector<std::uint8_t> all = pattern(kTotal);
  std::size_t at = 0;
  // The steps add up to 111007 bytes, which must not exceed kTotal, or subspan would run past the
  // data.
  for (std::size_t step : {1u, 999u, 40000u, 7u, 70000u}) {
    b.Append(std::span(all).subspan(at, step));
    at += step;
  }
  b.Append(std::span(all).subspan(at));
  EXPECT_EQ(b.End(), kTotal);

  struct Case {
    const char* name;
    std::uint64_t from;
    std::size_t maxBytes;
  } cases[] = {
      {"start", 0, 1000},
      {"across a chunk end", SendBuffer::kChunkSize - 10, 100},
      {"several chunks", 5, 2 * SendBuffer::kChunkSize + 50},
      {"up to the end", kTotal - 30, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Near the end the remaining bytes are the limit: from kTotal - 30 with room for 1000, 30 are
    // expected.
    std::size_t expect = std::min<std::size_t>(c.maxBytes, kTotal - c.from);
    EXPECT_EQ(gathered(b, c.from, c.maxBytes), pattern(expect, c.from));
  }
  EXPECT_TRUE(gathered(b, kTotal, 100).empty());
}

// A writer fills reserved room without the stream's lock, so the buffer
// must look as if the room were not there until Commit, keep every byte
// where Append would have put it (what follows continues without a gap),
// and keep the room's memory alive through a Clear until the writer is
// done with it.
TEST(SendBuffer, ReservedRoomIsInvisibleUntilCommittedAndOutlivesAClear) {
  constexpr std::size_t kChunk = SendBuffer::kChunkSize;
  struct Case {
    const char* name;
    std::size_t before;   // bytes appended first
    std::size_t reserve;  // room asked for
    std::size_t commit;   // bytes of it committed (SIZE_MAX: abandoned)
  } cases[] = {
      {"inside the tail chunk", 100, 500, 500},
      {"across chunks, all committed", kChunk - 10, 3 * kChunk, 3 * kChunk},
      {"across chunks, part committed", kChunk - 10, 3 * kChunk, kChunk + 5},
      {"abandoned", 10, 2 * kChunk, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendBuffer b;
    const std::vector<std::uint8_t> all = pattern(c.before + c.reserve + 1000);
    b.Append(std::span(all).first(c.before));
    std::span<std::uint8_t> room[8];
    const std::size_t got = b.Reserve(c.reserve, room);
    ASSERT_EQ(got, c.reserve);
    std::size_t at = c.before;
    for (std::span<std::uint8_t> piece : room) {
      std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(at), piece.size(), piece.begin());
      at += piece.size();
    }
    EXPECT_EQ(b.End(), c.before) << "reserved room counted before it was committed";
    EXPECT_EQ(gathered(b, 0, SIZE_MAX, 16), pattern(c.before));
    const std::size_t kept = c.commit == SIZE_MAX ? 0 : c.commit;
    if (c.commit == SIZE_MAX) {
      b.Abandon();
    } else {
      b.Commit(c.commit);
    }
    // What follows lands right behind what was kept.
    const std::size_t end = c.before + kept;
    std::vector<std::uint8_t> expect = pattern(end);
    const std::vector<std::uint8_t> more = pattern(1000, 77);
    b.Append(more);
    expect.insert(expect.end(), more.begin(), more.end());
    EXPECT_EQ(b.End(), end + more.size());
    EXPECT_EQ(gathered(b, 0, SIZE_MAX, 16), expect);
  }

  // A Clear while the room is being filled leaves its memory alone (a
  // sanitizer build reports the write otherwise) and drops everything.
  SendBuffer b;
  b.Append(pattern(100));
  std::span<std::uint8_t> room[8];
  const std::size_t got = b.Reserve(2 * kChunk, room);
  b.Clear();
  for (std::span<std::uint8_t> piece : room) std::fill(piece.begin(), piece.end(), 0xAB);
  b.Commit(got);
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_TRUE(gathered(b, b.End(), SIZE_MAX).empty());
  b.Append(pattern(10));
  EXPECT_EQ(gathered(b, b.End() - 10, SIZE_MAX), pattern(10));
}

TEST(SendBuffer, BytesStayPutUntilAcknowledged) {
  SendBuffer b;
  b.Append(pattern(1000));
  SendBuffer::Piece first[1];
  // One piece must cover all 1000 bytes, since the raw pointer is later read over that whole
  // length.
  ASSERT_EQ(b.Gather(0, first, 1000), 1u);
  const std::uint8_t* held = first[0].data;
  // Lots of appends later (new chunks), the library's pointer still shows
  // the same bytes.
  for (int i = 0; i < 100; ++i) b.Append(pattern(10000, 1000 + i * 10000));
  EXPECT_EQ(std::vector<std::uint8_t>(held, held + 1000), pattern(1000));
  SendBuffer::Piece again[1];
  ASSERT_EQ(b.Gather(0, again, 1000), 1u);
  EXPECT_EQ(again[0].data, held);
}

TEST(SendBuffer, AckReleasesWholeChunksOnly) {
  SendBuffer b;
  b.Append(pattern(2 * SendBuffer::kChunkSize + 10));
  b.Ack(SendBuffer::kChunkSize + 5);
  EXPECT_EQ(b.Acked(), SendBuffer::kChunkSize + 5);
  // Held counts unacknowledged bytes, not chunks in memory: 2 * kChunkSize + 10 appended less
  // kChunkSize + 5 acknowledged.
  EXPECT_EQ(b.Held(), SendBuffer::kChunkSize + 5);
  // The partly acknowledged chunk is still readable.
  EXPECT_EQ(gathered(b, SendBuffer::kChunkSize + 5, 20), pattern(20, SendBuffer::kChunkSize + 5));
  b.Ack(100);  // acknowledgements never go back
  EXPECT_EQ(b.Acked(), SendBuffer::kChunkSize + 5);
  b.Ack(b.End());
  EXPECT_EQ(b.Held(), 0u);
  // Offsets run on after the buffer empties. End() is read here before the append, so it names the
  // same offset as End() - 10 below.
  b.Append(pattern(10, b.End()));
  EXPECT_EQ(gathered(b, b.End() - 10, 10), pattern(10, b.End() - 10));
}

}  // namespace
}  // namespace raziviz::quic
