#pragma once

#include <cstdint>
#include <vector>

#include "Protol/Decoded.h"
#include "cmdMessage/CmdMessage.pb.h"
#include "platform/BufferedReader.h"

namespace raziviz::protol {

// Magic number of control frames.
inline constexpr std::int32_t kCmdMagic = 6666;

// CmdEncode returns the frame bytes of one control message. Never fails.
std::vector<std::uint8_t> CmdEncode(const rzv::CmdMessage& message);

// CmdDecode takes the next control frame from reader (see Decoded).
Decoded<rzv::CmdMessage> CmdDecode(platform::BufferedReader& reader);

}  // namespace raziviz::protol
