#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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

  void lock() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return !locked_; });
    locked_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock guard(mutex_);
    if (!released_.wait_for(guard, timeout, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      locked_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool locked_ = false;  // guarded by mutex_
};

}  // namespace raziviz::platform
