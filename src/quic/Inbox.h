#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/Wakeup.h"

namespace raziviz::quic {

class Session;

// Inbox is where other threads leave work for one I/O thread: the sessions
// that have commands, new stream data or flow-control credit waiting. The
// I/O thread takes the list on every turn of its loop; a wake-up interrupts
// its wait only when the work cannot wait for the next turn, and at most
// once per turn.
class Inbox {
 public:
  explicit Inbox(Wakeup wakeup) : wakeup_(std::move(wakeup)) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Schedule puts session on the list (callers keep it there once); with
  // wake set the I/O thread's wait is interrupted. Returns false once the
  // I/O thread has stopped taking work.
  bool Schedule(std::shared_ptr<Session> session, bool wake);

  // Wake interrupts the I/O thread's wait.
  void Wake();

  // Take hands the list to the I/O thread; later schedules wake it again.
  void Take(std::vector<std::shared_ptr<Session>>& out);

  // Close ends Schedule's acceptance and lets go of the sessions still on
  // the list; the I/O thread calls it as it stops.
  void Close();

  const Wakeup& wakeup() const { return wakeup_; }
  void DrainWakeup() { wakeup_.Drain(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> ready_;  // mu_
  bool closed_ = false;                          // mu_
  // signalled_ is set while a wake-up is outstanding, so a busy I/O thread
  // costs the posting threads no system call.
  std::atomic<bool> signalled_{false};
  Wakeup wakeup_;
};

}  // namespace raziviz::quic
