#include "platform/BufferedReader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protol/MemorySource.h"

namespace raziviz::platform {
namespace {

using raziviz::testing::MemorySource;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  return out;
}

// StutteringSource answers every other read with "nothing yet".
class StutteringSource : public ByteSource {
 public:
  explicit StutteringSource(ByteSource& inner) : inner_(inner) {}
  IoResult Read(std::span<std::uint8_t> buf) override {
    if ((calls_++ & 1) == 0) return IoResult::Bytes(0);
    return inner_.Read(buf);
  }

 private:
  ByteSource& inner_;
  int calls_ = 0;
};

// A model check: interleaved looks and exact reads of many sizes, through
// small and default buffers and sources of every piece size, see the stream
// in order with nothing lost or repeated; and so they do with the buffer
// released before every step (which gives it back only when empty).
TEST(BufferedReaderTest, PeeksAndExactReadsFollowTheStream) {
  const std::vector<std::uint8_t> data = pattern(20000);
  const std::size_t pieces[] = {1, 3, 16, 17, 100, 5000};
  const std::size_t bufferSizes[] = {16, 64, BufferedReader::kDefaultSize};
  for (bool release : {false, true}) {
    for (std::size_t bufferSize : bufferSizes) {
      for (std::size_t piece : pieces) {
        SCOPED_TRACE("buffer " + std::to_string(bufferSize) + ", piece " + std::to_string(piece) +
                     (release ? ", released" : ""));
        MemorySource inner(data, piece);
        StutteringSource source(inner);
        BufferedReader reader(source, bufferSize);
        std::size_t pos = 0;
        for (std::size_t step = 0; pos < data.size(); ++step) {
          if (release) reader.Release();
          std::size_t look = 1 + step % 16;
          if (pos + look <= data.size()) {
            std::span<const std::uint8_t> seen;
            IoResult r = reader.Peek(look, seen);
            ASSERT_TRUE(r.ok()) << r.error;
            ASSERT_EQ(seen.size(), look);
            ASSERT_TRUE(std::equal(seen.begin(), seen.end(), data.begin() + pos)) << "at " << pos;
          }
          if (release) reader.Release();
          std::size_t want = std::min(data.size() - pos, (step * 37) % 6000 + 1);
          std::vector<std::uint8_t> got(want);
          IoResult r = reader.ReadFull(got);
          ASSERT_TRUE(r.ok()) << r.error;
          ASSERT_EQ(r.n, want);
          ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + pos)) << "at " << pos;
          pos += want;
        }
        std::vector<std::uint8_t> one(1);
        EXPECT_EQ(reader.ReadFull(one).error, BufferedReader::kEof);
      }
    }
  }
}

// PeekWhole lets a decoder look at a frame larger than the buffer where it
// lies; Discard then consumes it. The stream must come through unchanged
// whichever sizes are looked at and consumed.
TEST(BufferedReaderTest, PeekWholeLooksBeyondTheBufferAndDiscardConsumes) {
  const std::vector<std::uint8_t> data = pattern(30000);
  MemorySource source(data, 5);
  BufferedReader reader(source, 16);
  const std::size_t looks[] = {1, 17, 100, 5000, 300, 9000, 8};
  std::size_t pos = 0;
  for (std::size_t step = 0; pos < data.size(); ++step) {
    // An empty buffer given back is made again by the next look.
    if (step % 3 == 0) reader.Release();
    std::size_t look = std::min(looks[step % std::size(looks)], data.size() - pos);
    std::span<const std::uint8_t> seen;
    IoResult r = reader.PeekWhole(look, seen);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(seen.size(), look);
    ASSERT_TRUE(std::equal(seen.begin(), seen.end(), data.begin() + pos)) << "at " << pos;
    std::size_t take = look / 2 + 1;
    reader.Discard(take);
    pos += take;
  }
  std::span<const std::uint8_t> seen;
  EXPECT_EQ(reader.PeekWhole(1, seen).error, BufferedReader::kEof);
}

TEST(BufferedReaderTest, PeekWholeThatMeetsTheEndConsumesNothing) {
  MemorySource source(pattern(5000), 700);
  BufferedReader reader(source, 64);
  std::span<const std::uint8_t> seen;
  IoResult r = reader.PeekWhole(6000, seen);
  EXPECT_EQ(r.error, BufferedReader::kEof);
  EXPECT_EQ(reader.Buffered(), 5000u);
}

// After one huge frame the buffer returns to its first size, so a stream does
// not keep the memory of its largest frame; a moderately grown one stays.
TEST(BufferedReaderTest, BufferGrownForAHugeFrameShrinksOnceEmpty) {
  struct Case {
    const char* name;
    std::size_t looked;
    std::size_t nextFill;  // bytes one Fill takes from a source that has plenty
  };
  const Case cases[] = {
      {"huge frame", BufferedReader::kKeepGrownUpTo + 1, 64},
      {"moderate frame", 1000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(pattern(c.looked + 100000));
    BufferedReader reader(source, 64);
    std::span<const std::uint8_t> seen;
    ASSERT_TRUE(reader.PeekWhole(c.looked, seen).ok());
    reader.Discard(reader.Buffered());
    IoResult r = reader.Fill();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.n, c.nextFill);
  }
}

