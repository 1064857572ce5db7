#include "Protol/Protol.h"

#include "Protol/FrameCodec.h"
#include "Protol/JsonWriter.h"

namespace raziviz::protol {

namespace {

// bytesToInt reads 4 bytes as a big-endian signed 32-bit integer.
std::int32_t bytesToInt(std::span<const std::uint8_t, 4> b) {
  return static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
                                   std::uint32_t{b[3]});
}

std::vector<std::uint8_t> encode(const rzv::PlixMessage& message) { return detail::WrapInFrame(kPlixMagic, message); }

// decode looks at the next tunnel frame in reader. A frame with another magic
// number is left where it is.
detail::FrameRead decode(platform::BufferedReader& reader) {
  std::span<const std::uint8_t> header;
  platform::IoResult peeked = reader.Peek(kFrameHeaderSize, header);
  if (!peeked.ok()) return detail::FrameRead::Failed(peeked.AsError());
  if (bytesToInt(header.first<4>()) != kPlixMagic) return detail::FrameRead::OtherMagic();
  return detail::PeekFrame(reader, bytesToInt(header.subspan<4, 4>()));
}

// Tags of the fields a plain DATA payload holds: (field number << 3) |
// wire type, 0 for varints and 2 for length-delimited bytes.
constexpr std::uint8_t kTypeTag = 1 << 3 | 0;       // PlixMessage.type
constexpr std::uint8_t kMetaDataTag = 2 << 3 | 2;   // PlixMessage.metaData
constexpr std::uint8_t kDataTag = 3 << 3 | 2;       // PlixMessage.data
constexpr std::uint8_t kMetaTypeTag = 2 << 3 | 0;   // MetaData.type
constexpr std::uint8_t kChannelIdTag = 3 << 3 | 2;  // MetaData.channelId

// readLength reads a varint of at most four bytes (below 256 MiB, more than
// any frame holds) at p, moving p past it; false when there is none.
bool readLength(const std::uint8_t*& p, const std::uint8_t* end, std::size_t& out) {
  std::size_t v = 0;
  for (int shift = 0; shift < 28 && p < end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// plainData describes payload in view when it is a plain DATA message (see
// DecodeNext); false for anything else, which the full decoder then reads.
// Only what the full decoder reads the same way passes: every field once,
// in number order, with one-byte enum values and an ASCII channel id (a
// proto3 string must be UTF-8).
bool plainData(std::span<const std::uint8_t> payload, DataView& view) {
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const end = p + payload.size();
  if (end - p < 3 || p[0] != kTypeTag || p[1] != rzv::PlixMessage::DATA || p[2] != kMetaDataTag) return false;
  p += 3;
  std::size_t metaLen = 0;
  if (!readLength(p, end, metaLen) || metaLen > static_cast<std::size_t>(end - p)) return false;
  const std::uint8_t* const metaEnd = p + metaLen;
  view.Transport = rzv::PlixMessage::TCP;
  if (p < metaEnd && *p == kMetaTypeTag) {
    if (metaEnd - p < 2 || p[1] >= 0x80) return false;
    view.Transport = static_cast<rzv::PlixMessage::MessageType>(p[1]);
    p += 2;
  }
  std::size_t idLen = 0;
  if (p >= metaEnd || *p++ != kChannelIdTag || !readLength(p, metaEnd, idLen) ||
      idLen != static_cast<std::size_t>(metaEnd - p)) {
    return false;
  }
  for (const std::uint8_t* c = p; c < metaEnd; ++c) {
    if (*c >= 0x80) return false;
  }
  view.ChannelId = std::string_view(reinterpret_cast<const char*>(p), idLen);
  p = metaEnd;
  view.Data = {};
  if (p == end) return true;  // no data: the encoder leaves an empty field out
  std::size_t dataLen = 0;
  if (*p++ != kDataTag || !readLength(p, end, dataLen) || dataLen != static_cast<std::size_t>(end - p)) {
    return false;
  }
  view.Data = std::span<const std::uint8_t>(p, dataLen);
  return true;
}

std::span<const std::uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> Encode(const rzv::PlixMessage& message) { return encode(message); }

Decoded<rzv::PlixMessage> Decode(platform::BufferedReader& reader) {
  return detail::TakeMessage<rzv::PlixMessage>(reader, decode(reader));
}

DecodedInto DecodeInto(platform::BufferedReader& reader, rzv::PlixMessage& message) {
  return detail::TakeMessageInto(reader, decode(reader), message);
}

NextFrame DecodeNext(platform::BufferedReader& reader, rzv::PlixMessage& message) {
  NextFrame out;
  const detail::FrameRead read = decode(reader);
  if (read.kind == detail::FrameRead::Kind::Frame && plainData(read.frame.subspan(kFrameHeaderSize), out.view)) {
    out.data = true;
    out.frameSize = read.frame.size();
    return out;
  }
  out.decoded = detail::TakeMessageInto(reader, read, message);
  return out;
}

bool PeekData(std::span<const std::uint8_t> bytes, DataView& view, std::size_t& frameSize) {
  if (bytes.size() < kFrameHeaderSize) return false;
  if (bytesToInt(bytes.first<4>()) != kPlixMagic) return false;
  const std::int32_t length = bytesToInt(bytes.subspan<4, 4>());
  if (length < 0 || length > kMaxFrameLength) return false;
  const std::size_t size = kFrameHeaderSize + static_cast<std::size_t>(length);
  if (bytes.size() < size) return false;
  if (!plainData(bytes.subspan(kFrameHeaderSize, static_cast<std::size_t>(length)), view)) return false;
  frameSize = size;
  return true;
}

bool FramePart(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;
  const auto magic = static_cast<std::uint32_t>(kPlixMagic);
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(magic >> (24 - 8 * i))) return false;
  }
  if (bytes.size() < kFrameHeaderSize) return true;
  const std::int32_t length = bytesToInt(bytes.subspan<4, 4>());
  if (length < 0 || length > kMaxFrameLength) return false;
  return bytes.size() < kFrameHeaderSize + static_cast<std::size_t>(length);
}

void MessageOf(const DataView& view, rzv::PlixMessage& message) {
  message.Clear();
  message.set_type(rzv::PlixMessage::DATA);
  rzv::PlixMessage::MetaData* meta = message.mutable_metadata();
  meta->set_type(view.Transport);
  meta->mutable_channelid()->assign(view.ChannelId);
  message.mutable_data()->assign(reinterpret_cast<const char*>(view.Data.data()), view.Data.size());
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
