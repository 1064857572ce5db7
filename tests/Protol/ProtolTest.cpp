/*
 * Pins the tunnel protocol from both sides: the exact bytes Encode writes, and what the decoders
 * make of valid, odd and broken frames. Frames are written out by hand or built by small helpers,
 * served through a MemorySource in chosen piece sizes and read by a BufferedReader. Decode gives a
 * fresh message and serves as the yardstick for DecodeInto, which refills a kept one, and for
 * DecodeNext, which may leave a frame in the reader. Several tests read one more frame or the end
 * of the stream, since a decoder that takes too much or too little shows only there. The last test
 * covers the JSON form.
 */
#include "Protol/Protol.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "Protol/FrameCodec.h"
#include "Protol/HexBytes.h"
#include "Protol/HexDump.h"
#include "Protol/MemorySource.h"

namespace raziviz::protol {
namespace {

using google::protobuf::util::MessageDifferencer;
using raziviz::testing::AsString;
using raziviz::testing::Cat;
using raziviz::testing::HexBytes;
using raziviz::testing::MemorySource;
using raziviz::testing::Repeat;

using Plix = rzv::PlixMessage;

// plix builds a message; meta is applied to a present MetaData when given.
Plix plix(int type, std::function<void(Plix::MetaData&)> meta = nullptr, std::string data = "") {
  // The type comes as an int so that numbers the enum does not name, such as 7 or -1, can be set
  // too. Without meta the metaData stays absent, whereas a meta that sets nothing makes it present
  // but empty, which goes out as 12 00. Empty data is the proto3 default and is not written.
  Plix m;
  m.set_type(static_cast<Plix::PlixMessageType>(type));
  if (meta) meta(*m.mutable_metadata());
  m.set_data(std::move(data));
  return m;
}

// The length is separate from the payload so that a test can announce a size that is negative, too
// large or simply not the payload's.
std::vector<std::uint8_t> frame(std::int32_t length, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out = HexBytes("00 00 27 0F");
  // Writes the length high byte first: 12 becomes 00 00 00 0C, and -1 becomes FF FF FF FF.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& payload) {
  return frame(static_cast<std::int32_t>(payload.size()), payload);
}

struct EncodingCase {
  const char* name;
  Plix message;
  std::vector<std::uint8_t> frame;
};

// Each case is checked in both directions, against bytes written by hand, so an encoder and a
// decoder that are wrong in the same way cannot agree unnoticed. In the last case 128 no longer
// fits a one-byte varint and goes as 80 01, so the payload is 2 + 3 + 128 = 133 = 0x85 bytes.
TEST(ProtolTest, EncodesToExactFramesAndDecodesThemBack) {
  const EncodingCase cases[] = {
      {"empty message", Plix(), HexBytes("00 00 27 0F 00 00 00 00")},
      {"KEEPALIVE answer", plix(Plix::KEEPALIVE), HexBytes("00 00 27 0F 00 00 00 02 08 05")},
      {"DATA: type, metaData with only channelId, data",
       plix(
           Plix::DATA, [](auto& md) { md.set_channelid("c1"); }, "hi"),
       HexBytes("00 00 27 0F 00 00 00 0C 08 04 12 04 1A 02 63 31 1A 02 68 69")},
      {"REGISTER with present empty metaData", plix(Plix::REGISTER, [](auto&) {}),
       HexBytes("00 00 27 0F 00 00 00 02 12 00")},
      {"REGISTER of a UDP route",
       plix(Plix::REGISTER,
            [](auto& md) {
              // REGISTER is type 0 and so is not written: the payload starts with the metaData tag
              // 12. Key takes 5 bytes and type 2, hence the inner length 7 and the outer length 9.
              md.set_key("abc");
              md.set_type(Plix::UDP);
            }),
       HexBytes("00 00 27 0F 00 00 00 09 12 07 0A 03 61 62 63 10 01")},
      {"REGISTER_RESULT: success goes as varint 1",
       plix(Plix::REGISTER_RESULT,
            [](auto& md) {
              md.set_reason("ok");
              md.set_success(true);
            }),
       HexBytes("00 00 27 0F 00 00 00 0A 08 01 12 06 20 01 2A 02 6F 6B")},
      {"every field, written in number order whatever the order they were set in",
       plix(
           Plix::CONNECTED,
           [](auto& md) {
             // The setters run from the highest field number to the lowest, the reverse of the
             // expected bytes. The data is given with an explicit size because its first byte is
             // zero, where a plain literal would end.
             md.set_reason("r");
             md.set_success(true);
             md.set_channelid("c");
             md.set_type(Plix::TCP_UDP);
             md.set_key("k");
           },
           std::string("\x00\xff", 2)),
       HexBytes("00 00 27 0F 00 00 00 15 08 02 12 0D 0A 01 6B 10 02 1A 01 63 20 01 2A 01 72 1A 02 00 FF")},
      {"data long enough for a two-byte varint length", plix(Plix::DATA, nullptr, std::string(128, 'a')),
       Cat({HexBytes("00 00 27 0F 00 00 00 85 08 04 1A 80 01"), Repeat(128, 'a')})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.message), c.frame);

    MemorySource source(c.frame);
    platform::BufferedReader reader(source);
    Decoded<Plix> got = Decode(reader);
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_TRUE(got.message);
    EXPECT_TRUE(MessageDifferencer::Equals(*got.message, c.message)) << got.message->ShortDebugString();
    // Nothing may be left in the reader or the source: the decoder must take exactly one frame.
    EXPECT_EQ(reader.Buffered() + source.Remaining(), 0u);
  }
}

struct DecodingCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  Plix expected;
};

