#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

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
  bool LockData(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    ++waiting_;
    const bool got = changed_.wait(guard, stop, [this] { return !locked_ && controlWaiting_ == 0; });
    --waiting_;
    if (got) locked_ = true;
    return got;
  }

  // LockControl takes the lock for a control frame, ahead of waiting data
  // frames. Returns false, without the lock, when the holder has been inside
  // one write for longer than patience.
  bool LockControl(std::chrono::milliseconds patience) {
    std::unique_lock guard(mutex_);
    ++waiting_;
    ++controlWaiting_;
    bool got = false;
    for (;;) {
      if (!locked_) {
        got = true;
        break;
      }
      if (!writingSince_) {
        changed_.wait(guard);
        continue;
      }
      const Clock::time_point giveUp = *writingSince_ + patience;
      if (Clock::now() >= giveUp) break;
      changed_.wait_until(guard, giveUp);
    }
    --waiting_;
    --controlWaiting_;
    if (got) locked_ = true;
    guard.unlock();
    // Data writers held back by this control writer may go on, or queue
    // again behind it.
    if (!got) changed_.notify_all();
    return got;
  }

  void Unlock() {
    {
      std::lock_guard guard(mutex_);
      locked_ = false;
      writingSince_.reset();
    }
    changed_.notify_all();
  }

  // BeginWrite and EndWrite bracket a blocking write of the holder.
  void BeginWrite() {
    {
      std::lock_guard guard(mutex_);
      writingSince_ = Clock::now();
    }
    changed_.notify_all();
  }
  void EndWrite() {
    std::lock_guard guard(mutex_);
    writingSince_.reset();
  }

  // Waiting is the number of writers waiting for the lock.
  int Waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool locked_ = false;                          // guarded by mutex_
  int waiting_ = 0;                              // guarded by mutex_
  int controlWaiting_ = 0;                       // guarded by mutex_
  std::optional<Clock::time_point> writingSince_;  // guarded by mutex_; set inside a holder's write
};

}  // namespace raziviz::platform
