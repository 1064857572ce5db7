#pragma once

#include <chrono>
#include <cstdint>

namespace raziviz::bench {

// RateMeter measures the rate at which bytes arrive at a receiver, where a
// rate limit shows (the sender's side only sees buffers filling). A bucket
// that starts full lets a first burst through at once, so the steady rate is
// taken over a window that opens Warm after the first byte; Burst is the
// plain average over the first Window from the first byte, burst included.
//
// Marks fall on arrivals: the window runs from the first arrival at or after
// its opening to the first arrival at or after its end, and counts the bytes
// that came in between (those of the closing arrival included).
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  RateMeter(std::chrono::milliseconds warm, std::chrono::milliseconds window) : warm_(warm), window_(window) {}

  void Feed(std::uint64_t n, Clock::time_point now) {
    if (!started_) {
      started_ = true;
      first_ = now;
    }
    total_ += n;
    if (!burstDone_ && now - first_ >= window_) {
      burstDone_ = true;
      burstBytes_ = total_;
      burstSeconds_ = seconds(now - first_);
    }
    if (!open_ && now - first_ >= warm_) {
      open_ = true;
      openAt_ = now;
      openBytes_ = total_;
    } else if (open_ && !done_ && now - openAt_ >= window_) {
      done_ = true;
      windowBytes_ = total_ - openBytes_;
      windowSeconds_ = seconds(now - openAt_);
    }
  }

  // Done is true once both the window and the burst span are over.
  bool Done() const { return done_ && burstDone_; }
  bool Started() const { return started_; }
  std::uint64_t Total() const { return total_; }
  // Rate is bytes per second over the window; Burst over the first span.
  double Rate() const { return windowSeconds_ > 0 ? windowBytes_ / windowSeconds_ : 0; }
  double Burst() const { return burstSeconds_ > 0 ? burstBytes_ / burstSeconds_ : 0; }
  double WindowSeconds() const { return windowSeconds_; }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  const Clock::duration warm_;
  const Clock::duration window_;
  bool started_ = false;
  Clock::time_point first_{};
  std::uint64_t total_ = 0;
  bool open_ = false;
  Clock::time_point openAt_{};
  std::uint64_t openBytes_ = 0;
  bool done_ = false;
  double windowBytes_ = 0;
  double windowSeconds_ = 0;
  bool burstDone_ = false;
  double burstBytes_ = 0;
  double burstSeconds_ = 0;
};

}  // namespace raziviz::bench
