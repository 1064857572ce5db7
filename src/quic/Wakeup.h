#pragma once

#include <cstdint>

#include "platform/Result.h"
#include "platform/NativeSocket.h"

namespace raziviz::quic {

// Wakeup lets any thread interrupt the I/O thread's wait for packets. It
// wraps the kernel objects that the wait watches: an eventfd and a timerfd
// on Linux, a loopback UDP socket connected to itself on Windows (the
// socket wait there watches sockets only).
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

  // SetTimer makes the current or next wait return at deadlineNs (NowNs's
  // clock) at the latest, replacing the last SetTimer; ClearTimer takes it
  // back. For a thread that has set timers the wait does not know of (see
  // Inbox::EndTurn); whoever holds the I/O thread's turn. Where the wait
  // cannot watch a timer (Windows) SetTimer signals at once instead.
  void SetTimer(std::uint64_t deadlineNs);
  void ClearTimer();
  // TimerHandle is what the wait watches for SetTimer, beside Handle;
  // kNoSocket where there is none.
  platform::NativeSocket TimerHandle() const { return timer_; }

 private:
  explicit Wakeup(platform::NativeSocket fd, platform::NativeSocket timer = platform::kNoSocket)
      : fd_(fd), timer_(timer) {}
  platform::NativeSocket fd_ = platform::kNoSocket;
  platform::NativeSocket timer_ = platform::kNoSocket;
};

}  // namespace raziviz::quic
