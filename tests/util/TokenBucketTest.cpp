#include "util/TokenBucket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/WaitFor.h"

namespace raziviz::util {
namespace {

using namespace std::chrono_literals;

// FakeClock is driven by the test. In the automatic mode a sleep moves the
// time to its deadline at once (one thread); in the manual mode a sleep
// blocks until the test has advanced the time far enough.
class FakeClock final : public Clock {
 public:
  enum class Mode { Automatic, Manual };
  explicit FakeClock(Mode mode) : mode_(mode) {}

  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(deadline);
    if (mode_ == Mode::Automatic) {
      if (stop.stop_requested()) return false;
      now_ = std::max(now_, deadline);
      return true;
    }
    ++sleeping_;
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleeping_;
    return reached;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    changed_.notify_all();
  }

  std::size_t Sleeping() {
    std::lock_guard lock(mutex_);
    return sleeping_;
  }

  // Sleeps are the deadlines asked for so far, as offsets from the start.
  std::vector<double> Sleeps() {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (TimePoint t : sleeps_) out.push_back(std::chrono::duration<double>(t - TimePoint{}).count());
    return out;
  }

 private:
  const Mode mode_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  TimePoint now_{};                // guarded by mutex_
  std::vector<TimePoint> sleeps_;  // guarded by mutex_
  std::size_t sleeping_ = 0;       // guarded by mutex_
};

// ExpectSleeps compares deadlines in seconds; the bucket's arithmetic is in
// doubles, so allow a microsecond.
void ExpectSleeps(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "sleep " << i;
}

TEST(TokenBucket, StartsFullThenFollowsTheRate) {
  FakeClock clock(FakeClock::Mode::Automatic);
  TokenBucket bucket(100, 100, clock);
  for (int i = 0; i < 100; ++i) bucket.Wait(1);
  EXPECT_TRUE(clock.Sleeps().empty()) << "a full bucket covers its capacity at once";
  bucket.Wait(1);
  bucket.Wait(50);
  bucket.Wait(50);
  ExpectSleeps(clock.Sleeps(), {0.01, 0.51, 1.01});
}

TEST(TokenBucket, RefillsPartlyAfterAPause) {
  FakeClock clock(FakeClock::Mode::Automatic);
  TokenBucket bucket(100, 100, clock);
  bucket.Wait(100);
  clock.Advance(300ms);  // 30 tokens back
  bucket.Wait(50);       // 20 short: 0.2 s more
  ExpectSleeps(clock.Sleeps(), {0.5});
}

TEST(TokenBucket, RefillStopsAtCapacity) {
  FakeClock clock(FakeClock::Mode::Automatic);
  TokenBucket bucket(100, 100, clock);
  bucket.Wait(100);
  clock.Advance(10s);  // would be 1000 tokens without the cap
  bucket.Wait(100);
  EXPECT_TRUE(clock.Sleeps().empty());
  bucket.Wait(100);
  ExpectSleeps(clock.Sleeps(), {11.0});
}

TEST(TokenBucket, ShortfallCarriesOverToLaterWaits) {
  FakeClock clock(FakeClock::Mode::Automatic);
  TokenBucket bucket(1000, 10, clock);
  bucket.Wait(10);
  // Ask for more than the capacity: served, just later.
  bucket.Wait(25);
  ExpectSleeps(clock.Sleeps(), {0.025});
}

TEST(TokenBucket, NonPositiveRequestsAndRatesNeverWait) {
  FakeClock clock(FakeClock::Mode::Automatic);
  TokenBucket bucket(100, 1, clock);
  bucket.Wait(0);
  bucket.Wait(-5);
  for (double rate : {0.0, -1.0, std::nan("")}) {
    TokenBucket unlimited(rate, 1, clock);
    for (int i = 0; i < 3; ++i) unlimited.Wait(1000);
  }
  EXPECT_TRUE(clock.Sleeps().empty());
  TokenBucket tiny(1, 0, clock);  // capacity 0 counts as 1
  EXPECT_EQ(tiny.Capacity(), 1);
}

TEST(TokenBucket, ConcurrentWaitersAreServedInTheOrderTheyBegan) {
  FakeClock clock(FakeClock::Mode::Manual);
  TokenBucket bucket(10, 10, clock);
  bucket.Wait(10);

  std::atomic<int> done{0};
  std::atomic<int> firstDone{0};
  std::thread a([&] {
    bucket.Wait(10);
    int expected = 0;
    firstDone.compare_exchange_strong(expected, 1);
    ++done;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return clock.Sleeping() == 1; }));
  std::thread b([&] {
    bucket.Wait(5);
    int expected = 0;
    firstDone.compare_exchange_strong(expected, 2);
    ++done;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return clock.Sleeping() == 2; }));
  ExpectSleeps(clock.Sleeps(), {1.0, 1.5});

  clock.Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return done.load() == 1; }));
  EXPECT_EQ(firstDone.load(), 1);
  EXPECT_EQ(clock.Sleeping(), 1u) << "the second waiter still owes half a second";

  clock.Advance(500ms);
  ASSERT_TRUE(testing::WaitFor([&] { return done.load() == 2; }));
  a.join();
  b.join();
}

