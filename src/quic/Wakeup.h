#pragma once

#include "platform/Result.h"

namespace raziviz::quic {

// Wakeup lets any thread interrupt the I/O thread's wait for packets. It
// wraps one kernel object (an eventfd on Linux) that the wait watches.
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
  // Handle is what the wait watches (a descriptor on Linux).
  int Handle() const { return fd_; }

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace raziviz::quic
