#pragma once

#include "platform/Result.h"
#include "platform/NativeSocket.h"

namespace raziviz::quic {

// Wakeup lets any thread interrupt the I/O thread's wait for packets. It
// wraps one kernel object that the wait watches: an eventfd on Linux, a
// loopback UDP socket connected to itself on Windows (the socket wait there
// watches sockets only).
class Wakeup {
 public:
  // Open fails with the system's text when no descriptor is left.
  static Result<Wakeup> Open();
  Wakeup(Wakeup&& other) noexcept;
  Wakeup& operator=(Wakeup&& other) noexcept;
  ~Wakeup();

  // Signal makes the current or next wait return. Any thread.
  void Signal();
  // Drain clears the signal. I/O thread.
  void Drain();
  // Handle is what the wait watches.
  platform::NativeSocket Handle() const { return fd_; }

 private:
  explicit Wakeup(platform::NativeSocket fd) : fd_(fd) {}
  platform::NativeSocket fd_ = platform::kNoSocket;
};

}  // namespace raziviz::quic
