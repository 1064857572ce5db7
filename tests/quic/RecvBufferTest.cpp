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

}  // namespace
}  // namespace raziviz::quic
