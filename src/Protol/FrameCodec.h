#pragma once

// The parts that the control codec (CmdProtol) and the tunnel codec (Protol)
// share; the two differ only in the magic number and the message type.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "Protol/Decoded.h"
#include "platform/BufferedReader.h"

namespace raziviz::protol {

// kFrameHeaderSize is the size of the magic plus the length field.
inline constexpr std::size_t kFrameHeaderSize = 8;

// kMaxFrameLength is the largest payload a decoder accepts. A frame is held
// whole in the reader before it is decoded, so without a bound a corrupt or
// hostile peer could make every reader hold up to 2 GiB; real messages stay
// far below it (relayed data travels in pieces of at most 4 KiB). A longer
// frame is refused from its header alone, before anything is read or kept.
inline constexpr std::int32_t kMaxFrameLength = 64 * 1024 * 1024;

// kUnparsablePayload is the error of a frame whose payload is not a message.
inline constexpr const char* kUnparsablePayload = "proto: cannot parse invalid wire-format data";

// InvalidLengthError is the error text for a length field outside
// 0..kMaxFrameLength: kInvalidLength followed by the length.
inline constexpr const char* kInvalidLength = "帧长度无效：";
std::string InvalidLengthError(std::int32_t length);

namespace detail {

// FrameRead is the outcome of looking at the next frame whole.
struct FrameRead {
  enum class Kind { Frame, OtherMagic, Failed };
  Kind kind = Kind::Failed;
  // frame is the whole frame, header included, when kind is Frame. It lies
  // in the reader's buffer: valid until the next call on the reader, and
  // not yet consumed.
  std::span<const std::uint8_t> frame;
  // error is the failure when kind is Failed.
  Error error;

  static FrameRead OtherMagic() { return {Kind::OtherMagic, {}, {}}; }
  static FrameRead Failed(Error e) { return {Kind::Failed, {}, std::move(e)}; }
};

// WrapInFrame returns magic, length and the encoding of message in one fresh
// buffer. A message whose encoding could not be described by the length
// field (2 GiB or more) gives an empty buffer and a diagnostic log record.
std::vector<std::uint8_t> WrapInFrame(std::int32_t magic, const google::protobuf::MessageLite& message);

// PeekFrame makes the whole frame whose header the caller has just looked at,
// with length in its length field, available in the reader without consuming
// it. A length outside 0..kMaxFrameLength fails before anything is allocated
// or consumed; a stream that ends or fails inside the frame fails with
// "unexpected EOF" or its error, and what was read is consumed.
FrameRead PeekFrame(platform::BufferedReader& reader, std::int32_t length);

// PutFrameHeader writes magic and length, big-endian, to the first
// kFrameHeaderSize bytes at out.
void PutFrameHeader(std::uint8_t* out, std::int32_t magic, std::int32_t length);

// ParsePayload decodes payload into message, replacing what it held. When the
// payload does not decode it writes a hex dump of it and one more line feed
// to standard error and returns false; message is then unspecified.
bool ParsePayload(std::span<const std::uint8_t> payload, google::protobuf::MessageLite& message);

// TakeMessageInto turns the outcome of PeekFrame into a decoder's answer,
// parsed into message, and consumes the frame whether its payload decodes
// or not. The message is parsed where the frame lies in the reader.
template <class M>
DecodedInto TakeMessageInto(platform::BufferedReader& reader, const FrameRead& read, M& message) {
  switch (read.kind) {
    case FrameRead::Kind::OtherMagic:
      return {};
    case FrameRead::Kind::Failed:
      return {false, read.error};
    case FrameRead::Kind::Frame:
      break;
  }
  bool parsed = ParsePayload(read.frame.subspan(kFrameHeaderSize), message);
  reader.Discard(read.frame.size());
  if (!parsed) return {false, Error{kUnparsablePayload, ErrorKind::Malformed}};
  return {true, {}};
}

// TakeMessage is TakeMessageInto with a fresh message.
template <class M>
Decoded<M> TakeMessage(platform::BufferedReader& reader, const FrameRead& read) {
  Decoded<M> out;
  // Parsed in place: a message holding a large data field is not moved again.
  out.message.emplace();
  DecodedInto into = TakeMessageInto(reader, read, *out.message);
  if (!into.filled) out.message.reset();
  out.error = std::move(into.error);
  return out;
}

}  // namespace detail
}  // namespace raziviz::protol
