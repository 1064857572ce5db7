#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protol/Decoded.h"
#include "platform/BufferedReader.h"
#include "plixMessage/PlixMessage.pb.h"

namespace raziviz::protol {

// Magic number of tunnel frames.
inline constexpr std::int32_t kPlixMagic = 9999;

// Encode returns the frame bytes of one tunnel message. Never fails.
std::vector<std::uint8_t> Encode(const rzv::PlixMessage& message);

// Decode takes the next tunnel frame from reader (see Decoded).
Decoded<rzv::PlixMessage> Decode(platform::BufferedReader& reader);

// DecodeInto is Decode into a message the caller keeps from frame to frame
// (see DecodedInto): the reader threads of streams use it so that relayed
// data costs no allocation per frame.
DecodedInto DecodeInto(platform::BufferedReader& reader, rzv::PlixMessage& message);

// ToJson is the one-line JSON form of a tunnel message used in the log.
std::string ToJson(const rzv::PlixMessage& message);

}  // namespace raziviz::protol
