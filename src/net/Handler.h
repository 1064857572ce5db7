#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/Connection.h"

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
};

using Bytes = std::vector<std::uint8_t>;
// LocalHandler receives the raw bytes of each read of a local connection:
// a view of the pump's buffer, valid for the call (the handler copies what
// it keeps), so relaying a read costs no allocation.
using LocalPayload = std::span<const std::uint8_t>;
using LocalHandler = Handler<LocalPayload>;

}  // namespace raziviz::net
