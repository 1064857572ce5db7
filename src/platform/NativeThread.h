#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/Result.h"

namespace raziviz::platform {

// NativeThread is one thread of the system's, started with a stack of a
// given size where the system lets a thread's stack be chosen (Linux); on
// Windows the size is left to the system, whose stacks are committed as
// they are used. Its owner joins it; the destructor joins a thread not yet
// joined.
class NativeThread {
 public:
  // Start runs fn on a new thread whose stack takes stackSize bytes (0:
  // the system's default). Fails when the system cannot start one.
  static Result<std::unique_ptr<NativeThread>> Start(std::function<void()> fn, std::size_t stackSize);

  ~NativeThread();
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  // Join waits for the thread to end; once only.
  void Join();
  // IsCurrent tells whether the calling thread is this one.
  bool IsCurrent() const;

 private:
  struct Impl;
  explicit NativeThread(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace raziviz::platform
