#pragma once

#include <cstddef>
#include <cstdint>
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

 private:
  // prefix_ is the encoded type and metaData fields: every frame of the
  // channel starts with them.
  std::vector<std::uint8_t> prefix_;
  // frame_ only grows, so that a smaller frame after a larger one costs no
  // zero-filling of bytes about to be overwritten.
  std::vector<std::uint8_t> frame_;
};

}  // namespace raziviz::protol
