#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// DataView is a DATA message seen where its frame lies in a reader's
// buffer, not copied out: valid until the reader is used again.
struct DataView {
  std::string_view ChannelId;
  // Transport is metaData's type (TCP when the frame leaves it out).
  rzv::PlixMessage::MessageType Transport = rzv::PlixMessage::TCP;
  std::span<const std::uint8_t> Data;
};

// NextFrame is what DecodeNext found: a DATA message left where it lies
// (data), or what DecodeInto gives.
struct NextFrame {
  // data is set when view describes the next frame; the frame stays in the
  // reader until the caller discards its frameSize bytes.
  bool data = false;
  DataView view;
  std::size_t frameSize = 0;
  // decoded is DecodeInto's answer when data is not set.
  DecodedInto decoded;
};

// DecodeNext is DecodeInto that leaves a plain DATA frame in the reader
// instead of parsing it into message: a payload of exactly the type DATA, a
// metaData holding at most a type and an ASCII channel id, and the data
// (the shape DataFrameWriter writes) is described in place, so relayed bytes
// are not copied out of the reader. Any other frame is decoded into message
// as DecodeInto does. Both ways a frame reads as the same message.
NextFrame DecodeNext(platform::BufferedReader& reader, rzv::PlixMessage& message);

// PeekData describes the plain DATA frame (as DecodeNext would) that starts
// bytes and lies whole in them; false when bytes hold anything else, or only
// part of a frame, which DecodeNext then reads as ever. Nothing is read.
bool PeekData(std::span<const std::uint8_t> bytes, DataView& view, std::size_t& frameSize);

// FramePart tells whether bytes are the first part of one tunnel frame and
// not all of it: the start of its magic number, or a whole header whose
// length reaches past bytes. False for an empty span and for anything that
// cannot begin a frame.
bool FramePart(std::span<const std::uint8_t> bytes);

// MessageOf is the message a DataView stands for.
void MessageOf(const DataView& view, rzv::PlixMessage& message);

// ToJson is the one-line JSON form of a tunnel message used in the log.
std::string ToJson(const rzv::PlixMessage& message);

}  // namespace raziviz::protol
