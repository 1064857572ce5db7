#include "quic/RecvBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace raziviz::quic {
namespace {

TEST(RecvBuffer, PopsBytesInOrderWhateverTheSizes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pushes;
    std::size_t popSize;
  } cases[] = {
      {"small pushes, big pops", {1, 2, 3, 1000, 5}, 4096},
      {"big pushes, small pops", {100000, 70000}, 1000},
      {"chunk-sized", {RecvBuffer::kChunkSize, RecvBuffer::kChunkSize}, RecvBuffer::kChunkSize},
      {"byte pops", {300}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer b;
    std::size_t total = 0;
    for (std::size_t n : c.pushes) {
      std::vector<std::uint8_t> bytes(n);
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((total + i) % 253);
      b.Push(bytes);
      total += n;
    }
    EXPECT_EQ(b.Size(), total);
    std::vector<std::uint8_t> out(c.popSize);
    std::size_t seen = 0;
    while (std::size_t n = b.Pop(out)) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], static_cast<std::uint8_t>((seen + i) % 253)) << "at " << seen + i;
      }
      seen += n;
    }
    EXPECT_EQ(seen, total);
    EXPECT_EQ(b.Size(), 0u);
  }
}

TEST(RecvBuffer, InterleavedPushAndPopKeepOrder) {
  RecvBuffer b;
  std::uint8_t next = 0;
  std::uint8_t expect = 0;
  std::vector<std::uint8_t> out(5000);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> bytes(round * 331 % 9000 + 1);
    for (auto& x : bytes) x = next++;
    b.Push(bytes);
    std::size_t n = b.Pop(std::span(out).first(round * 197 % 5000 + 1));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expect++);
  }
  std::size_t left = b.Size();
  EXPECT_EQ(b.Clear(), left);
  EXPECT_EQ(b.Size(), 0u);
}

// The I/O thread stages each loop turn's bytes and splices them onto what
// the reader has not taken yet. A reader that is held up (a rate-limited
// writer behind it) while packets trickle in one per turn must not cost a
// whole block per packet.
TEST(RecvBuffer, SplicingKeepsOrderAndHoldsBlocksInProportionToTheBytes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> turns;  // bytes staged per turn
  } cases[] = {
      {"one packet per turn", std::vector<std::size_t>(400, 1200)},
      {"bursts of several blocks", {3 * RecvBuffer::kChunkSize + 17, 100000, 5, 70000}},
      {"mixed", {1, 20000, 1200, RecvBuffer::kChunkSize, 16384, 16385, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer b;
    std::uint8_t next = 0;
    std::vector<std::uint8_t> first{next++};
    b.Push(first);  // the reader has not taken this yet
    std::size_t total = 1;
    for (std::size_t n : c.turns) {
      RecvBuffer staged;
      std::vector<std::uint8_t> bytes(n);
      for (auto& x : bytes) x = next++;
      staged.Push(bytes);
      b.Splice(staged);
      total += n;
      EXPECT_EQ(staged.Size(), 0u);
      EXPECT_LE(b.Blocks(), 2 * (total / RecvBuffer::kChunkSize) + 2) << "after " << total << " bytes";
    }
    ASSERT_EQ(b.Size(), total);
    std::vector<std::uint8_t> out(total);
    ASSERT_EQ(b.Pop(out), total);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i)) << "at " << i;
  }
}

}  // namespace
}  // namespace raziviz::quic
