/*
 * Feeds broken streams to the control and the tunnel decoder and checks both the answer and how
 * far the stream has moved. One table of cases serves both: each case builds its bytes from the
 * codec's own magic number and the other one's, and a small adapter turns either decoder's result
 * into one comparable form. A bad or incomplete header must leave the stream untouched, while a
 * failure inside the payload has already used up the header and the payload bytes that came.
 */
#include "Protol/FrameCodec.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protol/CmdProtol.h"
#include "Protol/HexBytes.h"
#include "Protol/MemorySource.h"
#include "Protol/Protol.h"

namespace raziviz::protol {
namespace {

using raziviz::testing::Cat;
using raziviz::testing::MemorySource;

// The control and the tunnel decoder share every failure path; each case
// runs against both.
struct Codec {
  const char* name;
  std::int32_t magic;
  std::int32_t otherMagic;
  // decode reports whether a message came and the error (text and kind),
  // if any.
  std::function<std::pair<bool, std::optional<std::pair<std::string, ErrorKind>>>(platform::BufferedReader&)> decode;
};

// Drops the message type and keeps whether a message came, so that results of both decoders fit
// the one signature in Codec.
template <class M>
std::pair<bool, std::optional<std::pair<std::string, ErrorKind>>> outcome(const Decoded<M>& d) {
  if (!d.error) return {d.message.has_value(), std::nullopt};
  return {d.message.has_value(), std::pair(d.error->text, d.error->kind)};
}

// Each codec's otherMagic is the number its counterpart accepts, so the "other magic" case uses a
// real header rather than noise.
const Codec kCodecs[] = {
    {"control", kCmdMagic, kPlixMagic, [](auto& r) { return outcome(CmdDecode(r)); }},
    {"tunnel", kPlixMagic, kCmdMagic, [](auto& r) { return outcome(Decode(r)); }},
};

// Big-endian bytes of v. Going through unsigned keeps the bit pattern of negative lengths:
// be32(-1) gives FF FF FF FF.
std::vector<std::uint8_t> be32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u)};
}

struct FailureCase {
  const char* name;
  // bytes builds the stream from the codec's own and the other magic.
  std::function<std::vector<std::uint8_t>(std::int32_t magic, std::int32_t other)> bytes;
  std::optional<std::string> failAtEnd;                    // the source fails instead of ending cleanly
  std::optional<std::pair<std::string, ErrorKind>> error;  // nullopt: no message and no error
  // How many bytes the decoder has taken for good: 0 while the header stays in place, otherwise 8
  // for the header plus the payload bytes that arrived.
  std::size_t consumed;
};

TEST(FrameCodecTest, FailuresLeaveTheStreamWhereTheyShould) {
  const std::string reset = "connection reset by peer";
  const FailureCase cases[] = {
      {"nothing at all",
       [](auto, auto) { return std::vector<std::uint8_t>{}; },
       {},
       std::pair("EOF", ErrorKind::EndOfInput),
       0},
      {"1 header byte",
       [](auto m, auto) { return std::vector<std::uint8_t>{be32(m)[0]}; },
       {},
       std::pair("EOF", ErrorKind::EndOfInput),
       0},
      {"4 header bytes", [](auto m, auto) { return be32(m); }, {}, std::pair("EOF", ErrorKind::EndOfInput), 0},
      {"7 header bytes",
       [](auto m, auto) {
         return Cat({be32(m), {0, 0, 0}});
       },
       {},
       std::pair("EOF", ErrorKind::EndOfInput),
       0},
      {"header cut by a failing read", [](auto m, auto) { return be32(m); }, reset, std::pair(reset, ErrorKind::Other),
       0},
      {"other magic",
       [](auto, auto o) {
         // A foreign magic number gives neither a message nor an error, and the header stays
         // unread, so a second call sees the same bytes.
         return Cat({be32(o), be32(2), {8, 5}});
       },
       {},
       std::nullopt,
       0},
      {"magic 0",
       [](auto, auto) {
         return Cat({be32(0), be32(0)});
       },
       {},
       std::nullopt,
       0},
      {"ends right after the header",
       [](auto m, auto) {
         return Cat({be32(m), be32(2)});
       },
       {},
       std::pair("unexpected EOF", ErrorKind::UnexpectedEnd),
       8},
      {"ends inside the payload",
       [](auto m, auto) {
         // Five payload bytes are announced and three come, so 8 + 3 = 11 bytes are gone when the
         // end is met.
         return Cat({be32(m), be32(5), {8, 5, 0x12}});
       },
       {},
       std::pair("unexpected EOF", ErrorKind::UnexpectedEnd),
       11},
      {"read fails inside the payload",
       [](auto m, auto) {
         // The source's own text and kind must come through here, not the "unexpected EOF" of a
         // stream that merely ends early.
         return Cat({be32(m), be32(5), {8, 5}});
       },
       reset, std::pair(reset, ErrorKind::Other), 10},
      {"negative length",
       [](auto m, auto) {
         // The length is refused while the header is still in the reader, so nothing is consumed
         // and the payload is not touched.
         return Cat({be32(m), be32(-1), {8, 5}});
       },
       {},
       std::pair(InvalidLengthError(-1), ErrorKind::Malformed),
       0},
      {"most negative length",
       [](auto m, auto) {
         return Cat({be32(m), be32(INT32_MIN)});
       },
       {},
       std::pair(InvalidLengthError(INT32_MIN), ErrorKind::Malformed),
       0},
      {"length one above the cap",
       [](auto m, auto) {
         return Cat({be32(m), be32(kMaxFrameLength + 1), {8, 5}});
       },
       {},
       std::pair(InvalidLengthError(kMaxFrameLength + 1), ErrorKind::Malformed),
       0},
      {"largest length field",
       [](auto m, auto) {
         return Cat({be32(m), be32(INT32_MAX)});
       },
       {},
       std::pair(InvalidLengthError(INT32_MAX), ErrorKind::Malformed),
       0},
      {"length at the cap is accepted, then the stream ends",
       [](auto m, auto) {
         // The 10 consumed bytes show that the length passed the check: a refused one, as in the
         // case one above the cap, would leave 0.
         return Cat({be32(m), be32(kMaxFrameLength), {8, 5}});
       },
       {},
       std::pair("unexpected EOF", ErrorKind::UnexpectedEnd),
       10},
  };
  for (const auto& codec : kCodecs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(codec.name) + ": " + c.name);
      std::vector<std::uint8_t> bytes = c.bytes(codec.magic, codec.otherMagic);
      // Pieces of 3 bytes so that the header, too, arrives in parts.
      MemorySource source(bytes, 3, c.failAtEnd);
      platform::BufferedReader reader(source);
      for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call == 0 ? "first call" : "second call");
        auto [gotMessage, error] = codec.decode(reader);
        EXPECT_FALSE(gotMessage);
        EXPECT_EQ(error, c.error);
        // Bytes the reader has fetched but still buffers are not consumed, so they are subtracted
        // along with those the source still holds. For the 7 header bytes this is 7 - 7 - 0 = 0.
        EXPECT_EQ(bytes.size() - reader.Buffered() - source.Remaining(), c.consumed);
        // Only a failure that consumed nothing may be asked again: it must
        // answer the same. (After a consumed failure the caller hangs up.)
        if (c.consumed != 0) break;
      }
    }
  }
}

// The table above builds its expected texts with InvalidLengthError itself, so this test is what
// fixes the wording.
TEST(FrameCodecTest, InvalidLengthErrorNamesTheLength) { EXPECT_EQ(InvalidLengthError(-5), "帧长度无效：-5"); }

}  // namespace
}  // namespace raziviz::protol
