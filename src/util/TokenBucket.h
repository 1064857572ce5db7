#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "platform/Mutex.h"

namespace raziviz::util {

// Clock is the time source of a token bucket: the real steady clock in the
// program, a hand-driven one in tests.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // SleepUntil blocks the calling thread until Now() has reached deadline,
  // or until stop is requested, whichever comes first. Returns false when
  // the sleep was cut short by stop.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) = 0;
};

// SteadyClock is the process's monotonic clock; it lives as long as the
// process.
Clock& SteadyClock();

// TokenBucket limits one direction of one tunnel to a rate in bytes per
// second with bursts of at most its capacity. It starts full. Wait(n) takes n
// tokens at once, letting the count fall below zero, and returns when the
// count, refilled at the rate and never above the capacity, is back at zero.
// Since a shortfall carries over, waits from several threads are served one
// after another in the order in which they began. A wait can be given a
// stop token: its owner (a channel, a tunnel) ends the wait at once by
// requesting stop when it closes, and the tokens the wait took go back.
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
  // Returns false, having taken nothing, when stop is requested before the
  // tokens are covered (also when it was requested before the call).
  bool Wait(std::int64_t n, std::stop_token stop = {}) EXCLUDES(mutex_);

  double Rate() const { return rate_; }
  std::int64_t Capacity() const { return capacity_; }

 private:
  // clock_ is not owned; see the constructor.
  Clock& clock_;
  const double rate_;
  const std::int64_t capacity_;
  platform::Mutex mutex_;
  // tokens_ is the count at last_; negative while waits are outstanding.
  double tokens_ GUARDED_BY(mutex_);
  Clock::TimePoint last_ GUARDED_BY(mutex_);
};

}  // namespace raziviz::util
