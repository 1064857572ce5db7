/*
 * Collects the lines delivered to a callback under a mutex, so a test can poll for them from
 * another thread.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/CallMsg.h"
#include "support/WaitFor.h"

namespace raziviz::testing {

// SinkRecorder is a CallMsg that keeps every line.
class SinkRecorder {
 public:
  // The callback captures this, so the recorder must outlive every copy of it.
  net::CallMsg Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool WaitLines(std::size_t n) const {
    return WaitFor([this, n] { return Lines().size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace raziviz::testing
