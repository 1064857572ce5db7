#pragma once

#include "platform/ByteSource.h"
#include "platform/NativeSocket.h"
#include "platform/ReadySource.h"

namespace raziviz::platform {

// Socket is a connected TCP or UDP socket as the connections above it use it:
// one thread reads while others write and close.
//
// Close may be called from any thread, any number of times. It ends a read
// that is blocked on the socket (the read reports the end of the stream) and
// makes later writes fail, but it does not release the handle: the handle is
// released by the destructor, once no thread can be inside a call any more.
// That is what keeps a reader from ever touching a handle number that the
// system has meanwhile given to another socket.
class Socket : public ByteSource, public ByteSink {
 public:
  virtual void Close() = 0;
  // Ready is the socket as a ReadySource, where it can be read that way (a
  // TCP socket where the system reads without waiting per call); nullptr
  // elsewhere.
  virtual ReadySource* Ready() { return nullptr; }
};

}  // namespace raziviz::platform