TEST(BufferedReaderTest, PeekThatMeetsTheEndConsumesNothing) {
  MemorySource source(pattern(5), 2);
  BufferedReader reader(source);
  std::span<const std::uint8_t> seen;
  for (int call = 0; call < 2; ++call) {
    IoResult r = reader.Peek(8, seen);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.error, BufferedReader::kEof);
    EXPECT_EQ(r.errorKind, ErrorKind::EndOfInput);
    EXPECT_EQ(reader.Buffered(), 5u);
  }
  std::vector<std::uint8_t> got(5);
  ASSERT_TRUE(reader.ReadFull(got).ok());
  EXPECT_EQ(got, pattern(5));
}

TEST(BufferedReaderTest, PeekPassesOnTheSourceFailureAndKeepsTheBytes) {
  MemorySource source(pattern(3), 1, "connection reset by peer");
  BufferedReader reader(source);
  std::span<const std::uint8_t> seen;
  IoResult r = reader.Peek(8, seen);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.error, "connection reset by peer");
  EXPECT_EQ(reader.Buffered(), 3u);
}

struct ReadFullEndCase {
  const char* name;
  std::size_t available;
  std::size_t wanted;
  std::optional<std::string> failAtEnd;
  ErrorKind failKind;
  std::string error;
  ErrorKind kind;
};

TEST(BufferedReaderTest, ReadFullTellsACleanEndFromACutOne) {
  const ReadFullEndCase cases[] = {
      {"nothing before the end", 0, 4, {}, ErrorKind::Other, "EOF", ErrorKind::EndOfInput},
      {"end after some bytes", 3, 4, {}, ErrorKind::Other, "unexpected EOF", ErrorKind::UnexpectedEnd},
      {"end after some bytes of a read larger than the buffer",
       5000,
       9000,
       {},
       ErrorKind::Other,
       "unexpected EOF",
       ErrorKind::UnexpectedEnd},
      {"failure passes through", 3, 4, "broken pipe", ErrorKind::Other, "broken pipe", ErrorKind::Other},
      {"failure before any byte", 0, 4, "broken pipe", ErrorKind::Other, "broken pipe", ErrorKind::Other},
      {"a reset keeps its kind", 3, 4, "stream reset", ErrorKind::Reset, "stream reset", ErrorKind::Reset},
      // The kind decides, not the text: a failure that happens to read
      // "EOF" is no clean end.
      {"a failure worded like the end", 0, 4, "EOF", ErrorKind::Other, "EOF", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(pattern(c.available), 1000, c.failAtEnd, c.failKind);
    BufferedReader reader(source);
    std::vector<std::uint8_t> got(c.wanted);
    IoResult r = reader.ReadFull(got);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.errorKind, c.kind);
    EXPECT_EQ(source.Remaining() + reader.Buffered(), 0u) << "what was read is consumed";
  }
}

TEST(BufferedReaderTest, FillReadsOnlyWhenEmptyAndTakeEmptiesTheBuffer) {
  MemorySource source(pattern(10), 4);
  BufferedReader reader(source);
  IoResult r = reader.Fill();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 4u);
  r = reader.Fill();
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(source.Reads(), 1u) << "a second Fill with bytes waiting does not read";
  const std::vector<std::uint8_t> all = pattern(10);
  EXPECT_EQ(reader.Take(), std::vector<std::uint8_t>(all.begin(), all.begin() + 4));
  EXPECT_EQ(reader.Buffered(), 0u);
  std::vector<std::uint8_t> rest(6);
  ASSERT_TRUE(reader.ReadFull(rest).ok());
  EXPECT_EQ(reader.Fill().error, BufferedReader::kEof);
}

// Filled tells a source that had more waiting than one read could take (a
// busy stream, whose reader then takes a bigger buffer) from one whose read
// left room; after Reserve one read brings up to the new size.
TEST(BufferedReaderTest, FilledTellsAReadThatTookAllTheRoom) {
  struct Case {
    std::size_t available;  // bytes the source hands over per read
    std::size_t reserve;    // Reserve before the read (0: none)
    std::size_t buffered;   // bytes the one read brings
    bool filled;
  };
  const Case cases[] = {
      {10, 0, 10, false},      // a short message leaves room
      {64, 0, 64, true},       // exactly the buffer
      {1000, 0, 64, true},     // more waiting than the buffer takes
      {1000, 256, 256, true},  // a reserved buffer takes more per read
      {100, 256, 100, false},
  };
  const std::vector<std::uint8_t> data = pattern(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE("available " + std::to_string(c.available) + ", reserve " + std::to_string(c.reserve));
    MemorySource source(data, c.available);
    BufferedReader reader(source, 64);
    if (c.reserve != 0) reader.Reserve(c.reserve);
    ASSERT_TRUE(reader.Fill().ok());
    EXPECT_EQ(reader.Buffered(), c.buffered);
    EXPECT_EQ(reader.Filled(), c.filled);
    EXPECT_TRUE(std::equal(reader.BufferedBytes().begin(), reader.BufferedBytes().end(), data.begin()));
  }
}

}  // namespace
}  // namespace raziviz::platform
