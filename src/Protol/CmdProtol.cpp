#include "Protol/CmdProtol.h"

#include "Protol/FrameCodec.h"

namespace raziviz::protol {

namespace {

// cmd_bytesToInt reads 4 bytes as a big-endian signed 32-bit integer.
std::int32_t cmd_bytesToInt(std::span<const std::uint8_t, 4> b) {
  return static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
                                   std::uint32_t{b[3]});
}

std::vector<std::uint8_t> cmd_encode(const rzv::CmdMessage& message) { return detail::WrapInFrame(kCmdMagic, message); }

// cmd_decode looks at the next control frame in reader. A frame with another
// magic number is left where it is.
detail::FrameRead cmd_decode(platform::BufferedReader& reader) {
  std::span<const std::uint8_t> header;
  platform::IoResult peeked = reader.Peek(kFrameHeaderSize, header);
  if (!peeked.ok()) return detail::FrameRead::Failed(peeked.AsError());
  if (cmd_bytesToInt(header.first<4>()) != kCmdMagic) return detail::FrameRead::OtherMagic();
  return detail::PeekFrame(reader, cmd_bytesToInt(header.subspan<4, 4>()));
}

}  // namespace

std::vector<std::uint8_t> CmdEncode(const rzv::CmdMessage& message) { return cmd_encode(message); }

Decoded<rzv::CmdMessage> CmdDecode(platform::BufferedReader& reader) {
  return detail::TakeMessage<rzv::CmdMessage>(reader, cmd_decode(reader));
}

}  // namespace raziviz::protol
