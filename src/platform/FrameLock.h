#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "platform/Mutex.h"

namespace raziviz::platform {

// FrameLock keeps the frames that several threads write to one byte stream
// whole: one writer at a time holds it for all the pieces of its frame.
// Writers of two kinds take turns:
//   - data writers (LockData) queue behind the holder and behind every
//     control writer that is waiting; their wait ends when their stop token
//     is stopped (their channel closed), so a closed channel never blocks
//     on its stream;
//   - control writers (LockControl: keep-alive answers, channel ends) go
//     ahead of waiting data writers, so they wait for the frame in progress
//     only. They give up when the holder has spent longer than their
//     patience inside one blocking write (the peer grants no room); time the
//     holder spends pacing between writes does not count.
// The holder brackets each blocking write with BeginWrite and EndWrite.
// Thread-safe. No waiter holds mutex_ while it sleeps.
class FrameLock {
 public:
  using Clock = std::chrono::steady_clock;

  FrameLock() = default;
  FrameLock(const FrameLock&) = delete;
  FrameLock& operator=(const FrameLock&) = delete;

  // LockData takes the lock for a data frame. Returns false, without the
  // lock, when stop is requested first (or already was).
  bool LockData(std::stop_token stop) EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    ++waiting_;
    const bool got = changed_.Wait(guard, stop, [this]() REQUIRES(mutex_) { return !locked_ && controlWaiting_ == 0; });
    --waiting_;
    if (got) locked_ = true;
    return got;
  }

  // LockControl takes the lock for a control frame, ahead of waiting data
  // frames. Returns false, without the lock, when the holder has been inside
  // one write for longer than patience.
  bool LockControl(std::chrono::milliseconds patience) EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    ++waiting_;
    ++controlWaiting_;
    bool got = false;
    for (;;) {
      if (!locked_) {
        got = true;
        break;
      }
      if (!writingSince_) {
        changed_.Wait(guard);
        continue;
      }
      const Clock::time_point giveUp = *writingSince_ + patience;
      if (Clock::now() >= giveUp) break;
      changed_.WaitUntil(guard, giveUp);
    }
    --waiting_;
    --controlWaiting_;
    if (got) locked_ = true;
    guard.Unlock();
    // Data writers held back by this control writer may go on, or queue
    // again behind it.
    if (!got) changed_.NotifyAll();
    return got;
  }

  void Unlock() EXCLUDES(mutex_) {
    {
      MutexLock guard(mutex_);
      locked_ = false;
      writingSince_.reset();
    }
    changed_.NotifyAll();
  }

  // BeginWrite and EndWrite bracket a blocking write of the holder.
  void BeginWrite() EXCLUDES(mutex_) {
    {
      MutexLock guard(mutex_);
      writingSince_ = Clock::now();
    }
    changed_.NotifyAll();
  }
  void EndWrite() EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    writingSince_.reset();
  }

  // Waiting is the number of writers waiting for the lock.
  int Waiting() const EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    return waiting_;
  }

 private:
  mutable Mutex mutex_;
  CondVarAny changed_;
  bool locked_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;
  int controlWaiting_ GUARDED_BY(mutex_) = 0;
  // writingSince_ is set inside a holder's write.
  std::optional<Clock::time_point> writingSince_ GUARDED_BY(mutex_);
};

}  // namespace raziviz::platform