TEST(TokenBucket, ManyThreadsShareOneBucket) {
  FakeClock clock(FakeClock::Mode::Manual);
  TokenBucket bucket(1000, 100, clock);
  constexpr int kThreads = 4;
  constexpr int kWaits = 50;
  std::atomic<int> done{0};
  std::vector<double> finished(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWaits; ++i) bucket.Wait(10);
      finished[t] = std::chrono::duration<double>(clock.Now() - Clock::TimePoint{}).count();
      ++done;
    });
  }
  ASSERT_TRUE(testing::WaitFor([&] {
    clock.Advance(5ms);
    return done.load() == kThreads;
  }));
  for (auto& t : threads) t.join();
  // 2000 tokens with 100 in the bucket: however the threads interleaved,
  // the last of them cannot have had its tokens before 1.9 s of refill.
  // (Its last waits need not have slept: the test moves the time on its
  // own, so a thread that runs late finds the tokens there.)
  EXPECT_GE(*std::max_element(finished.begin(), finished.end()), 1.9 - 1e-6);
}

TEST(TokenBucket, AStoppedWaitEndsAtOnceAndGivesItsTokensBack) {
  FakeClock clock(FakeClock::Mode::Manual);
  TokenBucket bucket(10, 10, clock);
  ASSERT_TRUE(bucket.Wait(10));

  std::stop_source channel;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = bucket.Wait(10, channel.get_token()) ? 1 : 0; });
  ASSERT_TRUE(testing::WaitFor([&] { return clock.Sleeping() == 1; }));
  channel.request_stop();  // the channel closes; the clock does not move
  ASSERT_TRUE(testing::WaitFor([&] { return result.load() != -1; }));
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  // The stopped wait's 10 tokens are back: a second's refill covers the
  // next 10 without a sleep. Had they stayed taken, this would sleep.
  clock.Advance(1s);
  EXPECT_FALSE(bucket.Wait(10, channel.get_token())) << "a stopped token refuses at once";
  EXPECT_TRUE(bucket.Wait(10));
  EXPECT_EQ(clock.Sleeps().size(), 1u);
}

TEST(TokenBucket, StopEndsAWaitOnTheRealClock) {
  TokenBucket bucket(1, 1);  // one byte a second
  ASSERT_TRUE(bucket.Wait(1));
  std::stop_source channel;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  bool covered = true;
  std::thread waiter([&] {
    started = true;
    covered = bucket.Wait(1000, channel.get_token());  // some 17 minutes
    done = true;
  });
  // Usually the wait is asleep by the time stop comes; either way it must
  // end without its 17 minutes.
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  channel.request_stop();
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }));
  waiter.join();
  EXPECT_FALSE(covered);
}

TEST(TokenBucket, RealClockPassesAFullBucketAtOnce) {
  TokenBucket bucket(1e9, 1 << 20);
  EXPECT_EQ(bucket.Capacity(), 1 << 20);
  EXPECT_DOUBLE_EQ(bucket.Rate(), 1e9);
  bucket.Wait(1 << 20);
  bucket.Wait(1000);  // a microsecond of refill at most
}

}  // namespace
}  // namespace raziviz::util
