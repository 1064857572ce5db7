#include "Protol/Protol.h"

#include "Protol/FrameCodec.h"
#include "Protol/JsonWriter.h"

namespace raziviz::protol {

namespace {

// bytesToInt reads 4 bytes as a big-endian signed 32-bit integer.
std::int32_t bytesToInt(std::span<const std::uint8_t, 4> b) {
  return static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                   std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]});
}

std::vector<std::uint8_t> encode(const rzv::PlixMessage& message) {
  return detail::WrapInFrame(kPlixMagic, message);
}

// decode looks at the next tunnel frame in reader. A frame with another magic
// number is left where it is.
detail::FrameRead decode(platform::BufferedReader& reader) {
  std::span<const std::uint8_t> header;
  platform::IoResult peeked = reader.Peek(kFrameHeaderSize, header);
  if (!peeked.ok()) return detail::FrameRead::Failed(peeked.AsError());
  if (bytesToInt(header.first<4>()) != kPlixMagic) return detail::FrameRead::OtherMagic();
  return detail::PeekFrame(reader, bytesToInt(header.subspan<4, 4>()));
}

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> Encode(const rzv::PlixMessage& message) {
  return encode(message);
}

Decoded<rzv::PlixMessage> Decode(platform::BufferedReader& reader) {
  return detail::TakeMessage<rzv::PlixMessage>(reader, decode(reader));
}

DecodedInto DecodeInto(platform::BufferedReader& reader, rzv::PlixMessage& message) {
  return detail::TakeMessageInto(reader, decode(reader), message);
}

std::string ToJson(const rzv::PlixMessage& message) {
  // Members in field order; a member at its default value is left out, but a
  // present metaData is kept even when it is empty.
  JsonWriter w;
  w.BeginObject();
  if (message.type() != 0) w.Key("type").Int(message.type());
  if (message.has_metadata()) {
    const rzv::PlixMessage::MetaData& meta = message.metadata();
    w.Key("metaData").BeginObject();
    if (!meta.key().empty()) w.Key("key").String(meta.key());
    if (meta.type() != 0) w.Key("type").Int(meta.type());
    if (!meta.channelid().empty()) w.Key("channelId").String(meta.channelid());
    if (meta.success()) w.Key("success").Bool(true);
    if (!meta.reason().empty()) w.Key("reason").String(meta.reason());
    w.EndObject();
  }
  if (!message.data().empty()) w.Key("data").Base64(asBytes(message.data()));
  w.EndObject();
  return w.Take();
}

}  // namespace raziviz::protol
