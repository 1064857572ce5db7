#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace raziviz::testing {

// WaitFor polls cond until it holds or the deadline passes; returns cond's
// last value. For tests only: a generous deadline, never a timing assertion.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace raziviz::testing
