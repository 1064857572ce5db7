#include "util/TokenBucket.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace raziviz::util {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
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

void TokenBucket::Wait(std::int64_t n) {
  if (n <= 0 || !(rate_ > 0) || std::isinf(rate_)) return;
  Clock::TimePoint deadline;
  {
    std::lock_guard lock(mutex_);
    const Clock::TimePoint now = clock_.Now();
    if (now > last_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(static_cast<double>(capacity_), tokens_ + elapsed * rate_);
      last_ = now;
    }
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return;
    // The count reaches zero again once the shortfall has been refilled;
    // later waits queue behind this one because the shortfall stays in the
    // count.
    const double wait = std::min(-tokens_ / rate_, kLongestWait);
    deadline = last_ + std::chrono::ceil<Clock::TimePoint::duration>(std::chrono::duration<double>(wait));
  }
  clock_.SleepUntil(deadline);
}

}  // namespace raziviz::util
