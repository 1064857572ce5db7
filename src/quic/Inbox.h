#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "quic/Wakeup.h"

namespace raziviz::quic {

class Session;

// Inbox is where other threads leave work for one I/O thread: the sessions
// that have commands, new stream data or flow-control credit waiting. The
// I/O thread takes the list on every turn of its loop; a wake-up interrupts
// its wait only when the work cannot wait for the next turn, and at most
// once per turn.
//
// It also hands out the I/O thread's role, the turn: whoever holds it may
// drive the sessions (their QUIC library objects, the socket, the loop's
// buffers). The loop holds it for each whole turn and lets go only while it
// waits for packets; during that wait another thread may take it for a
// moment (TryTurn) to send what it just queued itself, instead of waking
// the loop to do it.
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
  // the list; the I/O thread calls it as it stops, holding the turn, which
  // it never lends again.
  void Close();

  const Wakeup& wakeup() const { return wakeup_; }
  void DrainWakeup() { wakeup_.Drain(); }

  // ---- the turn ----
  using Turn = std::unique_lock<std::mutex>;

  // EnterLoop takes the turn for the loop's thread when it starts.
  Turn EnterLoop();
  // Park lends the turn while the loop waits for packets, a wake-up or
  // deadlineNs (the earliest timer of its sessions); Unpark takes it back
  // after the wait, waiting for a borrower to finish.
  void Park(Turn& turn, std::uint64_t deadlineNs);
  void Unpark(Turn& turn);

  // TryTurn takes the turn for the calling thread when the loop is parked
  // and nobody else holds it, without waiting; an empty Turn otherwise (also
  // when the caller holds the turn already). Give it back with EndTurn.
  Turn TryTurn();
  // EndTurn gives back a turn TryTurn took. expiryNs is the earliest timer
  // of the session driven meanwhile: when it comes before the deadline the
  // loop waits for, the loop's wait is made to end then (a timer the wait
  // watches, no wake-up now); when wakeLoop is set (the loop has work now)
  // the wait is interrupted at once.
  void EndTurn(Turn& turn, std::uint64_t expiryNs, bool wakeLoop);

  // InTurn tells whether the caller holds the turn, or the loop has not
  // started yet (its owner sets things up). Any thread; for debug checks.
  bool InTurn() const;

 private:
  platform::Mutex mu_;
  std::vector<std::shared_ptr<Session>> ready_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // signalled_ is set while a wake-up is outstanding, so a busy I/O thread
  // costs the posting threads no system call.
  std::atomic<bool> signalled_{false};
  Wakeup wakeup_;

  // turnMu_ is the turn itself.
  std::mutex turnMu_;
  bool parked_ = false;                    // turnMu_: the loop waits and lends the turn
  std::uint64_t parkedDeadline_ = 0;       // turnMu_: when the loop's wait ends at the latest
  bool timerSet_ = false;                  // turnMu_: a borrower set the wakeup's timer
  std::atomic<bool> started_{false};       // the loop has taken the turn once
  std::atomic<std::thread::id> holder_{};  // who holds the turn; none while parked
};

}  // namespace raziviz::quic
