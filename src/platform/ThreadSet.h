#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "platform/Mutex.h"
#include "platform/NativeThread.h"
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

  // Spawn runs fn on a new thread, whose stack takes stackSize bytes (0:
  // the system's default; see NativeThread). Fails when the system cannot
  // start one.
  Status Spawn(std::function<void()> fn, std::size_t stackSize = 0) EXCLUDES(mu_);

  // JoinAll waits until every thread, including any spawned meanwhile, has
  // ended.
  void JoinAll() EXCLUDES(mu_);

  // Running is the number of threads not yet finished.
  std::size_t Running() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::unique_ptr<NativeThread> thread;
    // done is read and written with the set's mu_ held (which the analysis
    // cannot name from here), also after the entry moved out of entries_.
    bool done = false;
  };
  // reapLocked joins the finished threads.
  void reapLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  // entries_' nodes stay put while their thread runs.
  std::list<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace raziviz::platform
