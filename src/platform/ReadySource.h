#pragma once

#include <cstdint>
#include <span>

#include "platform/ByteSource.h"

namespace raziviz::platform {

// ReadySource is a stream whose bytes can be read straight to where they
// go: into several buffers at once and never waiting, so that its reader
// may hold a place to put them (another stream's send buffer) only for the
// moment of the read. One reading thread; others may close the source.
class ReadySource {
 public:
  virtual ~ReadySource() = default;

  // ReadReady reads what the source has ready into the pieces, filling them
  // in order, in one system call that never waits: Bytes(n) with n > 0 for
  // n bytes read, Bytes(0) when nothing is ready, the end of the stream
  // (also once the source was closed), or a failure.
  virtual IoResult ReadReady(std::span<const std::span<std::uint8_t>> pieces) = 0;
  // WaitReady blocks until ReadReady would not find the source empty:
  // bytes have come, the stream ended or failed, or the source was closed.
  // It reads nothing.
  virtual void WaitReady() = 0;
  // WaitGathered lets bytes gather for holdNs: it returns then, or sooner
  // when the stream ends or fails or the source is closed, but not for
  // bytes that come meanwhile. It reads nothing.
  virtual void WaitGathered(std::uint64_t holdNs) = 0;
};

}  // namespace raziviz::platform
