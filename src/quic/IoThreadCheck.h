#pragma once

#include <atomic>
#include <thread>

namespace raziviz::quic {

// IoThreadCheck remembers which thread is an I/O thread, so that debug
// builds can assert that the functions meant for that thread run there.
// Before Bind (while the owner sets things up, before its thread starts)
// every thread counts as the I/O thread.
class IoThreadCheck {
 public:
  void Bind() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  bool OnThread() const {
    std::thread::id id = id_.load(std::memory_order_relaxed);
    return id == std::thread::id() || id == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace raziviz::quic
