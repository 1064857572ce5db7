#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace raziviz::protol {

// DataFrameWriter builds the DATA frames of one channel: the same bytes as
// Encode of a message with type DATA, a present metaData holding the
// channel's id (and the UDP type when asked for) and the payload as data,
// but without a message object: the header is computed from the payload's
// length and the payload is copied once, into a buffer the writer keeps
// from frame to frame, or not at all (Head). One thread uses a writer at a
// time.
class DataFrameWriter {
 public:
  enum class Transport { Tcp, Udp };

  DataFrameWriter(std::string_view channelId, Transport transport);

  // Build returns the frame carrying payload. It stays valid until the next
  // Build. A payload whose frame the length field could not describe (2 GiB
  // or more) gives an empty frame and a diagnostic log record, as Encode does.
  std::span<const std::uint8_t> Build(std::span<const std::uint8_t> payload);

  // Head returns the bytes of payload's frame that come before the payload
  // itself: the frame is Head followed by payload, for a writer that sends
  // the two pieces without copying the payload. Valid until the next Build
  // or Head; empty where Build is.
  std::span<const std::uint8_t> Head(std::span<const std::uint8_t> payload);

  // MaxHead is the size of the largest head of a payload of 1 to
  // maxPayload bytes (that of maxPayload bytes); 0 where Head would be
  // empty.
  std::size_t MaxHead(std::size_t maxPayload);

  // A SlotReader puts the next bytes of a stream into slots, filling them
  // in order, and returns how many bytes it put.
  using SlotReader = std::function<std::size_t(std::span<const std::span<std::uint8_t>>)>;
  // Lay fills room (its pieces laid end to end) with whole frames around
  // the bytes read puts there, so that the payloads are never copied: the
  // room is cut into slots of maxPayload bytes (the last one as long as the
  // room leaves), each behind room for MaxHead bytes; read fills the slots;
  // then every slot filled, in part or whole, gets its frame's head written
  // in place, and a last frame whose head is shorter than MaxHead has its
  // payload moved up to it. Returns the bytes of the frames laid from the
  // room's start, the frames of exactly the bytes read, as Build makes them
  // (payloads of maxPayload bytes but the last); 0 when read put nothing or
  // the room holds no slot.
  std::size_t Lay(std::span<const std::span<std::uint8_t>> room, std::size_t maxPayload, const SlotReader& read);

 private:
  // headOf is Head of a payload of len bytes.
  std::span<const std::uint8_t> headOf(std::size_t len);

  // prefix_ is the encoded type and metaData fields: every frame of the
  // channel starts with them.
  std::vector<std::uint8_t> prefix_;
  // frame_ only grows, so that a smaller frame after a larger one costs no
  // zero-filling of bytes about to be overwritten.
  std::vector<std::uint8_t> frame_;
  // Lay's slots and frames (where each starts in the room, its slot's
  // length), reused from call to call.
  struct Slot {
    std::size_t at;
    std::size_t len;
  };
  std::vector<Slot> laid_;
  std::vector<std::span<std::uint8_t>> slots_;
};

}  // namespace raziviz::protol
