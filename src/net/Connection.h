#pragma once

#include <cstddef>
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
  // WriteEach is Write of each buffer in turn, stopping at the first that
  // fails: its error comes back and failed is set to its index (the buffers
  // before it went out whole). A TCP connection sends them in one gathered
  // write; by default each is a Write of its own.
  virtual Status WriteEach(std::span<const std::span<const std::uint8_t>> bufs, std::size_t& failed) {
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      if (Status written = Write(bufs[i]); !written) {
        failed = i;
        return written;
      }
    }
    return Status::Ok();
  }
  // TryWriteEach writes whole buffers as far as the socket takes them at
  // once, never waiting; returns how many went out whole. The next Write or
  // WriteEach, which carries the next buffer again, skips the part of it
  // that went out. By default nothing is written.
  virtual std::size_t TryWriteEach(std::span<const std::span<const std::uint8_t>>) { return 0; }
  virtual void Close() = 0;
};

}  // namespace raziviz::net
