#include "Protol/FrameCodec.h"

#include <climits>

#include <google/protobuf/stubs/logging.h>

#include "Protol/HexDump.h"
#include "platform/Log.h"

namespace raziviz::protol {

namespace {

void dropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// silenceProtobufLog stops the protobuf library from writing its own records
// (on text that is not UTF-8, for instance) to standard error: a payload that
// fails must show as exactly one hex dump. Installed once, by whichever codec
// call comes first.
void silenceProtobufLog() {
  static const bool installed = [] {
    google::protobuf::SetLogHandler(&dropProtobufLog);
    return true;
  }();
  (void)installed;
}

void putInt(std::uint8_t* out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string InvalidLengthError(std::int32_t length) { return kInvalidLength + std::to_string(length); }

namespace detail {

std::vector<std::uint8_t> WrapInFrame(std::int32_t magic, const google::protobuf::MessageLite& message) {
  silenceProtobufLog();
  std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    platform::LogLine("消息过大，无法编码：" + std::to_string(size) + "字节");
    return {};
  }
  std::vector<std::uint8_t> frame(kFrameHeaderSize + size);
  PutFrameHeader(frame.data(), magic, static_cast<std::int32_t>(size));
  // Straight into the frame: the payload is copied once. ByteSizeLong above
  // has cached the sizes this call relies on.
  message.SerializeWithCachedSizesToArray(frame.data() + kFrameHeaderSize);
  return frame;
}

FrameRead PeekFrame(platform::BufferedReader& reader, std::int32_t length) {
  if (length < 0 || length > kMaxFrameLength) {
    return FrameRead::Failed(Error{InvalidLengthError(length), ErrorKind::Malformed});
  }
  FrameRead out{FrameRead::Kind::Frame, {}, {}};
  // The frame is decoded where it lies in the reader's buffer, which grows
  // for frames larger than it: no copy of the frame, and no allocation once
  // the buffer has room for the stream's frames.
  platform::IoResult r = reader.PeekWhole(kFrameHeaderSize + static_cast<std::size_t>(length), out.frame);
  if (r.ok()) return out;
  reader.Discard(reader.Buffered());
  if (r.errorKind == ErrorKind::EndOfInput) {
    return FrameRead::Failed(Error{platform::BufferedReader::kUnexpectedEof, ErrorKind::UnexpectedEnd});
  }
  return FrameRead::Failed(r.AsError());
}

void PutFrameHeader(std::uint8_t* out, std::int32_t magic, std::int32_t length) {
  putInt(out, magic);
  putInt(out + 4, length);
}

bool ParsePayload(std::span<const std::uint8_t> payload, google::protobuf::MessageLite& message) {
  silenceProtobufLog();
  if (message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return true;
  std::string dump = HexDump(payload);
  dump.push_back('\n');
  platform::WriteStderr(dump);
  return false;
}

}  // namespace detail
}  // namespace raziviz::protol
