#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/Result.h"

namespace raziviz::platform {

// ThreadSet owns short- and long-lived worker threads that come and go
// (one per connection, stream or listener). Finished threads are joined when
// the next one is spawned, so they never pile up; JoinAll waits for the rest.
// A worker that calls JoinAll on its own set joins every other thread; its
// own stays for a later JoinAll from outside.
class ThreadSet {
 public:
  ThreadSet() = default;
  // Joins every thread: whoever owns the set closes what the threads wait
  // on first.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Spawn runs fn on a new thread. Fails when the system cannot start one.
  Status Spawn(std::function<void()> fn);

  // JoinAll waits until every thread, including any spawned meanwhile, has
  // ended.
  void JoinAll();

  // Running is the number of threads not yet finished.
  std::size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  // reapLocked joins the finished threads; mu_ held.
  void reapLocked();

  mutable std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; nodes stay put while their thread runs
};

}  // namespace raziviz::platform