// What a peer may send that our own encoder never writes.
TEST(ProtolTest, DecodesWhatProto3Allows) {
  // The rules at work are those of protobuf parsing: fields come in any order, the last value of a
  // scalar wins, and unknown fields or known ones with the wrong wire type are skipped. For
  // example, 08 01 08 04 sets the type to 1 and then to 4, which is DATA. A negative enum number
  // takes a varint of ten bytes.
  const DecodingCase cases[] = {
      {"empty payload: defaults and no metaData", {}, Plix()},
      {"present empty metaData", HexBytes("12 00"), plix(Plix::REGISTER, [](auto&) {})},
      {"fields in reverse order", HexBytes("1A 02 68 69 12 04 1A 02 63 31 08 04"),
       plix(
           Plix::DATA, [](auto& md) { md.set_channelid("c1"); }, "hi")},
      {"last type wins", HexBytes("08 01 08 04"), plix(Plix::DATA)},
      {"two metaData fields are merged", HexBytes("12 03 0A 01 6B 12 02 10 01"),
       plix(Plix::REGISTER,
            [](auto& md) {
              // The first metaData field carries only the key and the second only the type; both
              // must survive, since a repeated submessage is merged rather than replaced.
              md.set_key("k");
              md.set_type(Plix::UDP);
            })},
      {"type 7 stays 7", HexBytes("08 07"), plix(7)},
      {"negative enum number", HexBytes("08 FF FF FF FF FF FF FF FF FF 01"), plix(-1)},
      {"field 9 as varint is ignored", HexBytes("08 05 48 07"), plix(Plix::KEEPALIVE)},
      {"field 9 as bytes is ignored", HexBytes("4A 02 41 42 08 05"), plix(Plix::KEEPALIVE)},
      {"type with the wrong wire type is skipped", HexBytes("0A 01 41 08 05"), plix(Plix::KEEPALIVE)},
      {"data is bytes, not text: anything goes", HexBytes("1A 02 FF C0"),
       plix(Plix::REGISTER, nullptr, std::string("\xff\xc0"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(frame(c.payload));
    platform::BufferedReader reader(source);
    Decoded<Plix> got = Decode(reader);
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_TRUE(got.message);
    // Unknown fields are kept by the message but are not ours to compare.
    got.message->GetReflection()->MutableUnknownFields(&*got.message)->Clear();
    EXPECT_TRUE(MessageDifferencer::Equals(*got.message, c.expected)) << got.message->ShortDebugString();
    // Absent metaData and present but empty metaData are different messages, so presence is
    // checked by itself.
    EXPECT_EQ(got.message->has_metadata(), c.expected.has_metadata());
  }
}

struct BadPayloadCase {
  const char* name;
  std::vector<std::uint8_t> payload;
};

TEST(ProtolTest, UndecodablePayloadIsDumpedOnceAndTheNextFrameStillDecodes) {
  // The payloads fail for different reasons: bytes that run out, text that is not UTF-8 in a
  // string field, and tags that protobuf does not allow. In the last case 32 data bytes are
  // announced and 20 come, which makes 22 bytes and two dump lines.
  const BadPayloadCase cases[] = {
      {"varint cut short", HexBytes("08 80")},
      {"length-delimited field cut short", HexBytes("08 04 1A 05 61")},
      {"channelId that is not UTF-8", HexBytes("08 04 12 03 1A 01 FF")},
      {"reason with an encoded surrogate half", HexBytes("12 05 2A 03 ED A0 80")},
      {"wire type 7", HexBytes("0F")},
      {"field number 0", HexBytes("00 01")},
      {"longer than one dump line", Cat({HexBytes("1A 20"), Repeat(20, 'z')})},
  };
  const Plix next = plix(Plix::KEEPALIVE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good frame sits right behind the bad one, so it decodes only if the bad frame was taken
    // up to its announced end. Pieces of 5 bytes cut the 8-byte header.
    MemorySource source(Cat({frame(c.payload), Encode(next)}), 5);
    platform::BufferedReader reader(source);

    ::testing::internal::CaptureStderr();
    Decoded<Plix> bad = Decode(reader);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad.message);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->text, kUnparsablePayload);
    // Full equality means one dump of the whole payload with one extra newline; a second dump or
    // another message would fail it.
    EXPECT_EQ(err, HexDump(c.payload) + "\n");

    Decoded<Plix> good = Decode(reader);
    ASSERT_FALSE(good.error) << good.error->text;
    ASSERT_TRUE(good.message);
    EXPECT_EQ(good.message->type(), Plix::KEEPALIVE);
  }
}

// One message kept for a whole stream, as the stream readers do: each frame
// must come out exactly as a fresh decode gives it, with nothing left over
// from the frame before (metaData, data) and a bad frame spoiling nothing.
TEST(ProtolTest, DecodeIntoAReusedMessageLeavesNothingOfTheFrameBefore) {
  // The order matters: a large DATA frame comes before a KEEPALIVE that has neither metaData nor
  // data, so anything left over would show. After the bad frame come a shorter id and data, then a
  // message with only a key, so that old values cannot hide behind new ones.
  const std::vector<std::uint8_t> frames[] = {
      Encode(plix(
          Plix::DATA, [](auto& md) { md.set_channelid("ch-1"); }, std::string(5000, 'd'))),
      Encode(plix(Plix::KEEPALIVE)),
      frame(HexBytes("08 04 1A 05 61")),  // data cut short
      Encode(plix(
          Plix::DATA, [](auto& md) { md.set_channelid("c"); }, "x")),
      Encode(plix(Plix::REGISTER, [](auto& md) { md.set_key("k"); })),
  };
  std::vector<std::uint8_t> stream;
  for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  MemorySource source(stream, 1000);
  platform::BufferedReader reader(source);
  Plix reused;
  for (const auto& f : frames) {
    // The same frame is also decoded alone by a new reader, and that result is what the reused
    // message must equal.
    MemorySource alone(f);
    platform::BufferedReader aloneReader(alone);
    ::testing::internal::CaptureStderr();
    Decoded<Plix> fresh = Decode(aloneReader);
    DecodedInto got = DecodeInto(reader, reused);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.filled, fresh.message.has_value());
    ASSERT_EQ(got.error.has_value(), fresh.error.has_value());
    if (got.error) {
      EXPECT_EQ(got.error->text, fresh.error->text);
    }
    // A frame that failed leaves no message to compare, and the next round must still succeed with
    // the same object.
    if (!got.filled) continue;
    EXPECT_TRUE(MessageDifferencer::Equals(reused, *fresh.message)) << reused.ShortDebugString();
    EXPECT_EQ(reused.has_metadata(), fresh.message->has_metadata());
  }
  // With every frame taken, including the bad one, the shared stream must be exactly at its end.
  DecodedInto end = DecodeInto(reader, reused);
  EXPECT_FALSE(end.filled);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->text, "EOF");
}

