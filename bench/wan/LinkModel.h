#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

// LinkModel decides the fate of each packet that enters one direction of an
// emulated WAN link: dropped (at random, because the queue is full, or
// because the link is down) or delivered at a computed time. It holds no
// packets and does no I/O, so the whole behaviour of the link can be checked
// without a network device. Not thread-safe: one direction's reader owns it.
namespace raziviz::wan {

using Clock = std::chrono::steady_clock;

struct LinkSettings {
  // RateBytesPerSecond limits the link through a token bucket of BurstBytes;
  // 0 means no limit (and no queue).
  double RateBytesPerSecond = 0;
  std::size_t BurstBytes = 3000;
  // QueueBytes bounds the bytes waiting for the bucket (drop-tail).
  std::size_t QueueBytes = 0;
  Clock::duration Delay{};
  // Jitter spreads each packet's delay evenly over Delay ± Jitter (never
  // below zero). Packets still leave in order unless Reorder picks them.
  Clock::duration Jitter{};
  double Loss = 0;     // probability, 0..1
  double Reorder = 0;  // probability that a packet is held back by ReorderGap
  Clock::duration ReorderGap = std::chrono::milliseconds(2);
  std::uint64_t Seed = 1;
};

enum class Verdict { Deliver, DropLoss, DropQueue, DropDown };

struct Decision {
  Verdict What = Verdict::Deliver;
  Clock::time_point Due{};
  // Reordered is true for a packet held back so that later ones overtake it.
  bool Reordered = false;
};

class LinkModel {
 public:
  explicit LinkModel(const LinkSettings& s) : s_(s), loss_(s.Loss), rng_(s.Seed) {}

  // Admit decides one packet of `bytes` arriving at `now`. Every packet
  // draws the same count of random numbers whatever its fate, so a seed
  // repeats a run's losses packet for packet.
  Decision Admit(std::size_t bytes, Clock::time_point now) {
    const double lossDraw = unit_(rng_);
    const double jitterDraw = unit_(rng_);
    const double reorderDraw = unit_(rng_);
    if (down_) return {Verdict::DropDown, now, false};

    Clock::time_point leave = now;
    if (s_.RateBytesPerSecond > 0) {
      // free_ is when the bucket has paid for every byte admitted so far; a
      // full bucket lets BurstBytes pass at once.
      const auto burst = toDuration(static_cast<double>(s_.BurstBytes));
      const Clock::time_point start = std::max(free_, now - burst);
      const double waitingBytes =
          std::chrono::duration<double>(std::max(Clock::duration::zero(), free_ - now)).count() * s_.RateBytesPerSecond;
      if (waitingBytes + static_cast<double>(bytes) > static_cast<double>(std::max(s_.QueueBytes, bytes))) {
        return {Verdict::DropQueue, now, false};
      }
      free_ = start + toDuration(static_cast<double>(bytes));
      leave = std::max(now, free_);
    }
    // Lost on the wire: the packet has used its share of the rate.
    if (lossDraw < loss_) return {Verdict::DropLoss, now, false};

    Clock::duration delay = s_.Delay;
    if (s_.Jitter > Clock::duration::zero()) {
      const auto spread = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::chrono::duration<double>(s_.Jitter).count() * (2 * jitterDraw - 1)));
      delay = std::max(Clock::duration::zero(), delay + spread);
    }
    Decision d{Verdict::Deliver, leave + delay, false};
    if (reorderDraw < s_.Reorder) {
      d.Due += s_.ReorderGap;
      d.Reordered = true;
      return d;
    }
    // In order: never before the packet admitted just before.
    d.Due = std::max(d.Due, lastDue_);
    lastDue_ = d.Due;
    return d;
  }

  void SetDown(bool down) { down_ = down; }
  bool Down() const { return down_; }
  // SetLoss overrides the loss probability; ResetLoss restores the setting.
  void SetLoss(double p) { loss_ = p; }
  void ResetLoss() { loss_ = s_.Loss; }
  double Loss() const { return loss_; }
  const LinkSettings& Settings() const { return s_; }

 private:
  Clock::duration toDuration(double bytes) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / s_.RateBytesPerSecond));
  }

  const LinkSettings s_;
  double loss_;
  bool down_ = false;
  Clock::time_point free_{};
  Clock::time_point lastDue_{};
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

}  // namespace raziviz::wan
