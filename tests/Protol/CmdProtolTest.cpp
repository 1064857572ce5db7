#include "Protol/CmdProtol.h"

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "Protol/FrameCodec.h"
#include "Protol/HexDump.h"
#include "Protol/HexBytes.h"
#include "Protol/MemorySource.h"
#include "Protol/Protol.h"

namespace raziviz::protol {
namespace {

using google::protobuf::util::MessageDifferencer;
using raziviz::testing::Cat;
using raziviz::testing::HexBytes;
using raziviz::testing::MemorySource;
using raziviz::testing::Repeat;

// Every field is set even when it equals its default, yet such fields take no bytes: the CONNECT
// payload below starts at tag 12, with no 08 for the type.
rzv::CmdMessage cmd(rzv::CmdMessage::CmdMessageType type, std::string key = "", std::string data = "",
                    std::string version = "") {
  rzv::CmdMessage m;
  m.set_type(type);
  m.set_key(std::move(key));
  m.set_data(std::move(data));
  m.set_version(std::move(version));
  return m;
}

struct EncodingCase {
  const char* name;
  rzv::CmdMessage message;
  std::vector<std::uint8_t> frame;
};

// Frames as a control server expects them: fields in number order, defaults
// left out, lengths as varints.
TEST(CmdProtolTest, EncodesToExactFramesAndDecodesThemBack) {
  const EncodingCase cases[] = {
      {"empty message", rzv::CmdMessage(), HexBytes("00 00 1A 0A 00 00 00 00")},
      {"CONNECT leaves type out", cmd(rzv::CmdMessage::CONNECT, "dev1", "{}", "1.0"),
       HexBytes("00 00 1A 0A 00 00 00 0F 12 04 64 65 76 31 1A 02 7B 7D 22 03 31 2E 30")},
      {"TIPS answer without data", cmd(rzv::CmdMessage::TIPS, "k", "", "v"),
       HexBytes("00 00 1A 0A 00 00 00 08 08 03 12 01 6B 22 01 76")},
      {"DISCONNECT with a Chinese reason", cmd(rzv::CmdMessage::DISCONNECT, "", "再见"),
       HexBytes("00 00 1A 0A 00 00 00 0A 08 01 1A 06 E5 86 8D E8 A7 81")},
      {"route list needing a two-byte varint length", cmd(rzv::CmdMessage::LOCAL_INNER_WEAR, "", std::string(300, 'x')),
       Cat({HexBytes("00 00 1A 0A 00 00 01 31 08 02 1A AC 02"), Repeat(300, 'x')})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CmdEncode(c.message), c.frame);

    MemorySource source(c.frame);
    platform::BufferedReader reader(source);
    Decoded<rzv::CmdMessage> got = CmdDecode(reader);
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_TRUE(got.message);
    EXPECT_TRUE(MessageDifferencer::Equals(*got.message, c.message)) << got.message->ShortDebugString();
    EXPECT_EQ(reader.Buffered() + source.Remaining(), 0u) << "the whole frame is consumed";
  }
}

TEST(CmdProtolTest, EmptyFrameIsAConnectWithDefaultsNotNoMessage) {
  MemorySource source(HexBytes("00 00 1A 0A 00 00 00 00"));
  platform::BufferedReader reader(source);
  Decoded<rzv::CmdMessage> got = CmdDecode(reader);
  ASSERT_TRUE(got.message);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.message->type(), rzv::CmdMessage::CONNECT);
  EXPECT_EQ(got.message->key(), "");
}

TEST(CmdProtolTest, TunnelFrameOnControlConnectionStaysInTheReader) {
  rzv::PlixMessage keepalive;
  keepalive.set_type(rzv::PlixMessage::KEEPALIVE);
  MemorySource source(Encode(keepalive));
  platform::BufferedReader reader(source);
  // The source holds just this one frame, so if the first call had consumed it, the second would
  // meet the end of input instead of giving the same answer.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    Decoded<rzv::CmdMessage> got = CmdDecode(reader);
    EXPECT_FALSE(got.message);
    EXPECT_FALSE(got.error);
  }
  // Nothing was consumed: the tunnel decoder still finds the whole frame.
  Decoded<rzv::PlixMessage> plix = Decode(reader);
  ASSERT_TRUE(plix.message);
  EXPECT_EQ(plix.message->type(), rzv::PlixMessage::KEEPALIVE);
}

TEST(CmdProtolTest, KeyThatIsNotUtf8FailsWithOneHexDumpAndFrameIsConsumed) {
  // The key declares two bytes, 6B C0. The field structure is intact, but C0 never occurs in valid
  // UTF-8, so only the text check can reject this payload.
  std::vector<std::uint8_t> payload = HexBytes("08 03 12 02 6B C0");
  rzv::CmdMessage next = cmd(rzv::CmdMessage::TIPS, "", "hello");
  // Pieces of three bytes split both header and payload across reads. The second frame follows
  // directly, so consuming too little or too much of the bad one would spoil the decode at the
  // end.
  MemorySource source(Cat({HexBytes("00 00 1A 0A 00 00 00 06"), payload, CmdEncode(next)}), 3);
  platform::BufferedReader reader(source);

  ::testing::internal::CaptureStderr();
  Decoded<rzv::CmdMessage> bad = CmdDecode(reader);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(bad.message);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->text, kUnparsablePayload);
  // Exactly the dump and the extra line feed: protobuf's own complaint about
  // the text is silenced.
  EXPECT_EQ(err, HexDump(payload) + "\n");

  Decoded<rzv::CmdMessage> good = CmdDecode(reader);
  ASSERT_TRUE(good.message);
  EXPECT_TRUE(MessageDifferencer::Equals(*good.message, next));
}

}  // namespace
}  // namespace raziviz::protol