struct NextFrameCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  bool inPlace;  // DecodeNext leaves it in the reader as a DataView
};

// DecodeNext reads plain DATA frames in place and every other frame as
// DecodeInto does; either way a frame comes out as the same message, and
// the frame after it is read next.
TEST(ProtolTest, DecodeNextReadsPlainDataInPlaceAndAnythingElseAsDecodeDoes) {
  // In place means exactly this order: type DATA, metaData with an optional type and an ASCII
  // channel id, then at most one data field and nothing after it. Everything else takes the
  // ordinary path, even where the message is valid, such as reversed fields. In the 200-byte case
  // the length is C8 01, that is 72 + 128.
  const NextFrameCase cases[] = {
      {"TCP DATA as the channel writes it", HexBytes("08 04 12 04 1A 02 63 31 1A 02 68 69"), true},
      {"UDP DATA", HexBytes("08 04 12 06 10 01 1A 02 63 31 1A 01 FF"), true},
      {"metaData type written as TCP", HexBytes("08 04 12 06 10 00 1A 02 63 31 1A 01 41"), true},
      {"DATA without data", HexBytes("08 04 12 04 1A 02 63 31"), true},
      {"empty channel id", HexBytes("08 04 12 02 1A 00 1A 01 41"), true},
      {"data of 200 bytes: two-byte length", Cat({HexBytes("08 04 12 03 1A 01 63 1A C8 01"), Repeat(200, 'd')}), true},
      {"not DATA", HexBytes("08 05"), false},
      {"DATA without metaData", HexBytes("08 04 1A 01 41"), false},
      {"metaData without a channel id", HexBytes("08 04 12 02 10 01 1A 01 41"), false},
      {"channel id that is not ASCII", HexBytes("08 04 12 04 1A 02 C3 A9 1A 01 41"), false},
      {"channel id that is not UTF-8", HexBytes("08 04 12 03 1A 01 FF 1A 01 41"), false},
      {"a second data field", HexBytes("08 04 12 03 1A 01 63 1A 01 41 1A 01 42"), false},
      {"fields in reverse order", HexBytes("1A 01 41 12 03 1A 01 63 08 04"), false},
      {"a reason in metaData", HexBytes("08 04 12 06 1A 01 63 2A 01 72 1A 01 41"), false},
      {"an unknown field after the data", HexBytes("08 04 12 03 1A 01 63 1A 01 41 48 07"), false},
      {"data cut short", HexBytes("08 04 12 03 1A 01 63 1A 05 61"), false},
      {"metaData longer than the payload", HexBytes("08 04 12 09 1A 01 63"), false},
  };
  const Plix after = plix(Plix::KEEPALIVE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource alone(frame(c.payload));
    platform::BufferedReader aloneReader(alone);
    ::testing::internal::CaptureStderr();
    Decoded<Plix> fresh = Decode(aloneReader);

    MemorySource source(Cat({frame(c.payload), Encode(after)}), 3);
    platform::BufferedReader reader(source);
    // The kept message starts with a key and data of its own, so that a decode which fails to
    // clear them is noticed.
    Plix reused = plix(
        Plix::REGISTER, [](auto& md) { md.set_key("left over"); }, "old");
    NextFrame next = DecodeNext(reader, reused);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(next.data, c.inPlace);
    if (next.data) {
      ASSERT_TRUE(fresh.message);
      // The size covers header and payload: 8 + 12 = 20 for the first case.
      EXPECT_EQ(next.frameSize, kFrameHeaderSize + c.payload.size());
      Plix seen;
      // The view is turned into a message while the frame is still in the reader, before the
      // Discard below.
      MessageOf(next.view, seen);
      EXPECT_TRUE(MessageDifferencer::Equals(seen, *fresh.message)) << seen.ShortDebugString();
      EXPECT_TRUE(seen.has_metadata());
      // DecodeNext has not consumed a frame it leaves in place. Without this call the next decode
      // would read the same frame again.
      reader.Discard(next.frameSize);
    } else {
      ASSERT_EQ(next.decoded.filled, fresh.message.has_value());
      ASSERT_EQ(next.decoded.error.has_value(), fresh.error.has_value());
      if (next.decoded.filled) {
        EXPECT_TRUE(MessageDifferencer::Equals(reused, *fresh.message)) << reused.ShortDebugString();
      }
    }
    // Whichever way the frame went, and even if it was bad, the reader must now stand at the start
    // of the KEEPALIVE.
    DecodedInto following = DecodeInto(reader, reused);
    ASSERT_TRUE(following.filled);
    EXPECT_EQ(reused.type(), Plix::KEEPALIVE);
  }
}

