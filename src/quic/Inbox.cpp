#include "quic/Inbox.h"

namespace raziviz::quic {

bool Inbox::Schedule(std::shared_ptr<Session> session, bool wake) {
  {
    platform::MutexLock lock(mu_);
    if (closed_) return false;
    ready_.push_back(std::move(session));
  }
  if (wake) Wake();
  return true;
}

void Inbox::Wake() {
  if (!signalled_.exchange(true, std::memory_order_acq_rel)) wakeup_.Signal();
}

void Inbox::Take(std::vector<std::shared_ptr<Session>>& out) {
  signalled_.store(false, std::memory_order_release);
  platform::MutexLock lock(mu_);
  out.swap(ready_);
}

void Inbox::Close() {
  std::vector<std::shared_ptr<Session>> left;
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    left.swap(ready_);
  }
  // Sessions scheduled after the I/O thread's last Take are let go here:
  // each holds this inbox, so keeping them would keep both for ever. Their
  // work is the session's Finish to settle. Dropped outside the lock, as a
  // session's last reference may go with them.
}

Inbox::Turn Inbox::EnterLoop() {
  Turn turn(turnMu_);
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  started_.store(true, std::memory_order_relaxed);
  return turn;
}

void Inbox::Park(Turn& turn, std::uint64_t deadlineNs) {
  // deadlineNs covers every timer a borrower set meanwhile.
  if (timerSet_) {
    wakeup_.ClearTimer();
    timerSet_ = false;
  }
  parked_ = true;
  parkedDeadline_ = deadlineNs;
  holder_.store(std::thread::id(), std::memory_order_relaxed);
  turn.unlock();
}

void Inbox::Unpark(Turn& turn) {
  turn.lock();
  parked_ = false;
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

Inbox::Turn Inbox::TryTurn() {
  // A thread that holds the turn (the loop, or a borrower running the
  // loop's work) must not lock it again.
  if (InTurn()) return Turn();
  Turn turn(turnMu_, std::try_to_lock);
  if (!turn.owns_lock()) return turn;
  if (!parked_) {
    turn.unlock();
    return turn;
  }
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return turn;
}

void Inbox::EndTurn(Turn& turn, std::uint64_t expiryNs, bool wakeLoop) {
  if (wakeLoop) {
    // Once woken the loop looks at every timer again: later borrowers need
    // not wake it.
    parkedDeadline_ = 0;
  } else if (expiryNs < parkedDeadline_) {
    wakeup_.SetTimer(expiryNs);
    timerSet_ = true;
    parkedDeadline_ = expiryNs;
  }
  holder_.store(std::thread::id(), std::memory_order_relaxed);
  turn.unlock();
  if (wakeLoop) Wake();
}

bool Inbox::InTurn() const {
  if (!started_.load(std::memory_order_relaxed)) return true;
  return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace raziviz::quic
