#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/Connection.h"
#include "platform/ByteSource.h"
#include "platform/ReadySource.h"

namespace raziviz::net {

// Handler is told about one TCP or UDP connection: ChannelActive once on the
// dialling thread before the read pump starts, ChannelRead per payload on the
// pump's thread, ChannelInactive once after the last read.
template <class Payload>
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ChannelActive(const std::shared_ptr<Connection>& conn) = 0;
  virtual void ChannelInactive(const std::shared_ptr<Connection>& conn) = 0;
  virtual void ChannelRead(const std::shared_ptr<Connection>& conn, Payload payload) = 0;
  // ChannelReadAll is ChannelRead of each payload in order, for a pump that
  // has several at once (one read cut into payloads). A handler may relay
  // them together; this one takes them one by one.
  virtual void ChannelReadAll(const std::shared_ptr<Connection>& conn, std::span<const Payload> payloads) {
    for (const Payload& payload : payloads) ChannelRead(conn, payload);
  }
  // ChannelReadReady is ChannelReadAll of what source has ready, for a
  // handler that takes the bytes where they go without a copy: it reads
  // source itself (ReadReady, never waiting), at most maxBytes, and passes
  // them on in payloads of at most maxPayload bytes, as the pump would. Returns
  // that read's result (Bytes(0): nothing was ready, or nothing could be
  // read), or nothing when the handler cannot take bytes so (this one never
  // can): the pump then reads and hands on as ever.
  virtual std::optional<platform::IoResult> ChannelReadReady(const std::shared_ptr<Connection>& /*conn*/,
                                                             platform::ReadySource& /*source*/,
                                                             std::size_t /*maxPayload*/, std::size_t /*maxBytes*/) {
    return std::nullopt;
  }
};

using Bytes = std::vector<std::uint8_t>;
// LocalHandler receives the raw bytes of each read of a local connection:
// a view of the pump's buffer, valid for the call (the handler copies what
// it keeps), so relaying a read costs no allocation.
using LocalPayload = std::span<const std::uint8_t>;
using LocalHandler = Handler<LocalPayload>;

}  // namespace raziviz::net
