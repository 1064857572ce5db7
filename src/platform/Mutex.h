#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "platform/ThreadAnnotations.h"

namespace raziviz::platform {

// Mutex is std::mutex with the annotations the clang build checks: fields
// say GUARDED_BY(mu_), functions REQUIRES(mu_) or EXCLUDES(mu_). Everything
// is inline and forwards to std::mutex: it costs nothing more.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

// MutexLock holds a Mutex from its construction to its destruction, like
// std::unique_lock: Unlock and Lock let go of it and take it again in
// between (for a call that must not run under it). Condition variable
// waits (CondVar) take it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.m_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  friend class CondVarAny;
  std::unique_lock<std::mutex> lock_;
};

// CondVar is std::condition_variable for MutexLock. A wait gives the lock
// back while it sleeps and holds it again when it returns, as the
// analysis assumes. A condition is checked in the caller's loop, where the
// analysis sees the lock held,
//   while (!ready_) cv_.Wait(lock);
// or given as a predicate that says it needs the lock (the wait calls it
// with the lock held; the analysis checks the predicate's body):
//   cv_.Wait(lock, [this]() REQUIRES(mu_) { return ready_; });
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // WaitUntil is false when the deadline passed (the caller checks its
  // condition either way).
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }

  // The predicate forms return what the predicate last said. Unchecked
  // here: the predicate runs under the lock, and its own REQUIRES is
  // checked where it is written.
  template <class Predicate>
  void Wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, std::move(ready));
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, std::move(ready));
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// CondVarAny is CondVar for waits that a stop token ends too (its stop
// wakes the wait); it costs what std::condition_variable_any costs.
class CondVarAny {
 public:
  CondVarAny() = default;
  CondVarAny(const CondVarAny&) = delete;
  CondVarAny& operator=(const CondVarAny&) = delete;

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  // Wait returns what ready last said: false when stop came first.
  // Unchecked here, as CondVar's predicate forms.
  template <class Predicate>
  bool Wait(MutexLock& lock, std::stop_token stop, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(lock.lock_, std::move(stop), std::move(ready));
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace raziviz::platform
