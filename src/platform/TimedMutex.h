#pragma once

#include <chrono>

#include "platform/Mutex.h"

namespace raziviz::platform {

// TimedMutex is a mutex whose locking can be given up after a while
// (try_lock_for); it meets the standard Lockable requirements, so
// lock_guard and unique_lock work with it. Built on a mutex and a condition
// variable rather than platform::TimedMutex, whose timed lock the thread
// sanitizer cannot follow (it reports every later unlock as a fault).
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    released_.Wait(guard, [this]() REQUIRES(mutex_) { return !locked_; });
    locked_ = true;
  }

  bool try_lock() EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    if (!released_.WaitFor(guard, timeout, [this]() REQUIRES(mutex_) { return !locked_; })) return false;
    locked_ = true;
    return true;
  }

  void unlock() EXCLUDES(mutex_) {
    {
      MutexLock guard(mutex_);
      locked_ = false;
    }
    released_.NotifyOne();
  }

 private:
  Mutex mutex_;
  CondVar released_;
  bool locked_ GUARDED_BY(mutex_) = false;
};

}  // namespace raziviz::platform
