#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace raziviz::server::testing {

// Watchdog runs onExpire once when it is still alive after the deadline:
// closing what a test blocks on, so a server that never answers fails the
// test instead of hanging it. Destroying it cancels it.
class Watchdog {
 public:
  Watchdog(std::function<void()> onExpire, std::chrono::milliseconds deadline)
      : thread_([this, fn = std::move(onExpire), deadline] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, deadline, [&] { return cancelled_; })) fn();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
  // thread_ is declared last: it uses the members above.
  std::thread thread_;
};

}  // namespace raziviz::server::testing