// A QuickReader leaves the start of a frame to wait for its rest only when
// it is one: every prefix of a frame but the whole, and nothing that no
// frame starts with.
TEST(ProtolTest, FramePartTellsTheStartOfAFrameFromAnythingElse) {
  const std::vector<std::uint8_t> whole = frame(HexBytes("08 04 12 04 1A 02 63 31 1A 02 68 69"));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool part;
  };
  std::vector<Case> cases = {
      {"nothing", {}, false},
      {"the whole frame", whole, false},
      {"the frame and the next one's start", Cat({whole, HexBytes("00 00")}), false},
      {"another magic number", HexBytes("00 00 27 0E 00 00 00 01"), false},
      {"the start of another magic number", HexBytes("00 01"), false},
      {"a negative length", frame(-1, {}), false},
      {"a length over the limit", frame(kMaxFrameLength + 1, {}), false},
      {"a header announcing nothing", frame(0, {}), false},
  };
  // The whole frame has 20 bytes, so this adds the prefixes of 1 to 19 bytes, covering cuts in the
  // magic number, in the length and in the payload. The two ends, no bytes and all 20, are in the
  // table as not a part.
  for (std::size_t n = 1; n < whole.size(); ++n) {
    cases.push_back(
        {"a prefix", std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)), true});
  }
  for (const auto& c : cases) {
    // The prefixes share one name, so the size tells them apart in a failure.
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.bytes.size()) + " bytes");
    EXPECT_EQ(FramePart(c.bytes), c.part);
  }
}

