#pragma once

#include <cstdint>
#include <span>

#include "platform/Result.h"

namespace raziviz::net {

// Connection is one TCP or UDP connection as its handler sees it. Write sends
// all of buf in one piece (one datagram for UDP); Close may be called from
// any thread, any number of times, and ends a read blocked in the pump.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Status Write(std::span<const std::uint8_t> buf) = 0;
  virtual void Close() = 0;
};

}  // namespace raziviz::net
