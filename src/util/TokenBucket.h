#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace raziviz::util {

// Clock is the time source of a token bucket: the real steady clock in the
// program, a hand-driven one in tests.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // SleepUntil blocks the calling thread until Now() has reached deadline.
  virtual void SleepUntil(TimePoint deadline) = 0;
};

// SteadyClock is the process's monotonic clock; it lives as long as the
// process.
Clock& SteadyClock();

// TokenBucket limits one direction of one tunnel to a rate in bytes per
// second with bursts of at most its capacity. It starts full. Wait(n) takes n
// tokens at once, letting the count fall below zero, and returns when the
// count, refilled at the rate and never above the capacity, is back at zero.
// Since a shortfall carries over, waits from several threads are served one
// after another in the order in which they began. Waits never fail.
// Thread-safe; no lock is held while a wait sleeps.
class TokenBucket {
 public:
  // A capacity below 1 counts as 1. A rate that is not a positive number
  // limits nothing: every wait returns at once. clock must outlive the
  // bucket.
  TokenBucket(double rate, std::int64_t capacity, Clock& clock = SteadyClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Wait blocks until n tokens are covered; n of 0 or less returns at once.
  // n above the capacity is served too, taking correspondingly longer.
  void Wait(std::int64_t n);

  double Rate() const { return rate_; }
  std::int64_t Capacity() const { return capacity_; }

 private:
  // clock_ is not owned; see the constructor.
  Clock& clock_;
  const double rate_;
  const std::int64_t capacity_;
  std::mutex mutex_;
  // tokens_ is the count at last_; negative while waits are outstanding.
  double tokens_;                // guarded by mutex_
  Clock::TimePoint last_;        // guarded by mutex_
};

}  // namespace raziviz::util