// Frames far larger than the reader's 4096-byte buffer, arriving in pieces of
// every awkward size, come through whole and in order.
TEST(ProtolTest, FramesLargerThanTheReaderBufferPassThrough) {
  std::string big1(100 * 1000, '\0');
  std::string big2(70 * 1000 + 3, '\0');
  // The i / 251 term shifts the pattern as it goes; i * 7 alone would repeat every 256 bytes, and
  // a 4096-byte block lost or put in the wrong place could look right.
  for (std::size_t i = 0; i < big1.size(); ++i) big1[i] = static_cast<char>(i * 7 + i / 251);
  for (std::size_t i = 0; i < big2.size(); ++i) big2[i] = static_cast<char>(i * 13 + 1);
  const Plix messages[] = {
      plix(
          Plix::DATA, [](auto& md) { md.set_channelid("ch-1"); }, big1),
      plix(Plix::KEEPALIVE),
      plix(
          Plix::DATA, [](auto& md) { md.set_channelid("ch-2"); }, big2),
  };
  std::vector<std::uint8_t> stream;
  for (const auto& m : messages) {
    std::vector<std::uint8_t> f = Encode(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The sizes lie just below, at and above the reader's buffer, with 1 splitting every field and
  // SIZE_MAX setting no limit, so a read gets as much as it asks for.
  const std::size_t pieces[] = {1, 7, 4095, 4096, 4097, 65536, SIZE_MAX};
  for (std::size_t piece : pieces) {
    SCOPED_TRACE(piece);
    // The source gets its own copy of the stream, so each piece size starts from the first byte.
    MemorySource source(stream, piece);
    platform::BufferedReader reader(source);
    for (const auto& want : messages) {
      Decoded<Plix> got = Decode(reader);
      ASSERT_FALSE(got.error) << got.error->text;
      ASSERT_TRUE(got.message);
      EXPECT_TRUE(MessageDifferencer::Equals(*got.message, want));
    }
    Decoded<Plix> end = Decode(reader);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->text, "EOF");
  }
}

// Producers always hand over UTF-8; should one not, the text goes out as it
// is and nothing is printed, since encoding has no failure to report.
TEST(ProtolTest, EncodingTextThatIsNotUtf8SendsItUnchangedAndQuietly) {
  ::testing::internal::CaptureStderr();
  // The byte FF occurs in no UTF-8 text, yet it must appear unchanged as the last byte of the
  // frame, in a payload of 7 bytes.
  std::vector<std::uint8_t> f = Encode(plix(Plix::DISCONNECTED, [](auto& md) { md.set_reason("\xff"); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f, HexBytes("00 00 27 0F 00 00 00 07 08 03 12 03 2A 01 FF"));
}

struct JsonCase {
  const char* name;
  Plix message;
  std::string json;
};

TEST(ProtolTest, ToJsonWritesNonDefaultMembersInFieldOrder) {
  // A member is written only if it differs from its default, so type 0 and empty data are left
  // out, while metaData is written whenever it is present, even as {}. Data uses the standard
  // base64 alphabet: 00 FF FE becomes AP/+, without padding because three bytes fill four
  // characters.
  const JsonCase cases[] = {
      {"empty message", Plix(), "{}"},
      {"REGISTER with key: type 0 left out", plix(Plix::REGISTER, [](auto& md) { md.set_key("route-1"); }),
       R"({"metaData":{"key":"route-1"}})"},
      {"type 7 only", plix(7), R"({"type":7})"},
      {"negative type", plix(-3), R"({"type":-3})"},
      {"present empty metaData", plix(Plix::REGISTER, [](auto&) {}), R"({"metaData":{}})"},
      {"data in base64",
       plix(
           Plix::DATA, [](auto& md) { md.set_channelid("c1"); }, "hi"),
       R"({"type":4,"metaData":{"channelId":"c1"},"data":"aGk="})"},
      {"every member",
       plix(
           Plix::CONNECTED,
           [](auto& md) {
             // Set in reverse again: the JSON must follow the field order, not the order of the
             // calls.
             md.set_reason("r");
             md.set_success(true);
             md.set_channelid("c");
             md.set_type(Plix::TCP_UDP);
             md.set_key("k");
           },
           std::string("\x00\xff\xfe", 3)),
       R"({"type":2,"metaData":{"key":"k","type":2,"channelId":"c","success":true,"reason":"r"},"data":"AP/+"})"},
      {"markup characters escaped", plix(Plix::DISCONNECTED, [](auto& md) { md.set_reason("<b>a&b</b>"); }),
       R"({"type":3,"metaData":{"reason":"\u003cb\u003ea\u0026b\u003c/b\u003e"}})"},
      {"quotes, backslash and control characters escaped",
       plix(Plix::DISCONNECTED, [](auto& md) { md.set_reason("say \"hi\"\\\n\t\x01"); }),
       R"({"type":3,"metaData":{"reason":"say \"hi\"\\\n\t\u0001"}})"},
      {"Chinese text stays as it is", plix(Plix::REGISTER_RESULT, [](auto& md) { md.set_reason("注册成功"); }),
       R"({"type":1,"metaData":{"reason":"注册成功"}})"},
      {"text that is not UTF-8 (never after a decode) shows U+FFFD",
       plix(Plix::REGISTER_RESULT,
            [](auto& md) {
              // The literal is split because a hex escape takes every hex digit that follows:
              // "\xffb" would be read as one escape, not as FF and then b.
              md.set_reason(
                  "a\xff"
                  "b");
            }),
       R"({"type":1,"metaData":{"reason":"a\ufffdb"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(c.message), c.json);
  }
}

}  // namespace
}  // namespace raziviz::protol
