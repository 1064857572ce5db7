#include "util/TokenBucket.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace raziviz::util {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    // Each sleeper has its own mutex and condition: the stop callback that
    // condition_variable_any registers wakes exactly this sleep.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// kLongestWait keeps the deadline arithmetic far from overflowing for absurd
// requests on tiny rates: about 31 years.
constexpr double kLongestWait = 1e9;

}  // namespace

Clock& SteadyClock() {
  static RealClock clock;
  return clock;
}

TokenBucket::TokenBucket(double rate, std::int64_t capacity, Clock& clock)
    : clock_(clock),
      rate_(rate),
      capacity_(std::max<std::int64_t>(capacity, 1)),
      tokens_(static_cast<double>(capacity_)),
      last_(clock.Now()) {}

bool TokenBucket::Wait(std::int64_t n, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (n <= 0 || !(rate_ > 0) || std::isinf(rate_)) return true;
  Clock::TimePoint deadline;
  {
    platform::MutexLock lock(mutex_);
    const Clock::TimePoint now = clock_.Now();
    if (now > last_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(static_cast<double>(capacity_), tokens_ + elapsed * rate_);
      last_ = now;
    }
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return true;
    // The count reaches zero again once the shortfall has been refilled;
    // later waits queue behind this one because the shortfall stays in the
    // count.
    const double wait = std::min(-tokens_ / rate_, kLongestWait);
    deadline = last_ + std::chrono::ceil<Clock::TimePoint::duration>(std::chrono::duration<double>(wait));
  }
  if (clock_.SleepUntil(deadline, stop)) return true;
  // Stopped: the tokens go back to the bucket. Waits queued behind this one
  // keep their deadlines; later ones find the count as if it never ran.
  platform::MutexLock lock(mutex_);
  tokens_ = std::min(static_cast<double>(capacity_), tokens_ + static_cast<double>(n));
  return false;
}

}  // namespace raziviz::util
